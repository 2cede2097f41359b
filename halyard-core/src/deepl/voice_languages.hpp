#pragma once
// The DeepL voice language list: the languages the realtime speech-translation service
// accepts, fetched from `/v3/languages` and turned into the source and target options of
// the operator's language picker.
//
//     auto list = co_await fetch_voice_languages(config.deepl);
//     if (list) sources = voice_source_language_options(*list);
//
// Threading: plain functions; the fetch runs on the caller's executor with an HTTP client
// of its own.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "config/config.hpp"
#include "config/languages.hpp"

namespace halyard {

struct DeepLLanguageFeature {
    std::optional<std::string> status;
    std::optional<bool> external;
    bool operator==(const DeepLLanguageFeature&) const = default;
};

struct DeepLLanguageV3Response {
    std::string lang;
    std::string name;
    bool usable_as_source = false;
    bool usable_as_target = false;
    std::map<std::string, DeepLLanguageFeature> features;
    bool operator==(const DeepLLanguageV3Response&) const = default;
};

// Every request of the list is bounded by this.
inline constexpr std::chrono::milliseconds voice_languages_timeout{8000};

// Reads the reply body: a JSON array of entries. A missing or repeated known key, or a
// value of the wrong type in any entry, fails the whole list; unknown keys are skipped.
Result<std::vector<DeepLLanguageV3Response>> parse_voice_languages(std::string_view body);

// GET "{base}/v3/languages?resource=voice&include=beta&include=external" with the trimmed
// key; a transport failure, a time-out, a status of 400 to 599 or a body that does not
// read is an error.
boost::asio::awaitable<Result<std::vector<DeepLLanguageV3Response>>> fetch_voice_languages(
    DeepLConfig deepl, std::chrono::milliseconds timeout = voice_languages_timeout);

// Entries usable as source whose features are none or include "transcription", in reply
// order, with canonical codes; entries without a canonical code are left out.
std::vector<LanguageOption> voice_source_language_options(const std::vector<DeepLLanguageV3Response>& languages);
// Entries usable as target, in reply order, with canonical codes.
std::vector<LanguageOption> voice_target_language_options(const std::vector<DeepLLanguageV3Response>& languages);

}  // namespace halyard

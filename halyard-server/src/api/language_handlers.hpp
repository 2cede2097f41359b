#pragma once
// Handlers of the language routes: the options the panel may offer (the DeepL voice
// language list when a key is set, else the built-in tables) and the selection of the
// spoken language and the one to five caption languages (in memory only).

#include <chrono>

#include "api/route_kinds.hpp"
#include "config/config.hpp"
#include "deepl/voice_languages.hpp"

namespace halyard::routes {

Awaitable language_options(SessionRuntime& runtime, const RequestContext& cx);
Awaitable set_languages(SessionRuntime& runtime, const RequestContext& cx, LanguageRequest request);

// The answer of the options route for these settings: {"source", "source_languages",
// "target_languages"}; any failure of the service gives the built-in lists and one warning.
boost::asio::awaitable<Json> language_options_answer(DeepLConfig deepl,
                                                     std::chrono::milliseconds timeout = voice_languages_timeout);

// What a valid language request sets.
struct LanguageSelection {
    bool auto_mode = false;
    std::string source_code;
    std::vector<std::string> target_codes;
    std::string display_source;
};
// Validates and normalises a request against the configured source language.
Result<LanguageSelection> select_languages(const LanguageRequest& request, std::string_view configured_source);
// The live settings a selection replaces.
void apply_language_selection(AppConfig& config, const LanguageSelection& selection);

}  // namespace halyard::routes

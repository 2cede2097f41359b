#pragma once
// The DeepL text translation request (/v2/translate): one recognised text into one target
// language, for the local recognition road.
//
//     auto text = co_await translate_text(client, "Dzień dobry", "PL", "en-US", std::nullopt);
//
// Threading: runs on the calling coroutine; takes no lock.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json_util.hpp"
#include "deepl/deepl_client.hpp"

namespace halyard {

// The request body: context (when not blank), formality (when the setting maps to one),
// glossary_id (when not blank), model_type, source_lang and target_lang (upper-cased) and
// text (an array of one string), keys in sorted order.
Json translate_text_body(const DeepLConfig& config, std::string_view text, std::string_view source_lang,
                         std::string_view target_lang, const std::optional<std::string>& context);
// "{api_base_url without trailing '/'}/v2/translate".
std::string translate_text_url(std::string_view api_base_url);

// The translated text (`translations[0].text`, unchanged) or an error whose message the
// caller shows: "DEEPL_AUTH_KEY is not configured", "builder error", "error sending request
// for url (...)", the HTTP status errors, "error decoding response body" or "DeepL
// translate response did not include translations[0].text".
boost::asio::awaitable<Result<std::string>> translate_text(const DeepLClient& client, std::string text,
                                                           std::string source_lang, std::string target_lang,
                                                           std::optional<std::string> context);

}  // namespace halyard

/*
 * Builds the JSON body for one text, posts it through the DeepL client and digs the first
 * translation out of the reply. translate_text stops before any request when the key is blank,
 * passes the client's own error on, and otherwise tests the shape of the reply level by level.
 */
#include "deepl/translate_text.hpp"

#include "base/text.hpp"
#include "net/http_client.hpp"

namespace halyard {

namespace {
constexpr std::string_view translate_path = "/v2/translate";
}  // namespace

Json translate_text_body(const DeepLConfig& config, std::string_view text, std::string_view source_lang,
                         std::string_view target_lang, const std::optional<std::string>& context) {
    // Inserted in sorted key order: the body is a generic map.
    Json body = Json::object();
    // Blankness only decides whether the key is present; the context itself goes out untrimmed, so
    // " earlier text " keeps its outer spaces.
    if (context && !is_blank(*context)) body["context"] = *context;
    if (auto formality = text_formality(config.formality)) body["formality"] = *formality;
    if (!is_blank(config.glossary_id)) body["glossary_id"] = config.glossary_id;
    body["model_type"] = config.model_type_text_mode;
    body["source_lang"] = unicode_upper(source_lang);
    body["target_lang"] = unicode_upper(target_lang);
    body["text"] = Json::array({std::string(text)});
    return body;
}

std::string translate_text_url(std::string_view api_base_url) { return deepl_api_url(api_base_url, translate_path); }

// The strings are taken by value and live in the coroutine frame; client is a reference and must
// outlive the awaited call.
boost::asio::awaitable<Result<std::string>> translate_text(const DeepLClient& client, std::string text,
                                                           std::string source_lang, std::string target_lang,
                                                           std::optional<std::string> context) {
    const DeepLConfig& config = client.config;
    if (trim(config.auth_key).empty()) co_return fail("DEEPL_AUTH_KEY is not configured");
    const Json body = translate_text_body(config, text, source_lang, target_lang, context);
    auto json = co_await client.post_json(translate_path, dump_json(body));
    if (!json) co_return fail(json.error());
    // Each level is tested before it is opened, so a bare array, an empty translations or a number
    // as text ends in the one error below instead of an exception.
    if (json->is_object()) {
        const auto translations = json->find("translations");
        if (translations != json->end() && translations->is_array() && !translations->empty()) {
            const Json& first = (*translations)[0];
            if (first.is_object()) {
                const auto t = first.find("text");
                if (t != first.end() && t->is_string()) co_return t->get<std::string>();
            }
        }
    }
    co_return fail("DeepL translate response did not include translations[0].text");
}

}  // namespace halyard

#include "deepl/translate_text.hpp"

#include "base/text.hpp"
#include "net/http_client.hpp"

namespace halyard {

Json translate_text_body(const DeepLConfig& config, std::string_view text, std::string_view source_lang,
                         std::string_view target_lang, const std::optional<std::string>& context) {
    // Inserted in sorted key order: the body is a generic map.
    Json body = Json::object();
    if (context && !is_blank(*context)) body["context"] = *context;
    if (auto formality = text_formality(config.formality)) body["formality"] = *formality;
    if (!is_blank(config.glossary_id)) body["glossary_id"] = config.glossary_id;
    body["model_type"] = config.model_type_text_mode;
    body["source_lang"] = unicode_upper(source_lang);
    body["target_lang"] = unicode_upper(target_lang);
    body["text"] = Json::array({std::string(text)});
    return body;
}

std::string translate_text_url(std::string_view api_base_url) {
    while (!api_base_url.empty() && api_base_url.back() == '/') api_base_url.remove_suffix(1);
    return std::string(api_base_url) + "/v2/translate";
}

boost::asio::awaitable<Result<std::string>> translate_text(const DeepLClient& client, std::string text,
                                                           std::string source_lang, std::string target_lang,
                                                           std::optional<std::string> context) {
    const DeepLConfig& config = client.config;
    if (trim(config.auth_key).empty()) co_return fail("DEEPL_AUTH_KEY is not configured");
    const Json body = translate_text_body(config, text, source_lang, target_lang, context);
    HttpRequest request = HttpRequest::post_json(translate_text_url(config.api_base_url), dump_json(body));
    request.header("Authorization", "DeepL-Auth-Key " + config.auth_key);

    auto response = co_await client.http_client->send(std::move(request));
    if (!response) co_return fail(response.error());
    if (auto status = response->error_for_status(); !status) co_return fail(status.error());
    auto json = response->json();
    if (!json) co_return fail(json.error());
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

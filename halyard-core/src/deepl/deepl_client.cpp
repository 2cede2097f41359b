/*
 * Sends authenticated JSON requests to the configured DeepL address and maps formality words to
 * the values of a text translation request. The constructor settles the HTTP options once, and
 * every later POST goes through the one HTTP client it creates.
 */
#include "deepl/deepl_client.hpp"

#include <utility>

#include "base/text.hpp"

namespace halyard {

DeepLClient::DeepLClient(DeepLConfig deepl, HttpClientOptions options) : config(std::move(deepl)) {
    // A timeout the caller has set wins; only a missing one is filled in, and that has to happen
    // before the options are moved away below.
    if (!options.timeout) options.timeout = request_timeout;
    http_client = HttpClient::create(std::move(options));
}

std::string deepl_api_url(std::string_view api_base_url, std::string_view path) {
    while (!api_base_url.empty() && api_base_url.back() == '/') api_base_url.remove_suffix(1);
    // No trailing slash is left here, so "base//" and "/v3" give "base/v3"; the path has to bring
    // its own leading slash.
    std::string url(api_base_url);
    url += path;
    return url;
}

boost::asio::awaitable<Result<Json>> DeepLClient::post_json(std::string_view path, std::string body) const {
    HttpRequest request = HttpRequest::post_json(deepl_api_url(config.api_base_url, path), std::move(body));
    request.header("Authorization", "DeepL-Auth-Key " + config.auth_key);
    auto response = co_await http_client->send(std::move(request));
    if (!response) co_return fail(response.error());
    // A reply with an error status still counts as received, so the status is checked before the
    // body is read as JSON.
    if (auto status = response->error_for_status(); !status) co_return fail(status.error());
    co_return response->json("DeepL");
}

std::optional<std::string> text_formality(std::string_view formality) {
    const std::string lower = unicode_lower(formality);
    if (lower == "more" || lower == "formal" || lower == "prefer_more") return "prefer_more";
    if (lower == "less" || lower == "informal" || lower == "prefer_less") return "prefer_less";
    return std::nullopt;
}

}  // namespace halyard

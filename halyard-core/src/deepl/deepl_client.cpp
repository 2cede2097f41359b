#include "deepl/deepl_client.hpp"

#include <utility>

#include "base/text.hpp"

namespace halyard {

DeepLClient::DeepLClient(DeepLConfig deepl, HttpClientOptions options) : config(std::move(deepl)) {
    if (!options.timeout) options.timeout = request_timeout;
    http_client = HttpClient::create(std::move(options));
}

std::optional<std::string> text_formality(std::string_view formality) {
    const std::string lower = unicode_lower(formality);
    if (lower == "more" || lower == "formal" || lower == "prefer_more") return "prefer_more";
    if (lower == "less" || lower == "informal" || lower == "prefer_less") return "prefer_less";
    return std::nullopt;
}

}  // namespace halyard

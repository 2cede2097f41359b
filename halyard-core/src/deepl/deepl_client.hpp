#pragma once
// The client of the DeepL services: the text translation request, the realtime voice
// session and the voice language list build on it. Each task that needs one builds its
// own from the current DeepL settings; it is not shared between tasks.
//
//     DeepLClient client(config.deepl);
//     auto formality = text_formality(client.config.formality);
//
// Threading: one task uses a client at a time; its HTTP client may be used from any
// thread.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json_util.hpp"
#include "config/config.hpp"
#include "net/http_client.hpp"

namespace halyard {

struct DeepLClient {
    static constexpr std::chrono::seconds request_timeout{20};

    // Never fails: the HTTP client's every request is bounded by `request_timeout`.
    explicit DeepLClient(DeepLConfig config, HttpClientOptions options = {});

    // POSTs the JSON text `body` to `path` under the configured address with the account
    // key, and reads a successful reply's body as JSON. Fails as the HTTP client, the
    // status check and the JSON reading do, with their messages.
    boost::asio::awaitable<Result<Json>> post_json(std::string_view path, std::string body) const;

    DeepLConfig config;
    std::shared_ptr<HttpClient> http_client;
};

// "{api_base_url without trailing '/'}{path}".
std::string deepl_api_url(std::string_view api_base_url, std::string_view path);

// The `formality` value of a text translation request: "prefer_more" for "more",
// "formal" and "prefer_more"; "prefer_less" for "less", "informal" and "prefer_less"
// (after full lower-casing, no trimming); none for every other text.
std::optional<std::string> text_formality(std::string_view formality);

}  // namespace halyard

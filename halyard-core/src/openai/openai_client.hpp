#pragma once
// The client of the language-model service (the OpenAI Responses interface): a copy of
// the `openai` settings and an HTTP client of its own with default settings (no time-out:
// its callers bound each call themselves). One is made per condensation and dropped
// with it.
//
//     OpenAIClient client(config.openai);
//     auto condensed = co_await condense_with_openai(client, request);
//
// Threading: used by one task at a time; its HTTP client may be used from any thread.

#include <memory>

#include "config/config.hpp"
#include "net/http_client.hpp"

namespace halyard {

struct OpenAIClient {
    explicit OpenAIClient(OpenAIConfig config, HttpClientOptions options = {});

    OpenAIConfig config;
    std::shared_ptr<HttpClient> http_client;
};

}  // namespace halyard

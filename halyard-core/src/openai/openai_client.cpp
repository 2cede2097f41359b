/*
 * Moves the settings into the client and builds its HTTP client from the options.
 */
#include "openai/openai_client.hpp"

#include <utility>

namespace halyard {

OpenAIClient::OpenAIClient(OpenAIConfig config_in, HttpClientOptions options)
    : config(std::move(config_in)), http_client(HttpClient::create(std::move(options))) {}

}  // namespace halyard

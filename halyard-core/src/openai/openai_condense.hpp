#pragma once
// Condensing a caption backlog with the language model: one Responses request with fixed
// instructions and a JSON schema that makes the model answer {"condensed_text": ...}.
// Nothing is retried or logged here; the caller bounds the call with its own time-out.
//
// Threading: each call runs on its caller's task with its own client; nothing is shared.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json_util.hpp"
#include "captions/overlay_stream.hpp"
#include "openai/openai_client.hpp"

namespace halyard {

// The condensed text, trimmed and never empty, or the error of the call.
boost::asio::awaitable<Result<std::string>> condense_with_openai(const OpenAIClient& client, CondenseRequest request);

// The request body (keys sorted at every level) for a request; `words` and the token
// limit follow the request's target word count.
Json openai_condense_body(const std::string& model, const CondenseRequest& request);
// The system and the user text of the request.
const std::string& openai_condense_instructions();
std::string openai_condense_user_text(const CondenseRequest& request);

// The model's output text: a non-blank top-level `output_text`, else the non-blank texts
// of the `output` items' content parts joined by "\n"; none when there are none.
std::optional<std::string> extract_output_text(const Json& reply);
// The `condensed_text` of the output text read as one JSON object.
Result<std::string> parse_condensed_text(std::string_view text);

}  // namespace halyard

#pragma once
// The head of an answer as the server writes it: the status line, Content-Type, the
// answer's own fields, Connection where the framing needs it, and Content-Length, in that
// order and each field set once, as a message built field by field would hold them (a
// field set again replaces the earlier one of its name). Written straight into text so
// that an answer goes out as this head and its body in one write.
// Pure function.

#include <cstddef>
#include <string>

#include "http/http_types.hpp"

namespace halyard {

// Whether the connection stays open after the answer.
enum class AfterAnswer { keep_alive, close };

// `version`: the request's (11 for HTTP/1.1). `after` decides the Connection field; the
// answer's own fields never set it.
std::string response_head(const ServerResponse& response, unsigned version, AfterAnswer after,
                          std::size_t content_length);

}  // namespace halyard

/*
 * Condenses text with one authenticated JSON POST. The service address is worked out from the
 * session first, so a session without a usable address fails before a client exists or anything is
 * sent. The reply then passes through ordered checks (transport, HTTP status, JSON, shape, blank
 * text), and the first that fails supplies the error the caller gets.
 */
#include "socket/managed_condense.hpp"

#include <string_view>
#include <utility>

#include "base/json_util.hpp"
#include "base/text.hpp"

namespace halyard {

namespace {

// Returns a view into the caller's characters, so it lives no longer than they do. A string of
// slashes alone becomes empty.
std::string_view without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

}  // namespace

Result<std::string> managed_service_base_url(const ManagedSessionInfo& session) {
    if (session.license_api_base_url && !is_blank(*session.license_api_base_url))
        return std::string(without_trailing_slashes(trim(*session.license_api_base_url)));
    // A blank license address counts as absent and lands here too.
    if (!session.voice_ws_url) return fail("managed license base URL missing");
    const std::string_view ws = *session.voice_ws_url;
    std::string converted;
    if (ws.starts_with("wss://")) converted = "https://" + std::string(ws.substr(6));
    else if (ws.starts_with("ws://")) converted = "http://" + std::string(ws.substr(5));
    else return fail("managed voice websocket URL is invalid");
    const auto at = converted.find("/session/voice/");
    if (at == std::string::npos) return fail("managed voice websocket URL does not contain /session/voice/");
    return std::string(without_trailing_slashes(std::string_view(converted).substr(0, at)));
}

std::string managed_condense_body(const ManagedSessionInfo& session, const CondenseRequest& request) {
    Json body = Json::object();
    body["session_id"] = session.session_id;
    body["text"] = request.text;
    body["language"] = request.language;
    body["target_words"] = request.target_words;
    body["backlog_seconds"] = request.backlog_seconds;
    return dump_json(body);
}

boost::asio::awaitable<Result<std::string>> condense_with_managed_service(ManagedSessionInfo session,
                                                                          CondenseRequest request,
                                                                          HttpClientOptions options) {
    const auto base = managed_service_base_url(session);
    if (!base) co_return fail(base.error());
    const auto http = HttpClient::create(std::move(options));
    const std::string url = std::string(without_trailing_slashes(*base)) + "/session/condense";
    HttpRequest http_request = HttpRequest::post_json(url, managed_condense_body(session, request));
    // The token is trimmed for the header, while the session id goes into the body exactly as
    // stored.
    http_request.header("authorization", "Bearer " + std::string(trim(session.license_token)));
    auto sent = co_await http->send(std::move(http_request));
    if (!sent) co_return fail(sent.error());
    // Checked before the body is decoded, so a 500 is reported as a status error whatever its body
    // holds.
    if (Status status = sent->error_for_status(); !status) co_return fail(status.error());
    auto reply = sent->json("the managed-session service");
    if (!reply) co_return fail(reply.error());
    std::string condensed;
    RecordReader reader(*reply, "ManagedCondenseResponse");
    reader.required("condensed_text", condensed);
    // A reply of another shape fails the way an unreadable body does.
    if (Status read = reader.finish(); !read) co_return fail(read.error().context("error decoding response body"));
    // A view into `condensed`, hence the copy into a new string on return.
    const std::string_view text = trim(condensed);
    if (text.empty()) co_return fail("managed condense returned empty text");
    co_return std::string(text);
}

}  // namespace halyard

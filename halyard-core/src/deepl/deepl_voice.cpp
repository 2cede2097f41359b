/*
 * Runs a realtime voice session from the settings check to the final status. One POST obtains a
 * streaming address and a token, a WebSocket is opened with them, and its two halves go to
 * separate tasks: one sends audio blocks as base64 JSON frames, the other passes received messages
 * on as events. A supervisor watches both tasks and decides whose outcome becomes the status of
 * the session. The end of the audio does not end the session, which goes on until the receiver has
 * finished.
 */
#include "deepl/deepl_voice.hpp"

#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/base64.hpp"
#include "base/percent_encoding.hpp"
#include "base/text.hpp"

namespace asio = boost::asio;

namespace halyard {

std::string voice_session_request_body(const DeepLConfig& config, const std::vector<std::string>& targets) {
    Json body = Json::object();
    body["source_media_content_type"] = config.voice_source_media_content_type;
    body["source_language"] = config.source_language;
    body["source_language_mode"] = config.source_language_mode;
    body["target_languages"] = targets;
    body["message_format"] = config.voice_message_format;
    body["formality"] = config.formality;
    // Without a glossary the key is left out altogether instead of being sent as an empty text.
    if (!config.glossary_id.empty()) body["glossary_id"] = config.glossary_id;
    return dump_json(body);
}

std::string append_token_query(std::string_view url, std::string_view token) {
    std::string out(url);
    // An address that already has a query is extended: "base?a=1" with the token "t" becomes
    // "base?a=1&token=t", while plain "base" becomes "base?token=t".
    out += url.find('?') != std::string_view::npos ? "&token=" : "?token=";
    out += percent_encode(token);
    return out;
}

std::string voice_chunk_frame(std::span<const std::uint8_t> block) {
    // Base64 text holds no character that JSON has to escape, so the frame can be joined from
    // fixed pieces around the data.
    static constexpr std::string_view head = R"({"source_media_chunk":{"data":")";
    static constexpr std::string_view tail = R"("}})";
    std::string out;
    // The full length is reserved up front so that the appends need not reallocate: a block of 3
    // bytes takes 31 + 4 + 3 = 38 characters.
    out.reserve(head.size() + base64_length(block.size()) + tail.size());
    out += head;
    append_base64(out, block);
    out += tail;
    return out;
}

asio::awaitable<asio::any_io_executor> stream_task_executor() {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    // Tasks spawned on the caller's strand would never run in parallel with it or with each other,
    // so the executor beneath the strand is returned. For any other executor type `target` gives
    // null and the executor is returned unchanged.
    if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) co_return strand->get_inner_executor();
    co_return ex;
}

asio::awaitable<Status> run_voice_sender(WebSocketSender ws, AudioBlockReceiver audio) {
    for (;;) {
        std::optional<AudioBlock> block = co_await audio.recv();
        // No block means the audio has ended, which leads to the closing frame below; an empty
        // block is merely skipped and does not end the stream.
        if (!block) break;
        if (block->empty()) continue;
        const std::string frame = voice_chunk_frame(*block);
        // After a failed send the task ends at once, without trying the closing frame.
        if (auto sent = co_await ws.send_text(frame); !sent) co_return sent;
    }
    // The connection stays open: the service still sends its last messages.
    co_return co_await ws.send_text(end_of_source_media_frame);
}

namespace {

// A close with status 1000 (or none) is the service's normal end; any other is its failure,
// told with the service's own reason.
Status close_outcome(const std::optional<WebSocketClose>& close, std::string_view service) {
    if (!close || !close->status || *close->status == 1000) return {};
    // Status 1011 with the reason "busy" gives "... closed the connection: 1011 busy"; without a
    // reason the text stops after the number.
    std::string text = fmt::format("{} closed the connection: {}", service, *close->status);
    if (!close->reason.empty()) text += " " + cut_outside_text(close->reason);
    return fail(std::move(text));
}

}  // namespace

asio::awaitable<Status> run_voice_receiver(WebSocketReceiver ws, VoiceEventSender events, std::string_view service) {
    for (;;) {
        auto message = co_await ws.receive();
        if (!message) co_return fail(message.error());
        // A successful but empty result means that no more messages come, so the peer's close, if
        // there was one, decides between success and failure.
        if (!*message) co_return close_outcome(ws.peer_close(), service);
        auto parsed = parse_json((*message)->data, service);
        if (!parsed) {
            // Text nested too deeply keeps its own error, so it is not reported as something other
            // than JSON.
            if (parsed.error().fault == JsonFault::too_deep) co_return fail(std::move(parsed.error().error));
            co_return fail("DeepL Voice message is not JSON: {}", parsed.error().error.message());
        }
        Json value = std::move(*parsed);
        // This is worked out before the value is moved into the event. The last message is still
        // delivered, and one with "error" also ends the task with success, so the consumer learns
        // of that error from the event alone.
        const bool last = value.is_object() && (value.contains("end_of_stream") || value.contains("error"));
        co_await events.send(VoiceEvent::make_message(std::move(value)));
        if (last) co_return Status{};
    }
}

namespace {

// Words the failure of a task that did not run to its end; an error that a task returned itself is
// passed on by the supervisor without this context.
Status stream_failure(const TaskOutcome& outcome, StreamTaskFailure failure, const char* context) {
    if (failure == StreamTaskFailure::as_is) return fail(outcome.error());
    return fail(outcome.error().context(context));
}

}  // namespace

asio::awaitable<Status> supervise_voice_streams(TaskHandle sender, TaskHandle receiver, StreamTaskFailure failure) {
    static constexpr const char* sender_failed = "DeepL Voice sender task failed";
    static constexpr const char* receiver_failed = "DeepL Voice receiver task failed";
    while (!sender.is_finished() && !receiver.is_finished()) co_await first_ready(sender.ready(), receiver.ready());
    // The receiver is looked at first, so its outcome decides when both tasks have finished.
    if (receiver.is_finished()) {
        const TaskOutcome r = *receiver.outcome();
        if (!r.ran_to_end()) co_return stream_failure(r, failure, receiver_failed);
        if (!r.is_ok()) co_return fail(r.error());  // the sender runs on and ends by itself
        // Once the receiver has ended well the session is over, but the sender may still be
        // waiting for audio and would not end by itself.
        sender.abort();
        co_return Status{};
    }
    // Only the sender has finished at this point, so its outcome is present.
    const TaskOutcome s = *sender.outcome();
    if (!s.ran_to_end()) co_return stream_failure(s, failure, sender_failed);
    if (!s.is_ok()) {
        // A lost connection is often noticed by a send first, while what the service sent
        // before the loss still waits to be read: the receiver gets a moment to pass it on.
        // Then it runs on and ends by itself. A receiver that fails meanwhile tells why the
        // sending failed (the service's close status, say), so its error is the one shown.
        if (co_await receiver.wait_for(lost_stream_read_wait)) {
            const TaskOutcome r = *receiver.outcome();
            // Only an outcome of kind `error` replaces the sender's error; a receiver that ended
            // in another way, or is still running after the wait, leaves the sender's error as the
            // result.
            if (r.kind() == TaskOutcome::Kind::error) co_return fail(r.error());
        }
        co_return fail(s.error());
    }
    // The sender has delivered its closing frame, so the remaining messages are read to the end,
    // with no time limit set here.
    const TaskOutcome r = co_await receiver.join();
    if (!r.ran_to_end()) co_return stream_failure(r, failure, receiver_failed);
    co_return r.result();
}

WebSocketOptions voice_websocket_options(std::chrono::milliseconds connect_timeout) {
    WebSocketOptions options;
    options.max_message_bytes = voice_max_message_bytes;
    options.connect_timeout = connect_timeout;
    return options;
}

// Three results are possible: the two halves once connected, an empty optional when the stop came
// first, and an error when connecting failed. Callers have to check the error before the optional.
asio::awaitable<Result<std::optional<WebSocketHalves>>> connect_voice_stream(std::string url,
                                                                            WebSocketOptions ws_options,
                                                                            std::optional<StopReceiver> stop) {
    using namespace asio::experimental::awaitable_operators;
    // Named before they are awaited: g++ 12 destroys temporaries inside a co_await
    // expression twice.
    if (!stop) {
        auto connect = websocket_connect(std::move(url), std::move(ws_options));
        auto halves = co_await std::move(connect);
        if (!halves) co_return fail(halves.error());
        co_return std::optional<WebSocketHalves>(std::move(*halves));
    }
    // A stop made earlier is caught here, before any connection is begun.
    if (stop->is_stopped()) co_return std::nullopt;
    // The first to end cancels the other, and the connect ends at once when cancelled.
    auto connect = websocket_connect(std::move(url), std::move(ws_options));
    auto stopped = stop->wait();
    auto race = std::move(connect) || std::move(stopped);
    auto first = co_await std::move(race);
    // The index follows the operand order of `||`: 0 is the connect, 1 the stop.
    if (first.index() == 1) co_return std::nullopt;
    auto& halves = std::get<0>(first);
    if (!halves) co_return fail(halves.error());
    co_return std::optional<WebSocketHalves>(std::move(*halves));
}

asio::awaitable<Status> run_voice_session(DeepLClient client, AudioBlockReceiver audio, VoiceEventSender events,
                                          VoiceConnectOptions connect) {
    // The client is taken by value and lives in the coroutine frame, so this reference holds
    // across every suspension.
    const DeepLConfig& config = client.config;
    if (config.voice_message_format != "json")
        co_return fail("only JSON DeepL Voice WebSocket messages are implemented");
    if (trim(config.auth_key).empty()) co_return fail("DEEPL_AUTH_KEY is not configured");
    const std::vector<std::string> targets = effective_target_languages(config);
    if (targets.empty()) co_return fail("at least one DeepL Voice target language is required");
    // Five targets pass and six fail, before any request is sent.
    if (targets.size() > 5) co_return fail("DeepL Voice supports up to 5 target languages per session");

    auto body = co_await client.post_json("/v3/voice/realtime", voice_session_request_body(config, targets));
    if (!body) co_return fail(body.error());
    // Gives nothing for a body that is not an object, a missing key or a value that is not a
    // string; the checks run in this order so that `[]` is reached only for an existing key.
    auto text_field = [&](const char* key) -> std::optional<std::string> {
        if (!body->is_object() || !body->contains(key) || !(*body)[key].is_string()) return std::nullopt;
        return (*body)[key].get<std::string>();
    };
    const auto streaming_url = text_field("streaming_url");
    const auto token = text_field("token");
    if (!streaming_url) co_return fail("error decoding response body: missing field `streaming_url`");
    if (!token) co_return fail("error decoding response body: missing field `token`");
    // The session id is optional: when missing or null it is shown as "created", while a number
    // such as 7 fails the session.
    if (body->contains("session_id") && !(*body)["session_id"].is_null() && !(*body)["session_id"].is_string())
        co_return fail("error decoding response body: `session_id` is not a text");
    const std::string session_id = text_field("session_id").value_or("created");
    co_await events.send(VoiceEvent::make_status(fmt::format("deepl session {}", session_id)));

    std::string address = append_token_query(*streaming_url, *token);
    auto reaching = connect_voice_stream(std::move(address), voice_websocket_options(connect.connect_timeout),
                                         std::move(connect.stop));
    auto ws = co_await std::move(reaching);
    if (!ws) co_return fail(ws.error());
    if (!*ws) co_return Status{};  // stopped before the stream stood
    co_await events.send(VoiceEvent::make_status("deepl websocket connected"));

    // Both tasks are spawned on the executor beneath a strand, if there is one, so that sending
    // and receiving can overlap.
    const auto ex = co_await stream_task_executor();
    TaskHandle sender = spawn_task(ex, run_voice_sender(std::move((*ws)->sender), std::move(audio)));
    // The event sender moves into this task, so the session's own status events have to be sent
    // before this line.
    TaskHandle receiver = spawn_task(ex, run_voice_receiver(std::move((*ws)->receiver), std::move(events)));
    co_return co_await supervise_voice_streams(std::move(sender), std::move(receiver),
                                               StreamTaskFailure::with_context);
}

}  // namespace halyard

#pragma once
// The realtime speech-translation session with DeepL Voice: an HTTPS request opens the
// session and gives a streaming address and a token; a WebSocket to that address carries
// the microphone audio up (base64 JSON chunks) and the service's transcript messages down.
//
//     auto [audio_tx, audio_rx] = bounded_channel<AudioBlock>(voice_audio_queue_capacity);
//     auto [events_tx, events_rx] = bounded_channel<VoiceEvent>(voice_event_queue_capacity);
//     TaskHandle session = spawn_task(ex, run_voice_session(DeepLClient(config.deepl),
//                                                           std::move(audio_rx), std::move(events_tx)));
//     // feed audio_tx, read events_rx; drop audio_tx to end the audio
//
// Threading: the session, its sender and its receiver are three tasks on the shared
// io_context; the two streaming tasks share only the two halves of the WebSocket.
// Sending an event never fails anything: when nobody listens, it is dropped. The event
// queue is bounded: while it is full the receiver reads nothing more, so a service that
// sends faster than the captions take it is slowed down by TCP instead of filling memory.
// The streaming address carries the session token: it is never shown anywhere; errors
// name it without its query.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "async/task.hpp"
#include "base/error.hpp"
#include "base/json_util.hpp"
#include "config/config.hpp"
#include "deepl/deepl_client.hpp"
#include "net/websocket_client.hpp"

namespace halyard {

// What a realtime session sends to its mode task.
struct VoiceEvent {
    enum class Kind { status, message };
    Kind kind = Kind::status;
    std::string status;  // Kind::status: a line for the operator
    Json message;        // Kind::message: one JSON value from the service, unchanged

    static VoiceEvent make_status(std::string text) { return {Kind::status, std::move(text), {}}; }
    static VoiceEvent make_message(Json value) { return {Kind::message, {}, std::move(value)}; }
};

// One block of captured PCM (little-endian signed 16-bit mono).
using AudioBlock = std::vector<std::uint8_t>;
inline constexpr std::size_t voice_audio_queue_capacity = 64;
using AudioBlockSender = BoundedSender<AudioBlock>;
using AudioBlockReceiver = BoundedReceiver<AudioBlock>;
// Room for a burst of messages (each at most `voice_max_message_bytes`); beyond it the
// receiver waits.
inline constexpr std::size_t voice_event_queue_capacity = 16;
using VoiceEventSender = BoundedSender<VoiceEvent>;
using VoiceEventReceiver = BoundedReceiver<VoiceEvent>;

// The longest message taken from a realtime service (a transcript update is a few KB).
inline constexpr std::size_t voice_max_message_bytes = 1024u * 1024u;

// The WebSocket options of a realtime stream.
WebSocketOptions voice_websocket_options(std::chrono::milliseconds connect_timeout);

// How a session reaches its stream.
struct VoiceConnectOptions {
    // Name lookup, connect, TLS and upgrade together.
    std::chrono::milliseconds connect_timeout = websocket_connect_timeout;
    // The caller's stop. Given before the stream stands, it ends the connect at once and the
    // session ends with success, having opened nothing; once the stream stands, the end of
    // the audio queue ends it as usual.
    std::optional<StopReceiver> stop;
};

// The stream at `url`; none when the stop came first.
boost::asio::awaitable<Result<std::optional<WebSocketHalves>>> connect_voice_stream(std::string url,
                                                                                   WebSocketOptions ws_options,
                                                                                   std::optional<StopReceiver> stop);

// The session request body: keys in the service's order; glossary_id only when not empty.
std::string voice_session_request_body(const DeepLConfig& config, const std::vector<std::string>& targets);

// `url` with "?token=" (or "&token=" when it holds "?") and the token percent-encoded:
// letters, digits, "-", ".", "_" and "~" stay, every other byte becomes "%XX".
std::string append_token_query(std::string_view url, std::string_view token);

// {"source_media_chunk":{"data":"<standard base64 of the block>"}}
std::string voice_chunk_frame(std::span<const std::uint8_t> block);
inline constexpr std::string_view end_of_source_media_frame = R"({"end_of_source_media":{}})";

// The whole session; ends after the service's end_of_stream or error message, its close,
// or a failure (a stream that ends without the service's close frame is one). Only
// reaching the stream has a time-out (`connect_timeout`); streaming has none.
boost::asio::awaitable<Status> run_voice_session(DeepLClient client, AudioBlockReceiver audio,
                                                 VoiceEventSender events, VoiceConnectOptions connect = {});
// One text frame per non-empty block, then end_of_source_media; no close frame.
boost::asio::awaitable<Status> run_voice_sender(WebSocketSender ws, AudioBlockReceiver audio);

// How errors name the service at the other end of the stream.
inline constexpr std::string_view voice_service_name = "DeepL Voice";
// Every message as VoiceEvent::Message, waiting while the event queue is full; ends after
// end_of_stream or error or the service's close frame, and fails when the connection is
// lost. A close with status 1000 or none is a normal end; any other status fails with
// "{service} closed the connection: {status} {reason}". Also serves the managed
// connection. `service` must outlive the task (a literal).
boost::asio::awaitable<Status> run_voice_receiver(WebSocketReceiver ws, VoiceEventSender events,
                                                  std::string_view service = voice_service_name);

// How a streaming task that did not run to its end fails the session.
enum class StreamTaskFailure {
    with_context,  // "DeepL Voice sender task failed" / "... receiver task failed", caused by it
    as_is,         // the task failure itself
};
// How long a failed sender leaves the receiver to pass on what had arrived before the loss.
inline constexpr std::chrono::milliseconds lost_stream_read_wait{1000};
// Waits for the first of the two streaming tasks and decides the session's outcome:
// receiver success cancels the sender; sender success waits for the receiver; a receiver
// error is returned at once, a sender error once the receiver has ended or after
// lost_stream_read_wait (a receiver error that comes within that wait is returned in its
// place); either leaves the other task running.
boost::asio::awaitable<Status> supervise_voice_streams(TaskHandle sender, TaskHandle receiver,
                                                       StreamTaskFailure failure);

// The executor that new streaming tasks start on: the io_context's own, not the caller's
// strand, so the tasks run in parallel with it.
boost::asio::awaitable<boost::asio::any_io_executor> stream_task_executor();

}  // namespace halyard

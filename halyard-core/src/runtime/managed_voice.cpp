/*
 * Checks the session's address and token, connects, and then lets one task send audio while
 * another reads the service's messages. The session coroutine itself waits for both through
 * supervise_voice_streams and returns their joint result. The audio side ends when its channel
 * closes, while the event channel passes to the receiver once the connection is reported.
 */
#include "runtime/managed_voice.hpp"

#include <optional>
#include <string_view>

namespace asio = boost::asio;

namespace halyard {

asio::awaitable<Status> run_managed_voice_sender(WebSocketSender ws, AudioBlockReceiver audio) {
    for (;;) {
        std::optional<AudioBlock> block = co_await audio.recv();
        if (!block) break;
        // An empty block is not the end of the audio; only a closed channel is, which recv reports
        // as an empty optional.
        if (block->empty()) continue;
        // The view borrows the block's bytes, so the block has to live until the send has
        // finished.
        const std::string_view bytes(reinterpret_cast<const char*>(block->data()), block->size());
        // A failed send ends the task at once, without the end message or the close.
        if (auto sent = co_await ws.send_binary(bytes); !sent) co_return sent;
    }
    if (auto sent = co_await ws.send_text(end_of_source_media_frame); !sent) co_return sent;
    // Only our side closes: the receiver goes on reading until the service's close.
    (void)co_await ws.close();
    co_return Status{};
}

asio::awaitable<Status> run_managed_voice_receiver(WebSocketReceiver ws, VoiceEventSender events) {
    co_return co_await run_voice_receiver(std::move(ws), std::move(events), managed_voice_service_name);
}

asio::awaitable<Status> run_managed_voice_session(ManagedSessionInfo info, AudioBlockReceiver audio,
                                                  VoiceEventSender events, ManagedVoiceOptions options) {
    if (!info.voice_ws_url) co_return fail("managed DeepL Voice websocket URL missing");
    // Parsed here only to reject a bad address before the first status event goes out.
    if (auto url = parse_websocket_url(*info.voice_ws_url); !url) co_return fail(url.error());
    const HttpHeader bearer{"authorization", "Bearer " + info.license_token};
    if (auto ok = check_header(bearer); !ok) co_return fail(ok.error());

    co_await events.send(VoiceEvent::make_status(fmt::format("managed license session {}", info.session_id)));
    WebSocketOptions ws_options = voice_websocket_options(options.connect_timeout);
    ws_options.headers.push_back(bearer);
    auto reaching = connect_voice_stream(*info.voice_ws_url, std::move(ws_options), std::move(options.stop));
    auto ws = co_await std::move(reaching);
    // The result has two layers: an error when connecting failed, and an empty optional when the
    // stop came first, which counts as success.
    if (!ws) co_return fail(ws.error());
    if (!*ws) co_return Status{};  // stopped before the stream stood
    // Has to be sent before the receiver is spawned below, since that moves the event sender away.
    co_await events.send(VoiceEvent::make_status("managed deepl websocket connected"));

    const auto ex = co_await stream_task_executor();
    TaskHandle sender = spawn_task(ex, run_managed_voice_sender(std::move((*ws)->sender), std::move(audio)));
    TaskHandle receiver = spawn_task(ex, run_managed_voice_receiver(std::move((*ws)->receiver), std::move(events)));
    co_return co_await supervise_voice_streams(std::move(sender), std::move(receiver), StreamTaskFailure::as_is);
}

}  // namespace halyard

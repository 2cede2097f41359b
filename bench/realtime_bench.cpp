// The realtime road: how many 3 200-byte audio frames a second the sender pushes over a
// real WebSocket to the fake service (base64 JSON for the DeepL key, binary for the managed
// session), and how long a received transcript message takes to become a published
// snapshot. A session needs ten frames a second.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "async/async_runtime.hpp"
#include "deepl/deepl_voice.hpp"
#include "runtime/voice_task.hpp"
#include "testkit/fake_realtime.hpp"

namespace halyard {
namespace {

namespace asio = boost::asio;
constexpr int frames_per_round = 64;  // one full audio queue

asio::awaitable<Status> send_json_round(WebSocketSender& ws) {
    auto [tx, rx] = bounded_channel<AudioBlock>(voice_audio_queue_capacity);
    for (int i = 0; i < frames_per_round; ++i) tx.try_send(AudioBlock(3200, static_cast<std::uint8_t>(i)));
    tx.reset();
    // The real sender loop (it ends with the end-of-media message, which the fake ignores).
    co_return co_await run_voice_sender(ws, std::move(rx));
}

asio::awaitable<Status> send_binary_round(WebSocketSender& ws) {
    const AudioBlock block(3200, 7);
    const std::string_view bytes(reinterpret_cast<const char*>(block.data()), block.size());
    for (int i = 0; i < frames_per_round; ++i)
        if (auto s = co_await ws.send_binary(bytes); !s) co_return s;
    co_return Status{};
}

void BM_SenderFrames(benchmark::State& state) {
    const bool binary = state.range(0) == 1;
    AsyncRuntime rt(2);
    testkit::FakeRealtimeService service;
    auto halves = rt.block_on(websocket_connect(service.ws_url(), {}));
    if (!halves) {
        state.SkipWithError(halves.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        auto s = rt.block_on(binary ? send_binary_round(halves->sender) : send_json_round(halves->sender));
        if (!s) state.SkipWithError(s.error().message().c_str());
    }
    state.SetItemsProcessed(state.iterations() * frames_per_round);
    state.SetLabel(binary ? "binary" : "base64 JSON");
}
// Bounded: the fake keeps every frame it receives.
BENCHMARK(BM_SenderFrames)->Arg(0)->Arg(1)->Iterations(300)->UseRealTime();

asio::awaitable<void> apply_round(std::shared_ptr<SessionRuntime> runtime, BroadcastReceiver<SnapshotPtr>& updates,
                                  const Json& message, int n) {
    for (int i = 0; i < n; ++i) {
        co_await apply_voice_event(runtime, VoiceEvent::make_message(message));
        auto r = updates.try_recv();
        if (r && r->is_item()) benchmark::DoNotOptimize(r->value()->json().size());
    }
}

// A transcript message applied to the caption state and published, until a subscriber
// holds the snapshot's JSON text (what the caption socket sends).
void BM_TranscriptToPublishedSnapshot(benchmark::State& state) {
    AsyncRuntime rt(2);
    const auto root = std::filesystem::temp_directory_path() / "halyard-realtime-bench";
    std::filesystem::create_directories(root);
    AppConfig config;
    config.deepl.target_languages = {"en-US", "de", "fr"};
    auto runtime = SessionRuntime::with_config(root, config, rt.executor());
    auto updates = runtime->subscribe_updates();
    const Json message = Json::parse(
        R"({"target_transcript_update":{"language":"de","concluded":[],"tentative":[{"text":"Guten Morgen und willkommen zur Konferenz"}]}})");
    constexpr int per_round = 100;
    for (auto _ : state) rt.block_on(apply_round(runtime, updates, message, per_round));
    state.SetItemsProcessed(state.iterations() * per_round);
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_TranscriptToPublishedSnapshot)->UseRealTime();

}  // namespace
}  // namespace halyard

BENCHMARK_MAIN();

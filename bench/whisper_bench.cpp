// The local recognition road: the speech segmenter over one hour of 100 ms chunks (it runs
// for every captured chunk, so it must stay far below real time; the counter
// `realtime_ratio` is the hour divided by the time it took), and the time from a segment's
// close to its final captions published, with instant scripted recognition and translation
// services, for one and five target languages.

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "async/async_runtime.hpp"
#include "runtime/runtime.hpp"
#include "runtime/speech_segmenter.hpp"
#include "runtime/whisper_tasks.hpp"
#include "testkit/fake_peer.hpp"

namespace {

using namespace halyard;

// 100 ms at 16 kHz: speech-like noise or near silence.
std::string chunk(bool speech, int seed) {
    std::string out;
    out.reserve(3200);
    std::uint32_t x = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
    for (int i = 0; i < 1600; ++i) {
        x = x * 1664525u + 1013904223u;
        const int amplitude = speech ? 4000 : 60;
        const auto v = static_cast<std::int16_t>(static_cast<int>(x >> 16) % (2 * amplitude) - amplitude);
        out += static_cast<char>(static_cast<std::uint16_t>(v) & 0xff);
        out += static_cast<char>(static_cast<std::uint16_t>(v) >> 8);
    }
    return out;
}

void BM_SegmenterOneHour(benchmark::State& bm) {
    // A talk: 3 s of speech, 1 s of pause, over and over.
    std::vector<std::string> chunks;
    for (int i = 0; i < 40; ++i) chunks.push_back(chunk(i % 40 < 30, i));
    constexpr int chunks_per_hour = 36000;
    std::size_t segments = 0;
    for (auto _ : bm) {
        SpeechSegmenter segmenter{AppConfig{}};
        for (int i = 0; i < chunks_per_hour; ++i)
            if (auto s = segmenter.push(chunks[static_cast<std::size_t>(i) % chunks.size()])) {
                ++segments;
                benchmark::DoNotOptimize(s->pcm.data());
            }
    }
    bm.counters["segments_per_hour"] = benchmark::Counter(static_cast<double>(segments), benchmark::Counter::kAvgIterations);
    bm.counters["realtime_ratio"] =
        benchmark::Counter(3600.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SegmenterOneHour)->Unit(benchmark::kMillisecond);

void BM_SegmentToFinalCaptions(benchmark::State& bm) {
    const int targets = static_cast<int>(bm.range(0));
    testkit::FakePeer whisper;
    testkit::FakePeer deepl;
    whisper.on("GET", "/", testkit::PeerResponse::json(200, "{}"));
    whisper.on("POST", "/inference", testkit::PeerResponse::json(200, R"({"text":"Dzień dobry wszystkim"})"));
    deepl.on("POST", "/v2/translate", testkit::PeerResponse::json(200, R"({"translations":[{"text":"Good morning"}]})"));
    AppConfig config;
    config.logs.enabled = false;
    config.whisper.server_port = whisper.port();
    config.deepl.api_base_url = deepl.base_url();
    config.deepl.auth_key = "bench";
    const char* langs[] = {"en-US", "de", "fr", "es", "it"};
    config.deepl.target_languages.assign(langs, langs + targets);
    AsyncRuntime async(2);
    auto runtime = SessionRuntime::with_config(std::filesystem::temp_directory_path(), config, async.executor());
    const LocalWhisperClient client(runtime->project_root(), config.whisper, runtime->recognition_files());
    const DeepLClient text(config.deepl);
    SegmentHistory history;
    const std::string pcm = chunk(true, 1) + chunk(true, 2) + chunk(true, 3);
    for (auto _ : bm) {
        SpeechSegment segment{pcm, 1500, 0.1f};
        async.block_on(process_speech_segment(std::move(segment), runtime, config, client, text, history,
                                              WhisperRoad::local_whisper));
    }
    const auto snapshot = async.block_on(runtime->caption_snapshot());
    if (!snapshot.errors.empty()) bm.SkipWithError(snapshot.errors.back().c_str());
}
BENCHMARK(BM_SegmentToFinalCaptions)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Conversion of 48 kHz stereo float buffers into 16 kHz mono 100 ms chunks, as the capture
// callback does it. "x_realtime" is seconds of audio converted per second on one core.
#include <cmath>
#include <cstddef>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/audio_convert.hpp"

namespace {

void BM_ConvertStereo48kF32To16kMono(benchmark::State& state) {
    const auto frames_per_buffer = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t audio_seconds = 1;
    constexpr std::size_t rate = 48000;
    std::vector<float> signal(audio_seconds * rate * 2);
    for (std::size_t i = 0; i < signal.size() / 2; ++i) {
        const float v = 0.3f * std::sin(static_cast<float>(i) * 0.0271f);
        signal[2 * i] = v;
        signal[2 * i + 1] = -0.5f * v;
    }
    auto s = halyard::CaptureState::create(2, halyard::chunk_samples_for(16000, 100), 48000, 16000, 0.0f);
    for (auto _ : state) {
        for (std::size_t off = 0; off < signal.size(); off += frames_per_buffer * 2) {
            const std::size_t len = std::min(frames_per_buffer * 2, signal.size() - off);
            auto out = s.process_f32(std::span<const float>(signal).subspan(off, len));
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(audio_seconds), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ConvertStereo48kF32To16kMono)->Arg(480)->Arg(1024)->Arg(4800);

}  // namespace

BENCHMARK_MAIN();

// Cost of one publish with 0, 10 and 100 subscribers at the snapshot sizes of a long
// session. A publish shares one snapshot with every subscriber, so its cost must not grow
// with their number. Building the snapshot itself is the caption state's cost (measured
// by the caption benchmark) and is kept out of the timing here.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <vector>

#include "async/async_runtime.hpp"
#include "caption_session.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace halyard;

void BM_PublishState(benchmark::State& bm) {
    const int minutes = static_cast<int>(bm.range(0));
    const int languages = static_cast<int>(bm.range(1));
    const int subscribers = static_cast<int>(bm.range(2));
    AsyncRuntime async(1);
    AppConfig config;
    config.logs.enabled = false;
    auto runtime = SessionRuntime::with_config(std::filesystem::temp_directory_path(), config, async.executor());
    std::vector<BroadcastReceiver<SnapshotPtr>> receivers;
    for (int i = 0; i < subscribers; ++i) receivers.push_back(runtime->subscribe_updates());
    const CaptionSnapshot snapshot = bench::make_session(minutes, languages).snapshot();
    for (auto _ : bm) {
        bm.PauseTiming();
        CaptionSnapshot copy = snapshot;
        bm.ResumeTiming();
        runtime->publish_state(std::move(copy));
    }
    bm.counters["json_bytes"] = static_cast<double>(snapshot.to_json_text().size());
}

void publish_args(benchmark::internal::Benchmark* b) {
    for (int minutes : {1, 30, 120})
        for (int languages : {1, 5})
            for (int subscribers : {0, 10, 100}) b->Args({minutes, languages, subscribers});
    b->ArgNames({"minutes", "languages", "subscribers"})->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_PublishState)->Apply(publish_args);

}  // namespace

BENCHMARK_MAIN();

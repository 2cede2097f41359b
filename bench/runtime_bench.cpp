// Cost of one publish with 0, 10 and 100 subscribers at the snapshot sizes of a long
// session. A publish shares one snapshot with every subscriber, so its cost must not grow
// with their number. Building the snapshot itself is the caption state's cost (measured
// by the caption benchmark) and is kept out of the timing here.
// Also the status record (what GET /api/status answers) built and written, idle and late in
// a 2-hour, 5-language session, and 16 of them asked at once over a real runtime.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async/async_runtime.hpp"
#include "caption_session.hpp"
#include "config/glossary.hpp"
#include "local_whisper/local_whisper.hpp"
#include "process_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/status.hpp"
#include "status_project.hpp"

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

// CPU of one status record, from the locks to its JSON text, on the benchmark's thread.
void BM_StatusRecord(benchmark::State& bm) {
    namespace asio = boost::asio;
    const int minutes = static_cast<int>(bm.range(0));
    asio::io_context ioc;
    AppConfig config;
    config.logs.enabled = false;
    auto runtime = SessionRuntime::with_config(bench::status_project(), config, ioc.get_executor());
    auto run = [&](auto body) {
        bool done = false;
        asio::co_spawn(
            ioc,
            [&]() -> asio::awaitable<void> {
                co_await body();
                done = true;
            },
            asio::detached);
        ioc.restart();
        while (!done) ioc.run_one();
    };
    if (minutes > 0) {
        run([&]() -> asio::awaitable<void> {
            co_await runtime->update_captions([&](CaptionState& s) {
                s = bench::make_session(minutes, 5);
                return s.snapshot();
            });
        });
    }
    std::size_t bytes = 0;
    for (auto _ : bm) {
        run([&]() -> asio::awaitable<void> {
            const std::string text = (co_await runtime->status()).to_json_text();
            bytes = text.size();
        });
    }
    bm.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusRecord)->Arg(0)->Arg(120)->ArgName("session_minutes")->Unit(benchmark::kMicrosecond);

// Status records asked by 16 coroutines at once over a real runtime (four I/O threads) with
// its own blocking pool, as 16 keep-alive clients of the status endpoint ask: each asks the
// next record as soon as its last one is in. Reports the records a second and the median
// time from asking to the record's JSON text.
struct RecordAsker {
    // When each record was in, and how long it took, in nanoseconds of the steady clock.
    std::vector<std::pair<std::int64_t, std::int64_t>> records;
};

boost::asio::awaitable<void> ask_records(std::shared_ptr<SessionRuntime> runtime, const std::atomic<bool>* asking,
                                         RecordAsker* asker) {
    while (asking->load(std::memory_order_relaxed)) {
        const std::int64_t asked = bench::steady_now_ns();
        const std::string text = (co_await runtime->status()).to_json_text();
        benchmark::DoNotOptimize(text.data());
        const std::int64_t in = bench::steady_now_ns();
        asker->records.emplace_back(in, in - asked);
    }
}

void BM_StatusRecordsConcurrent(benchmark::State& bm) {
    const auto concurrent = static_cast<std::size_t>(bm.range(0));
    AsyncRuntime async(4);
    AppConfig config;
    config.logs.enabled = false;
    auto runtime = SessionRuntime::with_config(bench::status_project(), config, async.executor());
    std::atomic<bool> asking{true};
    std::vector<RecordAsker> askers(concurrent);
    std::vector<TaskHandle> tasks;
    for (auto& asker : askers) tasks.push_back(async.spawn(ask_records(runtime, &asking, &asker)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past the first records
    const std::int64_t from = bench::steady_now_ns();
    for (auto _ : bm) std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::int64_t to = bench::steady_now_ns();
    asking = false;
    for (const auto& task : tasks) (void)async.block_on(task.join());

    std::vector<std::int64_t> latencies;
    for (const auto& asker : askers)
        for (const auto& [in, took] : asker.records)
            if (in >= from && in < to) latencies.push_back(took);
    if (latencies.empty()) {
        bm.SkipWithError("no status record came in");
        return;
    }
    const auto median = latencies.begin() + static_cast<std::ptrdiff_t>(latencies.size() / 2);
    std::nth_element(latencies.begin(), median, latencies.end());
    bm.counters["records_per_s"] = static_cast<double>(latencies.size()) / (static_cast<double>(to - from) * 1e-9);
    bm.counters["latency_median_us"] = static_cast<double>(*median) / 1e3;
}
BENCHMARK(BM_StatusRecordsConcurrent)
    ->Arg(16)
    ->ArgName("concurrent")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One round of the status record's file work, on the same project: the glossary read, the
// model's presence and the test-audio listing. A steady poll load makes about one round
// every 40 ms, whatever the number of records.
void BM_StatusFileReads(benchmark::State& bm) {
    const StatusSettings settings(bench::status_project(), AppConfig{});
    const std::filesystem::path folder = test_audio_folder(bench::status_project());
    std::size_t seen = 0;
    for (auto _ : bm) {
        seen += read_glossary_text(settings.glossary_path).size();
        seen += LocalWhisperClient::is_available(settings.whisper_model_path, settings.whisper_executable) ? 1 : 0;
        seen += list_test_audio_folder(folder).size();
    }
    benchmark::DoNotOptimize(seen);
}
BENCHMARK(BM_StatusFileReads)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

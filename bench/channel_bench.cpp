// Costs on the hot paths: the audio callback offering a chunk to a bounded queue,
// and publishing one shared snapshot to the broadcast subscribers.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "async/channel.hpp"

using namespace halyard;

static void BoundedTrySendAndTake(benchmark::State& state) {
    // Each pass sends one chunk and takes one, so the queue never nears its 64 places. The chunk
    // has the size of the realtime benchmark's audio frames.
    auto [tx, rx] = bounded_channel<std::vector<unsigned char>>(64);
    std::vector<unsigned char> chunk(3200);
    for (auto _ : state) {
        benchmark::DoNotOptimize(tx.try_send(chunk));
        benchmark::DoNotOptimize(rx.try_recv());
    }
}
BENCHMARK(BoundedTrySendAndTake);

static void BoundedTrySendWhenFull(benchmark::State& state) {
    auto [tx, rx] = bounded_channel<int>(64);
    // Fills all 64 places before timing starts. Nothing receives afterwards, so each timed send
    // meets a full queue.
    for (int i = 0; i < 64; ++i) tx.try_send(i);
    for (auto _ : state) benchmark::DoNotOptimize(tx.try_send(1));
}
BENCHMARK(BoundedTrySendWhenFull);

static void BroadcastSendShared(benchmark::State& state) {
    auto tx = broadcast_channel<std::shared_ptr<const std::string>>(256);
    std::vector<BroadcastReceiver<std::shared_ptr<const std::string>>> subscribers;
    for (int i = 0; i < state.range(0); ++i) subscribers.push_back(tx.subscribe());
    // The text is built once, and what goes through the channel is a shared pointer to it.
    // Subscribers stay alive but read nothing, so the loop times sending alone; the 0 case has
    // nobody listening.
    auto snapshot = std::make_shared<const std::string>(4096, 'x');
    for (auto _ : state) benchmark::DoNotOptimize(tx.send(snapshot));
}
BENCHMARK(BroadcastSendShared)->Arg(0)->Arg(1)->Arg(8);

BENCHMARK_MAIN();

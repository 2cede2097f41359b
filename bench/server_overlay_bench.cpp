// Overlay connections of the caption socket on a long session: N overlay views of
// `/ws/captions?view=overlay` (spread over the five languages, so most narrow the
// snapshot) on a session two hours in, into five languages, with ten publishes a second.
// Every connection pages every snapshot. Reported per second of session: the server's
// CPU (in cores: 1.0 is one core busy all the time), the frames it sent, and the process
// memory the connections add (the process grows by, less the pages' own buffers).
//
// One iteration is one second of session in real time, so the figures are what the
// program costs live; run with --benchmark_min_time=10s or more for steady figures.

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>

#include "api/desktop_integration.hpp"
#include "app/serve.hpp"
#include "caption_session.hpp"
#include "runtime/runtime.hpp"
#include "socket_pages.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

constexpr int kSessionMinutes = 120;
constexpr int kLanguageCount = 5;
constexpr int kPublishesPerSecond = 10;

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double rss_mb() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            double kb = 0;
            in >> kb;
            return kb / 1024.0;
        }
        in.ignore(1 << 12, '\n');
    }
    return 0;
}

// The real server with a runtime whose caption state is the long session.
struct Server {
    asio::io_context ioc;
    std::vector<std::thread> threads;
    std::shared_ptr<halyard::SessionRuntime> runtime;
    std::uint16_t port = 0;

    Server() {
        halyard::ServeOptions o;
        o.port = 0;
        o.project_root = std::filesystem::temp_directory_path();
        o.desktop = std::make_shared<halyard::HeadlessDesktop>();
        std::promise<std::shared_ptr<halyard::SessionRuntime>> made;
        o.create_runtime = [&made](const std::filesystem::path& root, asio::any_io_executor ex)
            -> halyard::Result<std::shared_ptr<halyard::SessionRuntime>> {
            halyard::AppConfig config;
            config.logs.enabled = false;
            auto rt = halyard::SessionRuntime::with_config(root, config, ex);
            made.set_value(rt);
            return rt;
        };
        std::promise<std::uint16_t> bound;
        o.on_listening = [&](std::uint16_t p) { bound.set_value(p); };
        asio::co_spawn(ioc, halyard::serve(std::move(o)), [](std::exception_ptr, halyard::Status) {});
        for (int i = 0; i < 4; ++i) threads.emplace_back([this] { ioc.run(); });
        runtime = made.get_future().get();
        port = bound.get_future().get();
        update([](halyard::CaptionState& s) {
            s = halyard::bench::make_session(kSessionMinutes, kLanguageCount);
            return s.snapshot();
        });
    }
    ~Server() {
        ioc.stop();
        for (auto& t : threads) t.join();
    }

    template <class F>
    void update(F f) {
        asio::co_spawn(
            ioc, [this, f]() -> asio::awaitable<void> { co_await runtime->update_captions(f); }, asio::use_future)
            .get();
    }
};

Server& server() {
    static Server s;
    return s;
}

// The speaker goes on: each publish is one realtime message for one side (the source or
// one target language, in turn), its tentative text a word longer; every four seconds
// each side concludes a segment of ten words. One speaker serves every run of the process:
// a speaker that began again would repeat segments the caption state already holds, which
// it drops, and the overlays would then page nothing.
struct Speaker {
    std::mt19937 rng{7};
    std::int64_t tick = 0;
    std::int64_t clock_ms = 7'200'000;
    std::vector<int> tentative_words = std::vector<int>(kLanguageCount + 1, 0);

    halyard::Json next() {
        const int side = static_cast<int>(tick % (kLanguageCount + 1));
        const bool concludes = tick % (4 * kPublishesPerSecond) < kLanguageCount + 1;
        ++tick;
        const auto& words = side == 0 ? halyard::bench::source_words : halyard::bench::vocabulary[side - 1];
        halyard::Json concluded = halyard::Json::array();
        if (concludes) {
            concluded.push_back({{"text", halyard::bench::sentence(rng, words, 10)},
                                 {"start_time", clock_ms},
                                 {"end_time", clock_ms + 4000}});
            tentative_words[side] = 0;
            if (side == kLanguageCount) clock_ms += 4000;
        }
        const int n = ++tentative_words[side];
        halyard::Json update = {{"concluded", std::move(concluded)},
                                {"tentative", halyard::Json::array({{{"text", halyard::bench::sentence(rng, words, n)}}})}};
        if (side == 0) {
            update["language"] = "pl";
            return {{"source_transcript_update", std::move(update)}};
        }
        update["language"] = halyard::bench::session_languages[side - 1];
        return {{"target_transcript_update", std::move(update)}};
    }
};

Speaker& session_speaker() {
    static Speaker s;
    return s;
}

// Overlay pages: each reads and drops every frame.
struct OverlayPages {
    halyard::bench::SocketPages pages;
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> bytes{0};
    std::vector<std::shared_ptr<beast::flat_buffer>> buffers;

    OverlayPages(std::size_t n, std::uint16_t port) {
        for (std::size_t i = 0; i < n; ++i)
            pages.connect(port, "/ws/captions?view=overlay&lang=" + halyard::bench::session_languages[i % kLanguageCount]);
        for (auto& ws : pages.sockets()) {
            buffers.push_back(std::make_shared<beast::flat_buffer>());
            read_loop(*ws, buffers.back());
        }
        // Enough readers that the pages keep up with the frames (a frame of a long session
        // is megabytes, and every one is checked for UTF-8).
        pages.run(4);
    }
    // What the pages' own buffers hold, so that it can be left out of the server's memory.
    double buffer_mb() {
        std::size_t total = 0;
        for (auto& b : buffers) total += b->capacity();
        return static_cast<double>(total) / (1024.0 * 1024.0);
    }
    double cpu_seconds() { return pages.cpu_seconds(); }

    void read_loop(halyard::bench::PageSocket& ws, std::shared_ptr<beast::flat_buffer> b) {
        ws.async_read(*b, [this, &ws, b](beast::error_code ec, std::size_t) {
            if (ec) return;
            frames.fetch_add(1, std::memory_order_relaxed);
            bytes.fetch_add(b->size(), std::memory_order_relaxed);
            b->consume(b->size());
            read_loop(ws, b);
        });
    }
};

// The process memory before the first connections of a row (a number of views) opened.
// Each run of a row opens its connections anew, and finds the memory that the earlier
// runs' connections gave back still with the allocator: measured from the start of the
// run, the growth would leave most of what the connections take out.
double row_baseline_mb(std::size_t views) {
    static std::map<std::size_t, double> baselines;
    return baselines.try_emplace(views, rss_mb()).first->second;
}

double own_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_OverlaySession(benchmark::State& state) {
    auto& srv = server();
    const auto n = static_cast<std::size_t>(state.range(0));
    Speaker& speaker = session_speaker();
    // Warm-up: the snapshot broadcast holds its full ring of snapshots (as it does a few
    // seconds into any session) before memory is read, so the figure is the connections'.
    for (std::size_t i = 0; i < halyard::SessionRuntime::broadcast_capacity + 10; ++i) {
        const halyard::Json msg = speaker.next();
        srv.update([&msg](halyard::CaptionState& s) { return s.apply_voice_message(msg); });
    }
    const double rss_before = row_baseline_mb(n);
    OverlayPages pages(n, srv.port);
    std::uint64_t seconds = 0;
    const std::uint64_t frames_before = pages.frames.load();
    const std::uint64_t bytes_before = pages.bytes.load();
    // Server CPU: the whole process but the pages' thread and this one.
    const double process_before = process_cpu_seconds();
    const double pages_before = pages.cpu_seconds();
    const double own_before = own_cpu_seconds();
    const auto started = Clock::now();
    auto next = started;
    for (auto _ : state) {
        for (int i = 0; i < kPublishesPerSecond; ++i) {
            std::this_thread::sleep_until(next);
            next += std::chrono::milliseconds(1000 / kPublishesPerSecond);
            const halyard::Json msg = speaker.next();
            srv.update([&msg](halyard::CaptionState& s) { return s.apply_voice_message(msg); });
        }
        ++seconds;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpu = (process_cpu_seconds() - process_before) - (pages.cpu_seconds() - pages_before) -
                       (own_cpu_seconds() - own_before);
    state.counters["server_cpu_cores"] = cpu / wall;
    state.counters["frames_per_s"] = static_cast<double>(pages.frames.load() - frames_before) / wall;
    state.counters["frame_kb_mean"] =
        static_cast<double>(pages.bytes.load() - bytes_before) / 1024.0 /
        std::max<double>(1.0, static_cast<double>(pages.frames.load() - frames_before));
    // Memory: the whole process, and its growth since the row's first connections opened
    // less the pages' own buffers (what the server holds for them, roughly).
    state.counters["rss_mb"] = rss_mb();
    state.counters["rss_mb_connections"] = rss_mb() - rss_before - pages.buffer_mb();
    (void)seconds;
}
BENCHMARK(BM_OverlaySession)->Arg(0)->Arg(1)->Arg(50)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);

}  // namespace

int main(int argc, char** argv) {
    halyard::bench::raise_descriptor_limit();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

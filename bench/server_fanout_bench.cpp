// Caption fan-out side by side: Halyard's caption socket against the common Node.js
// broadcast (the npm package `ws`, bench/node-peer), both in processes of their own that
// this program starts, fed the same frames over their stdin and read by the same load
// client. Per publish: the server's user and kernel CPU, the delay from the frame's
// hand-over to its receipt on every socket (median, p99), and the server's resident
// memory afterwards; and the memory of idle sockets that were each sent a large snapshot.
//
// Run: build/bench/server_fanout_bench (it installs the Node peer's pinned package on
// first use). HALYARD_FANOUT_PRELOAD=/path/lib.so preloads an allocator into the
// Halyard peer only, to compare allocators.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "api/desktop_integration.hpp"
#include "caption_readers.hpp"
#include "process_clock.hpp"
#include "async/async_runtime.hpp"
#include "http/server.hpp"
#include "runtime/runtime.hpp"
#include "socket/caption_feed.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using halyard::bench::steady_now_ns;

bool read_exact(int fd, void* data, std::size_t n) {
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        const ssize_t got = ::read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_all(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t put = ::write(fd, p, n);
        if (put <= 0) return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// ---- the Halyard peer: the real server on a SnapshotBroadcast fed from stdin ----

int run_halyard_peer() {
    halyard::AsyncRuntime runtime(4);
    auto feed = std::make_shared<halyard::SnapshotBroadcast>("{}");
    halyard::ServeOptions o;
    o.port = 0;
    o.project_root = std::filesystem::temp_directory_path();
    o.desktop = std::make_shared<halyard::HeadlessDesktop>();
    o.captions = feed;
    o.blocking_pool = &runtime.blocking_pool();
    o.create_runtime = [](const std::filesystem::path& root, asio::any_io_executor ex)
        -> halyard::Result<std::shared_ptr<halyard::SessionRuntime>> {
        halyard::AppConfig config;
        config.logs.enabled = false;
        return halyard::SessionRuntime::with_config(root, config, ex);
    };
    o.on_listening = [](std::uint16_t port) {
        std::printf("port %u\n", static_cast<unsigned>(port));
        std::fflush(stdout);
    };
    asio::co_spawn(runtime.executor(), halyard::serve(std::move(o)), [](std::exception_ptr, halyard::Status) {});
    // The program publishes from its tasks, on the runtime's workers: so does the peer.
    for (;;) {
        std::uint32_t size = 0;
        if (!read_exact(0, &size, sizeof size)) break;
        std::string text(size, '\0');
        if (!read_exact(0, text.data(), size)) break;
        asio::post(runtime.executor(), [feed, text = std::move(text)]() mutable { feed->publish(std::move(text)); });
    }
    runtime.shutdown();
    return 0;
}

// ---- the load client's side ----

struct ProcessCpu {
    double user_s = 0;
    double kernel_s = 0;
};

// A server under test in its own process: frames go to its stdin.
class Peer {
public:
    enum class Kind { halyard, node };

    explicit Peer(Kind kind) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> args, env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        if (kind == Kind::halyard) {
            args = {self_path(), "--halyard-peer"};
            if (const char* preload = std::getenv("HALYARD_FANOUT_PRELOAD")) env.push_back(std::string("LD_PRELOAD=") + preload);
        } else {
            ensure_node_peer_installed();
            args = {"node", std::string(HALYARD_BENCH_DIR) + "/node-peer/broadcast.js"};
        }
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            throw std::runtime_error("cannot start " + args[0]);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        // "port N", after whatever the server logs first
        std::string line;
        for (;;) {
            line.clear();
            char c;
            bool open = false;
            while ((open = ::read(out[0], &c, 1) == 1) && c != '\n') line += c;
            if (!open || line.rfind("port ", 0) == 0) break;
        }
        ::close(out[0]);
        if (line.rfind("port ", 0) != 0) throw std::runtime_error("peer did not start: " + line);
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
    }
    ~Peer() {
        ::close(stdin_);
        int status = 0;
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }

    std::uint16_t port() const { return port_; }
    void publish(const std::string& text) {
        const auto size = static_cast<std::uint32_t>(text.size());
        write_all(stdin_, &size, sizeof size);
        write_all(stdin_, text.data(), text.size());
    }
    ProcessCpu cpu() const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(f)), {});
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string field;
        std::vector<std::string> fields;
        while (rest >> field) fields.push_back(field);
        const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
        // Fields 14 and 15 of the line (utime, stime); the list starts at field 3.
        return {std::stod(fields.at(11)) / tick, std::stod(fields.at(12)) / tick};
    }
    double rss_mb() const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
        return 0;
    }

private:
    static std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }
    static void ensure_node_peer_installed() {
        const std::string dir = std::string(HALYARD_BENCH_DIR) + "/node-peer";
        if (std::filesystem::exists(dir + "/node_modules/ws/package.json")) return;
        if (std::system(("bash '" + dir + "/install.sh'").c_str()) != 0)
            throw std::runtime_error("cannot install the Node peer's packages");
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    std::uint16_t port_ = 0;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// A frame of exactly `size` bytes that starts with its hand-over time.
std::string frame(std::size_t size) {
    std::string text = "{\"t\":" + std::to_string(steady_now_ns()) + ",\"pad\":\"";
    text.append(size > text.size() + 2 ? size - text.size() - 2 : 0, 'x');
    text += "\"}";
    return text;
}

void BM_Fanout(benchmark::State& state, Peer::Kind kind, std::size_t sockets, std::size_t frame_bytes) {
    Peer peer(kind);
    peer.publish(frame(frame_bytes));  // the current snapshot that every socket gets first
    halyard::bench::CaptionReaders readers(sockets, peer.port(), 4);
    std::size_t published = 0;
    const ProcessCpu before = peer.cpu();
    for (auto _ : state) {
        peer.publish(frame(frame_bytes));
        ++published;
        readers.wait_for(published * sockets);
    }
    const ProcessCpu after = peer.cpu();
    const auto delays = readers.delays_us();
    const double n = static_cast<double>(published);
    state.counters["user_us_per_publish"] = (after.user_s - before.user_s) / n * 1e6;
    state.counters["kernel_us_per_publish"] = (after.kernel_s - before.kernel_s) / n * 1e6;
    state.counters["delay_median_us"] = percentile(delays, 0.5);
    state.counters["delay_p99_us"] = percentile(delays, 0.99);
    state.counters["rss_mb"] = peer.rss_mb();
}

// Sockets that were each sent one large snapshot at connect, then sit idle.
void BM_IdleMemory(benchmark::State& state, Peer::Kind kind, std::size_t sockets, std::size_t frame_bytes) {
    for (auto _ : state) {
        Peer peer(kind);
        const double empty_mb = peer.rss_mb();
        peer.publish(frame(frame_bytes));
        halyard::bench::CaptionReaders readers(sockets, peer.port(), 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the sends settle
        state.counters["rss_mb"] = peer.rss_mb();
        state.counters["rss_before_sockets_mb"] = empty_mb;
    }
}

// Enough publishes for a steady figure, bounded in bytes sent so that a run stays short.
benchmark::IterationCount publishes_for(std::size_t sockets, std::size_t frame_bytes) {
    const double per_publish = static_cast<double>(sockets * frame_bytes);
    return static_cast<benchmark::IterationCount>(std::clamp(4e9 / per_publish, 20.0, 1000.0));
}

void register_all() {
    const std::pair<Peer::Kind, const char*> peers[] = {{Peer::Kind::halyard, "halyard"}, {Peer::Kind::node, "node"}};
    for (const std::size_t frame_bytes : {std::size_t{2'000}, std::size_t{200'000}})
        for (const std::size_t sockets : {std::size_t{100}, std::size_t{500}, std::size_t{2'000}})
            for (const auto& [kind, name] : peers) {
                const std::string label = "Fanout/" + std::string(name) + "/sockets:" + std::to_string(sockets) +
                                          "/frame_kB:" + std::to_string(frame_bytes / 1000);
                benchmark::RegisterBenchmark(label.c_str(), BM_Fanout, kind, sockets, frame_bytes)
                    ->Iterations(publishes_for(sockets, frame_bytes))
                    ->UseRealTime()
                    ->Unit(benchmark::kMicrosecond);
            }
    for (const auto& [kind, name] : peers) {
        const std::string label = "IdleMemory/" + std::string(name) + "/sockets:2000/snapshot_kB:200";
        benchmark::RegisterBenchmark(label.c_str(), BM_IdleMemory, kind, std::size_t{2'000}, std::size_t{200'000})
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Thousands of sockets on both ends; the peers inherit the raised limit.
    halyard::bench::raise_descriptor_limit();
    ::signal(SIGPIPE, SIG_IGN);
    if (argc > 1 && std::strcmp(argv[1], "--halyard-peer") == 0) return run_halyard_peer();
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

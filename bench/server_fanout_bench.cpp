// Halyard side by side with the common Node.js server (bench/node-peer: a caption
// broadcast on the npm package `ws` and a plain `http` answer of the same status bytes),
// both in processes of their own that this program starts, fed the same frames over their
// stdin and driven by the same load client.
// - Caption fan-out, per publish: the server's user and kernel CPU, the delay from the
//   frame's hand-over to its receipt on every socket (median, p99), and the server's
//   resident memory afterwards; and the memory of idle sockets that were each sent a large
//   snapshot.
// - GET /api/status over keep-alive connections, each sending its next request when the
//   answer is in: the server's user and kernel CPU per request, the request rate and the
//   median time from a request's sending to its answer. Node answers the bytes Halyard
//   answered first; Halyard builds its record on every request, from reads of the
//   project's glossary and test-audio folder at most 50 ms old.
//
// Run: build/bench/server_fanout_bench (it installs the Node peer's pinned package on
// first use). HALYARD_FANOUT_PRELOAD=/path/lib.so preloads an allocator into the
// Halyard peer only, to compare allocators.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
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
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "api/desktop_integration.hpp"
#include "caption_readers.hpp"
#include "process_clock.hpp"
#include "status_project.hpp"
#include "app/serve.hpp"
#include "async/async_runtime.hpp"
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
    // A glossary and test-audio files for the status record to read.
    o.project_root = halyard::bench::status_project();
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

    // `status_body`: the file whose bytes the Node peer answers to GET /api/status.
    explicit Peer(Kind kind, const std::string& status_body = {}) {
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
            if (!status_body.empty()) args.push_back(status_body);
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

// ---- GET /api/status over keep-alive connections ----

namespace http = beast::http;

// One keep-alive connection that sends its next request as soon as an answer is in, until
// `running` turns false.
class StatusClient {
public:
    StatusClient(asio::io_context& ioc, std::uint16_t port, const std::atomic<bool>& running,
                 std::atomic<std::uint64_t>& answered)
        : socket_(ioc), running_(running), answered_(answered) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
        socket_.set_option(tcp::no_delay(true));
        request_.method(http::verb::get);
        request_.target("/api/status");
        request_.version(11);
        request_.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    }
    void start() { send(); }
    bool failed() const { return failed_; }
    // When each answer was in and how long after its request, in steady-clock nanoseconds;
    // read once the client's threads have stopped.
    const std::vector<std::pair<std::int64_t, std::int64_t>>& answers() const { return answers_; }

private:
    void send() {
        sent_ns_ = steady_now_ns();
        http::async_write(socket_, request_, [this](beast::error_code ec, std::size_t) {
            if (ec) {
                failed_ = true;
                return;
            }
            response_.emplace();
            response_->body_limit(16 * 1024 * 1024);
            http::async_read(socket_, buffer_, *response_, [this](beast::error_code rec, std::size_t) {
                if (rec || response_->get().result() != http::status::ok) {
                    failed_ = true;
                    return;
                }
                const std::int64_t in = steady_now_ns();
                answers_.emplace_back(in, in - sent_ns_);
                answered_.fetch_add(1, std::memory_order_relaxed);
                if (running_.load(std::memory_order_relaxed)) send();
            });
        });
    }

    tcp::socket socket_;
    const std::atomic<bool>& running_;
    std::atomic<std::uint64_t>& answered_;
    http::request<http::empty_body> request_;
    beast::flat_buffer buffer_;
    std::optional<http::response_parser<http::string_body>> response_;
    bool failed_ = false;
    std::int64_t sent_ns_ = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> answers_;
};

// The bytes Halyard answers to GET /api/status, in a file for the Node peer to answer.
const std::string& status_body_file() {
    static const halyard::bench::RemovedAtExit file{[] {
        Peer halyard(Peer::Kind::halyard);
        asio::io_context ioc;
        tcp::socket socket(ioc);
        socket.connect({asio::ip::make_address("127.0.0.1"), halyard.port()});
        http::request<http::empty_body> req{http::verb::get, "/api/status", 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(halyard.port()));
        http::write(socket, req);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(socket, buffer, res);
        if (res.result() != http::status::ok) throw std::runtime_error("status request failed");
        const auto file = std::filesystem::temp_directory_path() /
                          ("halyard-status-body-" + std::to_string(::getpid()) + ".json");
        std::ofstream(file, std::ios::binary) << res.body();
        return file;
    }()};
    static const std::string path = file.path.string();
    return path;
}

void BM_Status(benchmark::State& state, Peer::Kind kind, std::size_t connections) {
    Peer peer(kind, kind == Peer::Kind::node ? status_body_file() : std::string());
    asio::io_context ioc;
    std::atomic<bool> running{true};
    std::atomic<std::uint64_t> answered{0};
    std::vector<std::unique_ptr<StatusClient>> clients;
    for (std::size_t i = 0; i < connections; ++i)
        clients.push_back(std::make_unique<StatusClient>(ioc, peer.port(), running, answered));
    for (auto& c : clients) c->start();
    // As many client threads as the fan-out's readers (at most one a connection): with
    // fewer, the client held Halyard's rate to about Node's, and the workers idled between
    // requests.
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < std::min<std::size_t>(connections, 4); ++i) threads.emplace_back([&] { ioc.run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the first requests
    const ProcessCpu before = peer.cpu();
    const std::uint64_t answered_before = answered.load();
    const auto started = std::chrono::steady_clock::now();
    const std::int64_t from_ns = steady_now_ns();
    for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::int64_t to_ns = steady_now_ns();
    const ProcessCpu after = peer.cpu();
    const double n = static_cast<double>(answered.load() - answered_before);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    running = false;
    for (auto& t : threads) t.join();
    std::vector<std::int64_t> latencies;
    for (const auto& c : clients) {
        if (c->failed()) state.SkipWithError("a status request failed");
        for (const auto& [in, took] : c->answers())
            if (in >= from_ns && in < to_ns) latencies.push_back(took);
    }
    if (!latencies.empty()) {
        const auto median = latencies.begin() + static_cast<std::ptrdiff_t>(latencies.size() / 2);
        std::nth_element(latencies.begin(), median, latencies.end());
        state.counters["latency_median_us"] = static_cast<double>(*median) / 1e3;
    }
    state.counters["requests_per_s"] = n / seconds;
    state.counters["user_us_per_request"] = (after.user_s - before.user_s) / n * 1e6;
    state.counters["kernel_us_per_request"] = (after.kernel_s - before.kernel_s) / n * 1e6;
    state.counters["cpu_us_per_request"] = (after.user_s + after.kernel_s - before.user_s - before.kernel_s) / n * 1e6;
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
    for (const std::size_t connections : {std::size_t{1}, std::size_t{16}})
        for (const auto& [kind, name] : peers) {
            const std::string label = "Status/" + std::string(name) + "/connections:" + std::to_string(connections);
            benchmark::RegisterBenchmark(label.c_str(), BM_Status, kind, connections)
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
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

// The local server under load: caption snapshots fanned out to N sockets (delay from
// publish to receipt on every socket, server CPU per publish), and request throughput
// over keep-alive connections.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "api/desktop_integration.hpp"
#include "app/serve.hpp"
#include "caption_readers.hpp"
#include "process_clock.hpp"
#include "runtime/runtime.hpp"
#include "socket/caption_feed.hpp"
#include "status_project.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// One server per feed kind for the whole program, on its own io_context threads.
template <class Feed>
struct ServerUnderTest {
    asio::io_context ioc;
    std::vector<std::thread> threads;
    std::shared_ptr<Feed> feed;
    std::uint16_t port = 0;

    ServerUnderTest() {
        if constexpr (std::is_same_v<Feed, halyard::SnapshotBroadcast>)
            feed = std::make_shared<Feed>(halyard::idle_snapshot_text());
        else
            feed = std::make_shared<Feed>();
        halyard::ServeOptions o;
        o.port = 0;
        o.project_root = halyard::bench::status_project();
        o.desktop = std::make_shared<halyard::HeadlessDesktop>();
        o.captions = feed;
        // A runtime for the status requests, with the built-in configuration.
        o.create_runtime = [](const std::filesystem::path& root, asio::any_io_executor ex)
            -> halyard::Result<std::shared_ptr<halyard::SessionRuntime>> {
            halyard::AppConfig config;
            config.logs.enabled = false;
            return halyard::SessionRuntime::with_config(root, config, ex);
        };
        std::promise<std::uint16_t> bound;
        o.on_listening = [&](std::uint16_t p) { bound.set_value(p); };
        asio::co_spawn(ioc, halyard::serve(std::move(o)), [](std::exception_ptr, halyard::Status) {});
        for (int i = 0; i < 4; ++i) threads.emplace_back([this] { ioc.run(); });
        port = bound.get_future().get();
    }
    ~ServerUnderTest() {
        ioc.stop();
        for (auto& t : threads) t.join();
    }

    // CPU time of the server's threads, in seconds.
    double cpu_seconds() {
        double total = 0;
        for (auto& t : threads) total += halyard::bench::thread_cpu_seconds(t.native_handle());
        return total;
    }
};

template <class Feed = halyard::SnapshotBroadcast>
ServerUnderTest<Feed>& server() {
    static ServerUnderTest<Feed> s;
    return s;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    return v[k];
}

template <class Feed>
void BM_CaptionFanout(benchmark::State& state) {
    auto& srv = server<Feed>();
    const auto n = static_cast<std::size_t>(state.range(0));
    halyard::bench::CaptionReaders readers(n, srv.port, 2);
    // A snapshot of a session a while in: some kilobytes of JSON.
    const std::string pad(3000, 'x');
    std::size_t published = 0;
    const double cpu_before = srv.cpu_seconds();
    for (auto _ : state) {
        srv.feed->publish("{\"t\":" + std::to_string(halyard::bench::steady_now_ns()) + ",\"pad\":\"" + pad + "\"}");
        ++published;
        readers.wait_for(published * n);
    }
    const double cpu = srv.cpu_seconds() - cpu_before;
    const auto delays = readers.delays_us();
    state.counters["delay_median_us"] = percentile(delays, 0.5);
    state.counters["delay_p99_us"] = percentile(delays, 0.99);
    state.counters["server_cpu_us_per_publish"] = published ? cpu / static_cast<double>(published) * 1e6 : 0;
}
BENCHMARK(BM_CaptionFanout<halyard::SnapshotBroadcast>)
    ->Arg(1)->Arg(10)->Arg(100)->Arg(500)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_StatusKeepAlive(benchmark::State& state) {
    static thread_local asio::io_context client;  // one per benchmark thread
    tcp::socket s(client);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server<>().port));
    beast::flat_buffer buffer;
    http::request<http::empty_body> req{http::verb::get, "/api/status", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(server<>().port));
    for (auto _ : state) {
        http::write(s, req);
        http::response<http::string_body> res;
        http::read(s, buffer, res);
        benchmark::DoNotOptimize(res.body().size());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusKeepAlive)->Threads(16)->UseRealTime();

// Server CPU per status request, one keep-alive client at a time; beside it the same for a
// path no route serves (the answer is a short 404), the HTTP layer's own share.
void BM_StatusCpuPerRequest(benchmark::State& state) {
    auto& srv = server<>();
    asio::io_context client;
    tcp::socket s(client);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port));
    beast::flat_buffer buffer;
    http::request<http::empty_body> req{http::verb::get, state.range(0) ? "/api/status" : "/api/no-such-route", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(srv.port));
    const double cpu_before = srv.cpu_seconds();
    for (auto _ : state) {
        http::write(s, req);
        http::response<http::string_body> res;
        http::read(s, buffer, res);
        benchmark::DoNotOptimize(res.body().size());
    }
    const double cpu = srv.cpu_seconds() - cpu_before;
    state.counters["server_cpu_us_per_request"] = cpu / static_cast<double>(state.iterations()) * 1e6;
}
BENCHMARK(BM_StatusCpuPerRequest)->Arg(1)->Arg(0)->ArgName("status")->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // 500 sockets need more descriptors than the usual default.
    halyard::bench::raise_descriptor_limit();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

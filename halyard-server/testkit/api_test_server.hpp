#pragma once
// Test support for the JSON interface: the real server on an ephemeral port over a
// session runtime of a fresh project folder, and a blocking HTTP client for the test
// body. The runtime's local files go to the project folder (HALYARD_CONFIG_DIR is unset
// for the test and restored afterwards).

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "api/desktop_integration.hpp"
#include "app/serve.hpp"
#include "async/async_runtime.hpp"
#include "base/json_util.hpp"
#include "config/config.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "socket/caption_feed.hpp"
#include "testkit/test_util.hpp"

namespace halyard::testing {

struct ApiReply {
    int status = 0;
    std::string body;
    std::string content_type;
    Json json() const { return Json::parse(body); }
    std::string detail() const { return json().value("detail", std::string()); }
};

// Where the runtime writes translation logs: as `config.logs` says, or, switched on, into
// the project folder's `logs_dir()`.
enum class TranslationLogs { as_configured, in_project };

class ApiServer {
public:
    // A project with an empty default.toml; `config` is the runtime's live configuration.
    explicit ApiServer(AppConfig config = test_config(), TranslationLogs logs = TranslationLogs::as_configured) {
        for (const char* n : {"HALYARD_CONFIG_DIR", "DEEPL_AUTH_KEY", "OPENAI_API_KEY", "HALYARD_RELAY_TOKEN"})
            env.unset(n);
        root = fresh_temp_dir("halyard-api");
        write_all(root / "vireo" / "config" / "default.toml", "");
        if (logs == TranslationLogs::in_project) {
            config.logs.enabled = true;
            config.logs.directory = logs_dir().string();
        }
        runtime = SessionRuntime::with_config(root, std::move(config), async.executor());
        ServeOptions options;
        options.host = "127.0.0.1";
        options.port = 0;
        options.project_root = root;
        options.desktop = std::make_shared<HeadlessDesktop>();
        options.blocking_pool = &async.blocking_pool();
        options.create_runtime = [rt = runtime](const std::filesystem::path&, boost::asio::any_io_executor)
            -> Result<std::shared_ptr<SessionRuntime>> { return rt; };
        auto listening = std::make_shared<std::promise<std::uint16_t>>();
        auto once = std::make_shared<std::once_flag>();
        options.on_listening = [listening, once](std::uint16_t p) {
            std::call_once(*once, [&] { listening->set_value(p); });
        };
        auto [stop_sender, stop_receiver] = oneshot();
        stop_serving = std::move(stop_sender);
        options.stop = std::move(stop_receiver);
        served = async.spawn(serve(std::move(options)));
        auto ready = listening->get_future();
        // The limit only bounds a broken start.
        if (ready.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            throw std::runtime_error("the test server did not start");
        port = ready.get();
    }
    ~ApiServer() {
        // The server closes its connections, caption sockets included, and every
        // connection's task ends here, while the context still runs: a task that the
        // context's end leaves parked in one of our wait lists is never destroyed. The
        // limit only bounds a broken stop.
        stop_serving.send();
        async.block_on(served.wait_for(std::chrono::seconds(60)));
        async.block_on(runtime->stop());
        // A stop leaves the level monitor running, and its capture would go on delivering
        // into the queue of a task that the runtime's end leaves parked for ever, waking it
        // on an executor that is gone.
        async.block_on(runtime->stop_level_monitor());
        async.shutdown();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    // Translation logs stay inside the project folder.
    static AppConfig test_config() {
        AppConfig config;
        config.logs.enabled = false;
        return config;
    }

    std::string url(std::string_view target) const { return fmt::format("http://127.0.0.1:{}{}", port, target); }

    ApiReply send(HttpRequest request) {
        request.url = url(request.url);
        auto sent = async.block_on(http->send(std::move(request)));
        if (!sent) throw std::runtime_error("request failed: " + sent.error().full());
        ApiReply reply{sent->status, sent->body, sent->header("Content-Type").value_or("")};
        return reply;
    }
    ApiReply get(std::string target) { return send(HttpRequest::get(std::move(target))); }
    ApiReply head(std::string target) {
        HttpRequest r = HttpRequest::get(std::move(target));
        r.method = "HEAD";
        return send(std::move(r));
    }
    ApiReply post(std::string target, std::string json_body = "{}") {
        return send(HttpRequest::post_json(std::move(target), std::move(json_body)));
    }
    ApiReply post_json(std::string target, const Json& body) { return post(std::move(target), dump_json(body)); }

    std::filesystem::path logs_dir() const { return root / "logs"; }

    // The live configuration and caption state, read through the runtime.
    AppConfig config() { return async.block_on(runtime->current_config()); }
    CaptionSnapshot snapshot() { return async.block_on(runtime->caption_snapshot()); }

    SavedEnv env{{}};
    std::filesystem::path root;
    AsyncRuntime async{2, 2};
    std::shared_ptr<SessionRuntime> runtime;
    std::shared_ptr<HttpClient> http = HttpClient::create({.timeout = std::chrono::seconds(30)});
    std::uint16_t port = 0;
    StopSender stop_serving;
    TaskHandle served;
};

}  // namespace halyard::testing

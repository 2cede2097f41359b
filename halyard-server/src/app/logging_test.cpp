#include "app/logging.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <span>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/serve.hpp"
#include "async/async_runtime.hpp"
#include "base/json_util.hpp"
#include "base/log.hpp"
#include "config/glossary.hpp"
#include "net/tls_trust.hpp"
#include "runtime/runtime.hpp"
#include "runtime/whisper_tasks.hpp"
#include "testkit/audio_fake_backend.hpp"
#include "testkit/fake_peer.hpp"
#include "testkit/test_util.hpp"

namespace halyard {
namespace {

using spdlog::level::level_enum;
namespace lv = spdlog::level;

TEST(LogFilterParsing, ValidAndInvalidExpressions) {
    const struct {
        std::string_view text;
        bool valid;
    } cases[] = {
        {"info", true},
        {"halyard_server=debug", true},
        {"halyard_core::runtime=trace,halyard_server=warn", true},
        {" debug , halyard_desktop=ERROR ", true},
        {"halyard_core", true},
        {"halyard_server=off", true},
        {"", false},
        {",", false},
        {"halyard_server=loud", false},
        {"=info", false},
        {"halyard server=info", false},
        {"halyard_server[span]=info", false},
        {"info,??", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(LogFilter::parse(c.text).has_value(), c.valid);
    }
}

TEST(LogFilterParsing, MostSpecificTargetWins) {
    const auto f = LogFilter::parse("warn,halyard_core=info,halyard_core::audio=debug,halyard_desktop=off");
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->level_for("halyard_core::audio"), lv::debug);
    EXPECT_EQ(f->level_for("halyard_core::runtime"), lv::info);
    EXPECT_EQ(f->level_for("halyard_desktop"), lv::off);
    EXPECT_EQ(f->level_for("hyper"), lv::warn);
    EXPECT_EQ(f->lowest_level(), lv::debug);
    // A bare target enables every level for it.
    EXPECT_EQ(LogFilter::parse("halyard_core")->level_for("halyard_core::audio"), lv::trace);
    EXPECT_EQ(LogFilter::parse("halyard_core")->level_for("halyard_server"), lv::off);
}

TEST(LogFilterParsing, DefaultEnablesTheServerAndItsRequestLogging) {
    const LogFilter f = LogFilter::default_filter();
    EXPECT_EQ(f.level_for("halyard_server"), lv::info);
    EXPECT_EQ(f.level_for(log_targets::http), lv::info);
    EXPECT_EQ(f.level_for("halyard_core::runtime"), lv::off);
    EXPECT_EQ(f.level_for("halyard_desktop"), lv::off);
}

TEST(LogFilterParsing, EnvironmentVariable) {
    ::setenv(log_filter_variable, "halyard_desktop=debug", 1);
    EXPECT_EQ(log_filter_from_env().level_for("halyard_desktop"), lv::debug);
    ::setenv(log_filter_variable, "no such=filter", 1);
    EXPECT_EQ(log_filter_from_env().level_for("halyard_desktop"), lv::off);
    EXPECT_EQ(log_filter_from_env().level_for("halyard_server"), lv::info);
    ::setenv(log_filter_variable, "\xff", 1);
    EXPECT_EQ(log_filter_from_env().level_for("halyard_server"), lv::info);
    ::unsetenv(log_filter_variable);
    EXPECT_EQ(log_filter_from_env().level_for("halyard_server"), lv::info);
}

TEST(LogOutput, DefaultFilterAppliesToEveryLogger) {
    static std::ostringstream out;
    install_logging(LogFilter::default_filter(), std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    log_target("halyard_server")->info("Lumora Live local server listening address={}", "127.0.0.1:8876");
    log_target("halyard_server")->debug("debug of the server");
    log_target("halyard_core::runtime")->info("info of the runtime");
    log_target(log_targets::http)->error("response failed");
    // A logger made the library's way, as a clone of the default one.
    auto clone = spdlog::default_logger()->clone("halyard_core::audio");
    clone->warn("audio warning");
    const std::string text = out.str();
    EXPECT_NE(text.find("info halyard_server: Lumora Live local server listening address=127.0.0.1:8876"),
              std::string::npos);
    EXPECT_NE(text.find("error halyard_server::http: response failed"), std::string::npos);
    EXPECT_EQ(text.find("debug of the server"), std::string::npos);
    EXPECT_EQ(text.find("info of the runtime"), std::string::npos);
    EXPECT_EQ(text.find("audio warning"), std::string::npos);
    // The time comes first, in UTC.
    EXPECT_EQ(text.substr(0, 2), "20");
    EXPECT_NE(text.find("Z "), std::string::npos);
}

// As a client does before each connection.
void load_roots_into_a_new_context() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    load_trust_roots(ctx);
    SSL_CTX_free(ctx);
}

// Warnings of the core about a file or variable that is skipped: an operator running with
// the default filter sees each of them.
TEST(LogOutput, SkippedFilesAndVariablesAreToldByDefault) {
    static std::ostringstream out;
    install_logging(LogFilter::default_filter(), std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    const auto root = testing::fresh_temp_dir("halyard-log-warnings");
    testing::SavedEnv env({"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"});
    const struct {
        const char* name;
        std::function<void()> provoke;
        std::string line;
    } cases[] = {
        {"a glossary file over the bound",
         [&] {
             testing::write_all(root / "config" / "glossary.tsv", std::string(max_glossary_file_bytes + 1, '#'));
             EXPECT_EQ(load_local_glossary(root, GlossaryConfig{}, "").entry_count, 0u);
         },
         "warning halyard_server: glossary file is larger than 1048576 bytes and is shown without entries path=" +
             (root / "config" / "glossary.tsv").string()},
        {"SSL_CERT_DIR naming a missing folder",
         [&] {
             env.set("SSL_CERT_DIR", (root / "no-such-folder").string());
             load_roots_into_a_new_context();
         },
         "warning halyard_server: TLS roots: SSL_CERT_DIR names no readable certificate folder, skipped path=" +
             (root / "no-such-folder").string()},
        {"SSL_CERT_FILE naming a file without certificates",
         [&] {
             testing::write_all(root / "empty.pem", "");
             env.unset("SSL_CERT_DIR");
             env.set("SSL_CERT_FILE", (root / "empty.pem").string());
             load_roots_into_a_new_context();
         },
         "warning halyard_server: TLS roots: SSL_CERT_FILE names no readable certificate file, skipped path=" +
             (root / "empty.pem").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.provoke();
        EXPECT_NE(out.str().find(c.line), std::string::npos) << out.str();
    }
    std::filesystem::remove_all(root);
}

// Recognition slower than speech drops audio; the program's own log set-up, with no
// filter variable, writes the dropped seconds for the operator.
TEST(LogOutput, DroppedSpeechIsToldByDefault) {
    static std::ostringstream out;
    testing::SavedEnv env({log_filter_variable});
    env.unset(log_filter_variable);
    install_logging(log_filter_from_env(), std::make_shared<spdlog::sinks::ostream_sink_mt>(out));

    const auto root = testing::fresh_temp_dir("halyard-log-dropped");
    testkit::FakePeer whisper;
    whisper.on("GET", "/", testkit::PeerResponse::json(200, "{}"));
    auto held = testkit::PeerResponse::json(200, dump_json(Json{{"text", "raz"}}));
    held.hold = true;
    whisper.on("POST", "/inference", held);
    AppConfig config;
    config.logs.enabled = false;
    config.audio.preferred_device_name_contains.clear();
    config.whisper.server_port = whisper.port();
    config.whisper.max_segment_seconds = 0.2f;  // two chunks of speech close a segment
    config.deepl.target_language.clear();       // no translation: recognition alone
    config.deepl.target_languages.clear();
    auto fake = std::make_shared<testing::FakeAudioBackend>();
    fake->devices.push_back(testing::fake_device("Mic", {SupportedInputRange{1, 16000, 16000, SampleFormat::F32}}));
    const AudioBackendFactory backend = [fake] { return Result<std::shared_ptr<AudioBackend>>(fake); };

    AsyncRuntime async{2};
    auto runtime = SessionRuntime::with_config(root, config, async.executor());
    auto [stop_tx, stop_rx] = oneshot();
    TaskHandle task = async.spawn(
        run_whisper_microphone(runtime, std::nullopt, WhisperRoad::local_whisper, std::move(stop_rx), backend));
    ASSERT_TRUE(fake->wait_until_playing());
    const std::vector<float> speech(2 * 1600, 0.5f);
    ASSERT_TRUE(fake->deliver(std::span<const float>(speech)));
    const auto segment_posted = [&] {
        for (const auto& r : whisper.requests())
            if (r.method == "POST") return true;
        return false;
    };
    ASSERT_TRUE(testing::poll_until(segment_posted, std::chrono::seconds(60)));
    // While the recognition is held, 64 chunks fit the capture's queue and 6 are dropped.
    const std::vector<float> quiet(70 * 1600, 0.0f);
    ASSERT_TRUE(fake->deliver(std::span<const float>(quiet)));
    whisper.release_held();
    // The operator's error follows the log line once the task reads on.
    const std::string told = "audio input is arriving faster than it is transcribed: some speech was dropped";
    EXPECT_TRUE(testing::poll_until(
        [&] {
            const auto errors = async.block_on(runtime->caption_snapshot()).errors;
            return std::find(errors.begin(), errors.end(), told) != errors.end();
        },
        std::chrono::seconds(60)));
    stop_tx.send();
    async.block_on(task.join());
    async.block_on(runtime->stop());
    runtime.reset();
    std::filesystem::remove_all(root);
    const std::string text = out.str();
    EXPECT_NE(text.find("warning halyard_server: audio input dropped while transcribing seconds=0.6 "
                        "session_seconds=0.6"),
              std::string::npos)
        << text;
}

TEST(LogOutput, ServerTaskReportsTheStopWithTheSystemMessageOnly) {
    static std::ostringstream out;
    install_logging(*LogFilter::parse("halyard_desktop=error"), std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    ServeOptions options;
    options.port = taken.local_endpoint().port();
    options.project_root = std::filesystem::temp_directory_path();
    boost::asio::co_spawn(ioc, run_server_task(std::move(options), ServerProgram::desktop), boost::asio::detached);
    ioc.run();  // serve fails at once: nothing keeps the context busy
    const std::string text = out.str();
    EXPECT_NE(text.find("error halyard_desktop: embedded server stopped error=Address already in use"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("listening"), std::string::npos);
}

TEST(LogOutput, TakenPortIsToldInPlainWordsByDefault) {
    static std::ostringstream out;
    install_logging(LogFilter::default_filter(), std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    ServeOptions options;
    options.port = taken.local_endpoint().port();
    options.project_root = std::filesystem::temp_directory_path();
    std::vector<std::string> told;
    boost::asio::co_spawn(
        ioc,
        run_server_task(std::move(options), ServerProgram::desktop,
                        [&](const StartFailure& f) { told.push_back(f.summary); }),
        boost::asio::detached);
    ioc.run();
    const std::string expected =
        fmt::format("port {} is already in use: is the program already running?", taken.local_endpoint().port());
    ASSERT_EQ(told, std::vector<std::string>{expected});
    const std::string text = out.str();
    EXPECT_NE(text.find("error halyard_server: Lumora Live local server is not running: " + expected), std::string::npos)
        << text;
}

TEST(ServerFailureText, NamesTheTakenPortOrTheCause) {
    EXPECT_EQ(server_failure_text(8876, Error(std::system_category().message(EADDRINUSE))),
              "port 8876 is already in use: is the program already running?");
    // Only the outermost message, as everywhere an error is shown.
    EXPECT_EQ(server_failure_text(8876, Error("Address already in use").context("cannot listen")),
              "the local server stopped: cannot listen");
    EXPECT_EQ(server_failure_text(80, Error("Permission denied")), "the local server stopped: Permission denied");
}

}  // namespace
}  // namespace halyard

// The overlay view over real sockets: a server on a runtime whose translation log goes
// to a temporary folder, a scripted backlog that triggers condensation, and fake
// language-model and managed-service peers.

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "api/desktop_integration.hpp"
#include "base/log.hpp"
#include "http/server.hpp"
#include "runtime/runtime.hpp"
#include "socket/caption_feed.hpp"
#include "testkit/fake_peer.hpp"
#include "testkit/test_util.hpp"

namespace halyard {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using testkit::FakePeer;
using testkit::PeerResponse;
using Clock = std::chrono::steady_clock;

// Numbered words with both ends included: words(4, 6) gives "w4 w5 w6", and a start past the end
// gives an empty string. The numbers let a test see which part of a text was shown or sent.
std::string words(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += (out.empty() ? "w" : " w") + std::to_string(i);
    return out;
}

const std::string condensed_summary = "Short condensed summary.";

// The model's answer is JSON inside a JSON string, hence the escaped quotes: `output_text` decodes
// to an object with `condensed_text`. The summary is pasted in unescaped, so it must hold no quote
// or backslash.
PeerResponse condensed_reply() {
    return PeerResponse::json(200, R"({"output_text":"{\"condensed_text\":\")" + condensed_summary + R"(\"}"})");
}

// Log lines of the server, kept for the test. The sink owns what it keeps: the log output
// stays installed after the capture is gone, while the server's threads may still log.
struct LogCapture {
    // Holds the latest 4096 lines; older ones are overwritten.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
    LogCapture() {
        // The level is info whatever name is asked for, which lets the condense warning through.
        install_log_output({sink}, [](std::string_view) { return spdlog::level::info; });
    }
    std::string text() {
        std::string all;
        for (const auto& line : sink->last_formatted()) all += line;
        return all;
    }
};

// The server, the runtime and the coroutines started by run() share `ioc`, which three threads
// drive, while the test body stays on its own thread and blocks for results. Each test calls
// start() first, since open(), say() and finished_log() need the port, the runtime and the running
// threads.
class OverlaySocketTest : public ::testing::Test {
protected:
    void start(std::function<void(AppConfig&)> adjust = {}) {
        root = testing::fresh_temp_dir("halyard-overlay");
        AppConfig config;
        config.logs.enabled = true;
        config.logs.directory = (root / "logs").string();
        config.deepl.target_language = "en";
        config.deepl.target_languages = {"en"};
        // Short pages of three words, one second each, sent up to ten times a second.
        config.captions.max_words_per_caption = 3;
        config.captions.min_words_per_caption = 1;
        config.captions.per_word_display_ms = 350;
        config.captions.min_final_display_ms = 500;
        config.captions.max_final_display_ms = 1000;
        config.captions.overlay_refresh_hz = 10.0;
        config.condense.enabled = true;
        config.condense.trigger_lag_seconds = 2.0;
        config.condense.target_lag_seconds = 1.0;
        config.condense.cooldown_seconds = 60.0;
        config.condense.min_input_words = 8;
        config.condense.timeout_seconds = 5.0;
        config.openai.api_base_url = llm.url("/v1");
        config.openai.auth_key = "sk-test";
        // Runs after all defaults and before the runtime is built from the settings, so a test can
        // override any of them.
        if (adjust) adjust(config);
        runtime = SessionRuntime::with_config(root, config, ioc.get_executor());
        ServeOptions options;
        // Port 0 lets the system pick a free port; the real number arrives through `on_listening`.
        options.port = 0;
        options.project_root = root;
        options.desktop = std::make_shared<HeadlessDesktop>();
        options.captions = make_runtime_caption_feed(runtime);
        // The server gets the test's own runtime instead of making one, so captions published by
        // say() reach the pages it serves.
        options.create_runtime = [rt = runtime](const fs::path&, asio::any_io_executor)
            -> Result<std::shared_ptr<SessionRuntime>> { return rt; };
        // The callback holds a reference to this local, so start() must not return before it has
        // been called; the get() on its future sees to that.
        std::promise<std::uint16_t> bound;
        options.on_listening = [&](std::uint16_t p) { bound.set_value(p); };
        asio::co_spawn(ioc, serve(std::move(options)), [](std::exception_ptr, Status) {});
        // Started only after the server is spawned: an io_context without work returns from run()
        // at once, and the threads would end.
        for (int i = 0; i < 3; ++i) threads.emplace_back([this] { ioc.run(); });
        port = bound.get_future().get();
        // Has to come after the threads start, because run() blocks until one of them has finished
        // the coroutine.
        ASSERT_TRUE(run(runtime->start_translation_log("demo")).has_value());
    }
    // Also called by hand between the cases of one test, so it must cope with a fixture that was
    // never started: no threads to join and an empty `root`.
    void TearDown() override {
        // A condense call owns its own HTTP client, whose transfer thread posts the answer
        // to `ioc`: let every call end (its client closes the connection) before `ioc` goes.
        llm.wait_for_open_connections(0, std::chrono::seconds(5));
        managed.wait_for_open_connections(0, std::chrono::seconds(5));
        // The server would keep run() busy for good, so the context is stopped before the threads
        // are joined.
        ioc.stop();
        for (auto& t : threads) t.join();
        // With an error code, a folder that cannot be removed does not throw out of the clean-up.
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }

    template <class T>
    T run(asio::awaitable<T> aw) {
        // The handler fills this local by reference, which is sound because get() waits for it. An
        // exception from the coroutine is thrown again here, on the test's thread. Call it from
        // the test's thread only: on a thread of `ioc` it would block one of those meant to do the
        // work.
        std::promise<T> p;
        asio::co_spawn(ioc, std::move(aw), [&](std::exception_ptr e, T v) {
            if (e) p.set_exception(e);
            else p.set_value(std::move(v));
        });
        return p.get_future().get();
    }
    void run(asio::awaitable<void> aw) {
        std::promise<void> p;
        // Unlike the overload with a value, this drops an exception and only reports that the
        // coroutine ended.
        asio::co_spawn(ioc, std::move(aw), [&](std::exception_ptr) { p.set_value(); });
        p.get_future().get();
    }

    // One final caption of `n` words, published.
    void say(int from, int to) {
        // The added full stop belongs to the last word, so after say(1, 12) the last page reads
        // "w10 w11 w12.".
        auto f = [text = words(from, to) + "."](CaptionState& c) {
            return c.apply_text("zrodlo", text, true, c.source_language(), c.target_language());
        };
        run(runtime->update_captions(std::move(f)));
    }

    // A browser page's side of the socket. Its io_context runs only inside wait_for(), on the
    // test's thread, so frames that arrive between two waits stay unread until the next one. `ioc`
    // is declared before `ws`, which is built on it and must be destroyed first.
    struct Page {
        asio::io_context ioc;
        websocket::stream<beast::tcp_stream> ws{ioc};
        std::vector<std::string> shown;  // display texts in arrival order

        // Reads frames until one shows `text`; false when none does before the deadline.
        bool wait_for(const std::string& text, std::chrono::milliseconds within = std::chrono::seconds(10),
                      std::size_t at_most = SIZE_MAX) {
            // One deadline for the whole wait, not for each frame, so a steady stream of other
            // frames cannot prolong it.
            const auto deadline = Clock::now() + within;
            for (std::size_t read = 0; read < at_most && Clock::now() < deadline; ++read) {
                beast::flat_buffer buffer;
                std::optional<beast::error_code> done;
                ws.async_read(buffer, [&](beast::error_code ec, std::size_t) { done = ec; });
                // The previous run left the context stopped once it had no more work; without a
                // restart the next run_until() would return at once with nothing read.
                ioc.restart();
                ioc.run_until(deadline);
                // Still empty when the deadline came first; holds an error when the socket closed
                // or failed.
                if (!done || *done) return false;
                const Json frame = Json::parse(beast::buffers_to_string(buffer.data()));
                // Recorded before the comparison, so the matching text is in `shown` too. Frames
                // read are used up, so consecutive wait_for() calls also check the order in which
                // texts arrive.
                shown.push_back(frame["display_text"].get<std::string>());
                if (shown.back() == text) return true;
            }
            return false;
        }
        bool wait_for_any() {
            const std::size_t before = shown.size();
            // Reads one frame at most and looks for a text no caption here contains. The answer is
            // ignored: a longer `shown` is what tells that a frame came.
            wait_for("\x01", std::chrono::seconds(10), 1);
            return shown.size() > before;
        }
        // Looks only at frames already read; it does not wait for new ones.
        bool saw(const std::string& text) const { return std::find(shown.begin(), shown.end(), text) != shown.end(); }
    };

    std::unique_ptr<Page> open(const std::string& query = "view=overlay") {
        // On the heap because an io_context can be neither copied nor moved, and the stream refers
        // to it.
        auto page = std::make_unique<Page>();
        beast::get_lowest_layer(page->ws).connect({asio::ip::make_address("127.0.0.1"), port});
        page->ws.handshake("127.0.0.1:" + std::to_string(port), "/ws/captions?" + query);
        return page;
    }

    // The translation log of the session, written.
    Json finished_log() {
        // The log is closed with the captions as they stand now, so call this after everything the
        // test wants recorded has been shown.
        const CaptionSnapshot last = run(runtime->caption_snapshot());
        EXPECT_TRUE(runtime->finish_translation_log(last).has_value());
        // Returns at the first entry, so the failure below is reached only when the folder is
        // empty.
        for (const auto& entry : fs::directory_iterator(root / "logs")) return Json::parse(testing::read_all(entry.path()));
        ADD_FAILURE() << "no log file";
        return Json();
    }

    // Both the text and the flag must match, so a condensed page recorded as an ordinary one is
    // not found.
    static bool has_caption(const Json& log, const std::string& text, bool condensed) {
        for (const auto& d : log["displayed_captions"])
            if (d["text"] == text && d["llm_condensed"] == condensed) return true;
        return false;
    }

    FakePeer llm;
    FakePeer managed;
    fs::path root;
    asio::io_context ioc;
    std::vector<std::thread> threads;
    // Declared after `ioc`, so this reference goes before the context whose executor the runtime
    // was given.
    std::shared_ptr<SessionRuntime> runtime;
    std::uint16_t port = 0;
};

TEST_F(OverlaySocketTest, BacklogIsCondensedShownAndLogged) {
    llm.on("POST", "/v1/responses", condensed_reply());
    start();
    auto page = open();
    ASSERT_TRUE(page->wait_for(""));  // the first frame at once, idle
    // With three words to a page this is ten pages, far more than the two-second trigger lag at
    // about a second each.
    say(1, 30);
    ASSERT_TRUE(page->wait_for("w1 w2 w3"));
    ASSERT_TRUE(page->wait_for(condensed_summary)) << ::testing::PrintToString(page->shown);
    EXPECT_FALSE(page->saw("w4 w5 w6"));  // the backlog behind the first page was replaced
    // The condensed page runs out by itself; its caption was recorded when it was sent.
    ASSERT_TRUE(page->wait_for(""));

    // Guards the `front()` below and shows that one backlog led to a single call.
    ASSERT_EQ(llm.request_count(), 1u);
    const Json body = Json::parse(llm.requests().front().body);
    const std::string user = body["input"][1]["content"];
    EXPECT_NE(user.find("Language: en\n"), std::string::npos);
    // The request starts at w4: the page already on display, w1 to w3, is not part of what gets
    // condensed.
    EXPECT_NE(user.find("Text to condense:\n" + words(4, 30) + "."), std::string::npos) << user;

    const Json log = finished_log();
    EXPECT_TRUE(has_caption(log, "w1 w2 w3", false)) << log.dump();
    EXPECT_TRUE(has_caption(log, condensed_summary, true)) << log.dump();
    ASSERT_EQ(log["llm_condensations"].size(), 1u);
    EXPECT_EQ(log["llm_condensations"][0]["condensed_text"], condensed_summary);
    // The log keeps the text that was sent, which is the same w4 to w30 checked in the request
    // above.
    EXPECT_EQ(log["llm_condensations"][0]["original_text"], words(4, 30) + ".");
}

// Whatever goes wrong with the call, paging must go on with the original words. Each case gets a
// fresh server, peer and log capture, so neither requests nor warnings carry over from the case
// before.
TEST_F(OverlaySocketTest, FailingServiceKeepsTheBacklogAndWarns) {
    struct Case {
        const char* name;
        PeerResponse reply;
        const char* error;
    };
    PeerResponse hang;
    hang.hold = true;
    PeerResponse html;
    html.body = "<html>maintenance</html>";
    const Case cases[] = {
        {"hangs past the time-out", hang, "OpenAI condense timed out after 0.3s"},
        {"answers 500", PeerResponse::json(500, "{}"), "OpenAI condense request failed"},
        {"answers HTML", html, "parsing OpenAI condense response"},
        {"answers JSON without the key", PeerResponse::json(200, R"({"output_text":"{\"summary\":\"x\"}"})"),
         "OpenAI condensed output missed condensed_text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ends the previous case's server; on the first pass there is none yet, and it only stops
        // the idle context.
        TearDown();
        // The joined thread objects must go, since the next TearDown() would join them again, and
        // joining a finished std::thread object twice throws.
        threads.clear();
        // TearDown() left the context stopped; without this the new threads would return at once
        // and start() would wait forever for its port.
        ioc.restart();
        FakePeer peer;
        peer.on("POST", "/v1/responses", c.reply);
        LogCapture logs;
        start([&](AppConfig& config) {
            config.openai.api_base_url = peer.url("/v1");
            // Inside the accepted range of 0.2 to 10 seconds, so it is used unchanged and the
            // message reads "0.3s".
            config.condense.timeout_seconds = 0.3;
        });
        auto page = open();
        ASSERT_TRUE(page->wait_for(""));
        // Twelve words leave nine behind the first page, one more than `min_input_words` asks for.
        say(1, 12);
        // Every page of the backlog is still shown, in order.
        ASSERT_TRUE(page->wait_for("w1 w2 w3"));
        ASSERT_TRUE(page->wait_for("w4 w5 w6"));
        ASSERT_TRUE(page->wait_for("w7 w8 w9"));
        ASSERT_TRUE(page->wait_for("w10 w11 w12."));
        EXPECT_EQ(peer.request_count(), 1u);
        // Only the start of the error is compared; the logged chain may go on with its causes.
        EXPECT_NE(logs.text().find(std::string("caption backlog condense failed error=") + c.error), std::string::npos)
            << logs.text();
        peer.release_held();
    }
}

TEST_F(OverlaySocketTest, TwoOverlaysPageAndCondenseEachOnTheirOwn) {
    llm.on("POST", "/v1/responses", condensed_reply());
    start();
    auto first = open();
    // "%20en%20" decodes to " en ", a language that is not blank and so is sent on in place of the
    // configured one.
    auto second = open("view=overlay&lang=%20en%20");
    ASSERT_TRUE(first->wait_for(""));
    ASSERT_TRUE(second->wait_for(""));
    say(1, 30);
    ASSERT_TRUE(first->wait_for(condensed_summary));
    ASSERT_TRUE(second->wait_for(condensed_summary));
    ASSERT_EQ(llm.request_count(), 2u);  // one condensation per connection
    // The language goes out as the page gave it, spaces and all.
    std::vector<std::string> languages;
    for (const auto& r : llm.requests()) {
        const std::string user = Json::parse(r.body)["input"][1]["content"];
        // Keeps the first line of the prompt, the one that names the language.
        languages.push_back(user.substr(0, user.find('\n')));
    }
    // Either connection may ask first, so the order is made fixed. A space sorts before "e", which
    // puts the padded language first.
    std::sort(languages.begin(), languages.end());
    EXPECT_EQ(languages, (std::vector<std::string>{"Language:  en ", "Language: en"}));
}

TEST_F(OverlaySocketTest, ManagedSessionWinsOverTheLanguageModelKey) {
    managed.on("POST", "/session/condense", PeerResponse::json(200, R"({"condensed_text":"w4 w30."})"));
    start([](AppConfig& config) { config.condense.enabled = true; });
    StartRequest request;
    request.mode = "demo";
    // No voice address is given, so the base comes from the license address, here with a trailing
    // "/" that has to be dropped.
    request.managed_session = ManagedSessionInfo{"sess-7", " tok ", std::nullopt, managed.base_url() + "/"};
    ASSERT_TRUE(run(runtime->start(request)).has_value());
    auto page = open();
    // Any first frame will do here; its text is not part of this test.
    ASSERT_TRUE(page->wait_for_any());
    say(1, 30);
    // Waits for the request itself, because the server sends it from a task of its own some time
    // after say() returns.
    ASSERT_TRUE(managed.wait_for_requests(1));
    const auto sent = managed.requests().front();
    EXPECT_EQ(sent.header("authorization"), "Bearer tok");
    EXPECT_EQ(Json::parse(sent.body)["session_id"], "sess-7");
    // The default settings still hold a language-model key, so zero calls show that the stored
    // session took precedence.
    EXPECT_EQ(llm.request_count(), 0u);
    run(runtime->stop());
}

TEST_F(OverlaySocketTest, NoProviderNeverCondenses) {
    // A key of spaces counts as no key, and no managed session is stored, so a condensation is
    // never started.
    start([](AppConfig& config) { config.openai.auth_key = "  "; });
    auto page = open();
    ASSERT_TRUE(page->wait_for(""));
    say(1, 12);
    // The count below is read only after the last page has come, when the whole backlog has had
    // its chance to trigger a call.
    ASSERT_TRUE(page->wait_for("w10 w11 w12."));
    EXPECT_EQ(llm.request_count(), 0u);
}

}  // namespace
}  // namespace halyard

// The overlay view over real sockets: a server on a runtime whose translation log goes
// to the project folder, a scripted backlog that triggers condensation, and fake
// language-model and managed-service peers.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.hpp"
#include "testkit/api_test_server.hpp"
#include "testkit/caption_socket_client.hpp"
#include "testkit/fake_peer.hpp"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using testkit::FakePeer;
using testkit::PeerResponse;
using Clock = std::chrono::steady_clock;

std::string words(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += (out.empty() ? "w" : " w") + std::to_string(i);
    return out;
}

const std::string condensed_summary = "Short condensed summary.";

PeerResponse condensed_reply() {
    return PeerResponse::json(200, R"({"output_text":"{\"condensed_text\":\")" + condensed_summary + R"(\"}"})");
}

// Log lines of the server, kept for the test. The sink owns what it keeps: the log output
// stays installed after the capture is gone, while the server's threads may still log.
struct LogCapture {
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
    LogCapture() {
        install_log_output({sink}, [](std::string_view) { return spdlog::level::info; });
    }
    std::string text() {
        std::string all;
        for (const auto& line : sink->last_formatted()) all += line;
        return all;
    }
};

class OverlaySocketTest : public ::testing::Test {
protected:
    void start(std::function<void(AppConfig&)> adjust = {}) {
        AppConfig config;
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
        if (adjust) adjust(config);
        server = std::make_unique<testing::ApiServer>(config, testing::TranslationLogs::in_project);
        ASSERT_TRUE(run(server->runtime->start_translation_log("demo")).has_value());
    }
    void TearDown() override { server.reset(); }

    template <class T>
    T run(boost::asio::awaitable<T> aw) {
        return server->async.block_on(std::move(aw));
    }

    // One final caption of `n` words, published.
    void say(int from, int to) {
        auto f = [text = words(from, to) + "."](CaptionState& c) {
            return c.apply_text("zrodlo", text, Finality::final, c.source_language(), c.target_language());
        };
        run(server->runtime->update_captions(std::move(f)));
    }

    struct Page {
        Page(std::uint16_t port, const std::string& query) : socket(port, query) {}
        testkit::CaptionSocketClient socket;
        std::vector<std::string> shown;  // display texts in arrival order

        // Reads frames until one shows `text`; false when none does before the deadline.
        bool wait_for(const std::string& text, std::chrono::milliseconds within = std::chrono::seconds(10),
                      std::size_t at_most = SIZE_MAX) {
            const auto deadline = Clock::now() + within;
            for (std::size_t read = 0; read < at_most && Clock::now() < deadline; ++read) {
                const auto frame = socket.next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
                if (!frame) return false;
                shown.push_back((*frame)["display_text"].get<std::string>());
                if (shown.back() == text) return true;
            }
            return false;
        }
        bool wait_for_any() {
            const std::size_t before = shown.size();
            wait_for("\x01", std::chrono::seconds(10), 1);
            return shown.size() > before;
        }
        bool saw(const std::string& text) const { return std::find(shown.begin(), shown.end(), text) != shown.end(); }
    };

    std::unique_ptr<Page> open(const std::string& query = "view=overlay") {
        return std::make_unique<Page>(server->port, query);
    }

    // The translation log of the session, written.
    Json finished_log() {
        const CaptionSnapshot last = server->snapshot();
        EXPECT_TRUE(run(server->runtime->finish_translation_log(last)).has_value());
        for (const auto& entry : fs::directory_iterator(server->logs_dir()))
            return Json::parse(testing::read_all(entry.path()));
        ADD_FAILURE() << "no log file";
        return Json();
    }

    static bool has_caption(const Json& log, const std::string& text, bool condensed) {
        for (const auto& d : log["displayed_captions"])
            if (d["text"] == text && d["llm_condensed"] == condensed) return true;
        return false;
    }

    FakePeer llm;
    FakePeer managed;
    std::unique_ptr<testing::ApiServer> server;
};

TEST_F(OverlaySocketTest, BacklogIsCondensedShownAndLogged) {
    llm.on("POST", "/v1/responses", condensed_reply());
    start();
    auto page = open();
    ASSERT_TRUE(page->wait_for(""));  // the first frame at once, idle
    say(1, 30);
    ASSERT_TRUE(page->wait_for("w1 w2 w3"));
    ASSERT_TRUE(page->wait_for(condensed_summary)) << ::testing::PrintToString(page->shown);
    EXPECT_FALSE(page->saw("w4 w5 w6"));  // the backlog behind the first page was replaced
    // The condensed page runs out by itself; its caption was recorded when it was sent.
    ASSERT_TRUE(page->wait_for(""));

    ASSERT_EQ(llm.request_count(), 1u);
    const Json body = Json::parse(llm.requests().front().body);
    const std::string user = body["input"][1]["content"];
    EXPECT_NE(user.find("Language: en\n"), std::string::npos);
    EXPECT_NE(user.find("Text to condense:\n" + words(4, 30) + "."), std::string::npos) << user;

    const Json log = finished_log();
    EXPECT_TRUE(has_caption(log, "w1 w2 w3", false)) << log.dump();
    EXPECT_TRUE(has_caption(log, condensed_summary, true)) << log.dump();
    ASSERT_EQ(log["llm_condensations"].size(), 1u);
    EXPECT_EQ(log["llm_condensations"][0]["condensed_text"], condensed_summary);
    EXPECT_EQ(log["llm_condensations"][0]["original_text"], words(4, 30) + ".");
}

TEST_F(OverlaySocketTest, AViewEndsWithItsPageWhileNothingIsPublished) {
    start();
    const long before = server->runtime.use_count();
    auto page = open();
    ASSERT_TRUE(page->wait_for(""));  // idle: the view waits for snapshots alone
    EXPECT_GT(server->runtime.use_count(), before);  // the view holds the runtime
    page.reset();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (server->runtime.use_count() > before && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server->runtime.use_count(), before);
}

// A long session's frames are far larger than what a slow page takes in at once: each goes
// out in many parts, every part of the shared text and of the view's own members in its
// place, and arrives whole. The bulk of these frames (a second language's long text) lies
// past the view's own members, so that a frame's first send ends among them.
TEST_F(OverlaySocketTest, LargeFramesWrittenInPartsArriveWhole) {
    start([](AppConfig& c) {
        c.condense.enabled = false;
        c.deepl.target_languages = {"en", "de"};
    });
    run(server->runtime->update_captions([](CaptionState& c) {
        CaptionSnapshot s;
        for (int i = 0; i < 12; ++i)
            s = c.apply_text("zrodlo", words(i * 100'000, i * 100'000 + 30'000) + ".", Finality::final,
                             c.source_language(), "de");
        return s;
    }));
    testkit::CaptionSocketClient page(server->port, "view=overlay", 4096);
    const auto next_frame = [&page] {
        const auto frame = page.next(std::chrono::seconds(20));
        EXPECT_TRUE(frame && frame->is_object()) << "a frame that is not whole JSON, or none";
        return frame && frame->is_object() ? *frame : Json::object();
    };
    const auto german = [this] { return server->snapshot().translations.at("de").final_text; };
    const Json first = next_frame();
    EXPECT_EQ(first["translations"]["de"]["final_text"], german());
    EXPECT_GT(first.dump().size(), 5'000'000u);  // more than the kernel takes at once
    for (int k = 1; k <= 3; ++k) {
        say(k * 100, k * 100 + 2);
        const std::string shown = words(k * 100, k * 100 + 2) + ".";
        Json frame;
        do frame = next_frame();
        while (!frame.empty() && frame.value("display_text", "") != shown);
        ASSERT_FALSE(frame.empty()) << "step " << k;
        EXPECT_EQ(frame["final_target_en"], server->snapshot().final_target_en) << "step " << k;
        EXPECT_EQ(frame["final_target_segments"].size(), static_cast<std::size_t>(k)) << "step " << k;
        EXPECT_EQ(frame["translations"]["de"]["final_text"], german()) << "step " << k;
    }
}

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
        TearDown();
        FakePeer peer;
        peer.on("POST", "/v1/responses", c.reply);
        LogCapture logs;
        start([&](AppConfig& config) {
            config.openai.api_base_url = peer.url("/v1");
            config.condense.timeout_seconds = 0.3;
        });
        auto page = open();
        ASSERT_TRUE(page->wait_for(""));
        say(1, 12);
        // Every page of the backlog is still shown, in order.
        ASSERT_TRUE(page->wait_for("w1 w2 w3"));
        ASSERT_TRUE(page->wait_for("w4 w5 w6"));
        ASSERT_TRUE(page->wait_for("w7 w8 w9"));
        ASSERT_TRUE(page->wait_for("w10 w11 w12."));
        EXPECT_EQ(peer.request_count(), 1u);
        EXPECT_NE(logs.text().find(std::string("caption backlog condense failed error=") + c.error), std::string::npos)
            << logs.text();
        peer.release_held();
    }
}

TEST_F(OverlaySocketTest, TwoOverlaysPageAndCondenseEachOnTheirOwn) {
    llm.on("POST", "/v1/responses", condensed_reply());
    start();
    auto first = open();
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
        languages.push_back(user.substr(0, user.find('\n')));
    }
    std::sort(languages.begin(), languages.end());
    EXPECT_EQ(languages, (std::vector<std::string>{"Language:  en ", "Language: en"}));
}

TEST_F(OverlaySocketTest, ManagedSessionWinsOverTheLanguageModelKey) {
    managed.on("POST", "/session/condense", PeerResponse::json(200, R"({"condensed_text":"w4 w30."})"));
    start([](AppConfig& config) { config.condense.enabled = true; });
    StartRequest request;
    request.mode = "demo";
    request.managed_session = ManagedSessionInfo{"sess-7", " tok ", std::nullopt, managed.base_url() + "/"};
    ASSERT_TRUE(run(server->runtime->start(request)).has_value());
    auto page = open();
    ASSERT_TRUE(page->wait_for_any());
    say(1, 30);
    ASSERT_TRUE(managed.wait_for_requests(1));
    const auto sent = managed.requests().front();
    EXPECT_EQ(sent.header("authorization"), "Bearer tok");
    EXPECT_EQ(Json::parse(sent.body)["session_id"], "sess-7");
    EXPECT_EQ(llm.request_count(), 0u);
    run(server->runtime->stop());
}

TEST_F(OverlaySocketTest, AManagedReplyWithoutTheTextWarnsWithItsCause) {
    managed.on("POST", "/session/condense", PeerResponse::json(200, R"({"text":"w4 w30."})"));
    LogCapture logs;
    start();
    StartRequest request;
    request.mode = "demo";
    request.managed_session = ManagedSessionInfo{"sess-7", "tok", std::nullopt, managed.base_url()};
    ASSERT_TRUE(run(server->runtime->start(request)).has_value());
    auto page = open();
    ASSERT_TRUE(page->wait_for_any());
    say(1, 30);
    ASSERT_TRUE(managed.wait_for_requests(1));
    const std::string warning =
        "caption backlog condense failed error=error decoding response body: missing field `condensed_text`";
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (logs.text().find(warning) == std::string::npos && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(logs.text().find(warning), std::string::npos) << logs.text();
    run(server->runtime->stop());
}

// The server goes while a condensation waits for its answer: the call ends with the server,
// its connection closes, and an answer that comes later reaches nothing.
TEST_F(OverlaySocketTest, ACondensationStillWaitingWhenTheServerGoesEndsWithIt) {
    PeerResponse held = condensed_reply();
    held.hold = true;
    llm.on("POST", "/v1/responses", held);
    start();
    auto page = open();
    ASSERT_TRUE(page->wait_for(""));
    say(1, 30);
    ASSERT_TRUE(llm.wait_for_requests(1));
    server.reset();
    EXPECT_TRUE(llm.wait_for_open_connections(0));
    llm.release_held();
}

TEST_F(OverlaySocketTest, NoProviderNeverCondenses) {
    start([](AppConfig& config) { config.openai.auth_key = "  "; });
    auto page = open();
    ASSERT_TRUE(page->wait_for(""));
    say(1, 12);
    ASSERT_TRUE(page->wait_for("w10 w11 w12."));
    EXPECT_EQ(llm.request_count(), 0u);
}

}  // namespace
}  // namespace halyard

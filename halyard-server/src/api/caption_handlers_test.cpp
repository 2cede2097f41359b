// The caption routes over HTTP: snapshot, clear, test caption and display settings.

#include "api/caption_handlers.hpp"

#include <gtest/gtest.h>

#include "testkit/api_test_server.hpp"

namespace halyard {
namespace {

using testing::ApiServer;

// Pins how the two flags combine: `final` decides when it holds a value, otherwise `final_segment`
// does, and with neither sent the caption is final. The pair of texts goes to the final or the
// tentative fields as a whole, and the other two fields stay empty.
TEST(CaptionEndpoints, TestCaptionFinalRules) {
    struct Case {
        const char* body;
        bool final_pair;
    };
    const Case cases[] = {
        {R"({"source":"a","target":"b"})", true},
        {R"({"source":"a","target":"b","final":false,"final_segment":true})", false},
        {R"({"source":"a","target":"b","final":true,"final_segment":false})", true},
        {R"({"source":"a","target":"b","final_segment":false})", false},
        {R"({"source":"a","target":"b","final":null,"final_segment":false})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // A new server per case keeps the caption of the previous case out of the fields expected
        // to be empty.
        ApiServer server;
        const auto r = server.post("/api/captions/test", c.body);
        ASSERT_EQ(r.status, 200) << r.body;
        const Json s = r.json();
        EXPECT_EQ(s["final_source_pl"], c.final_pair ? "a" : "");
        EXPECT_EQ(s["tentative_source_pl"], c.final_pair ? "" : "a");
        EXPECT_EQ(s["final_target_en"], c.final_pair ? "b" : "");
        EXPECT_EQ(s["tentative_target_en"], c.final_pair ? "" : "b");
        // A test caption does not start a session: mode and operator status stay as they were on a
        // fresh server.
        EXPECT_EQ(s["mode"], "idle");
        EXPECT_EQ(s["operator_status"], "idle");
        // The answer is the state: later readers see the same caption.
        EXPECT_EQ(Json::parse(server.get("/api/captions/snapshot").body)["final_target_en"], s["final_target_en"]);
    }
}

// The request names no language, so the translation has to be filed under the configured target,
// here "de" instead of the default.
TEST(CaptionEndpoints, TestCaptionUsesTheConfiguredLanguagesAndIsPublished) {
    AppConfig config = ApiServer::test_config();
    config.deepl.target_language = "de";
    config.deepl.target_languages = {"de"};
    ApiServer server(config);
    // Subscribed before the request, so that the update it publishes is waiting in this receiver
    // afterwards.
    auto updates = server.runtime->subscribe_updates();
    const Json s = server.post("/api/captions/test", R"({"source":"Dzień dobry","target":"Guten Morgen"})").json();
    EXPECT_EQ(s["target_language"], "de");
    EXPECT_EQ(s["translations"]["de"]["final_text"], "Guten Morgen");
    // Taken without waiting: the change must already be published when the answer has arrived.
    const auto published = updates.try_recv();
    ASSERT_TRUE(published && published->is_item());
    // The `final_target_en` field carries the text of the configured target language, German here,
    // despite its suffix.
    EXPECT_EQ(published->value()->snapshot().final_target_en, "Guten Morgen");
}

// Builds a state with a running mode, an error and a final caption, then checks that clearing
// removes the caption texts and leaves the mode and the error list in place.
TEST(CaptionEndpoints, ClearDropsTextKeepsStatusesAndErrors) {
    ApiServer server;
    ASSERT_EQ(server.post("/api/control/start", R"({"mode":"demo"})").status, 200);
    // Puts an error straight into the caption state through the runtime, giving the clear request
    // something it must keep.
    server.async.block_on(server.runtime->update_captions([](CaptionState& c) { return c.push_error("boom"); }));
    ASSERT_EQ(server.post("/api/captions/test", R"({"source":"a","target":"b"})").status, 200);
    // Subscribed after the setup, because the snapshots from before the test caption have an empty
    // final text too and would satisfy the check below without a clear.
    auto updates = server.runtime->subscribe_updates();
    // Any body and content type are ignored.
    HttpRequest clear;
    clear.method = "POST";
    clear.url = "/api/captions/clear";
    clear.body = std::string("garbage");
    clear.header("Content-Type", "text/plain");
    const auto r = server.send(std::move(clear));
    ASSERT_EQ(r.status, 200) << r.body;
    const Json s = r.json();
    EXPECT_EQ(s["final_source_pl"], "");
    EXPECT_EQ(s["final_target_en"], "");
    EXPECT_EQ(s["mode"], "demo");
    EXPECT_EQ(s["errors"], Json::array({"boom"}));
    bool published_empty = false;
    // Drains what is queued and accepts one empty snapshot among the updates, so the test does not
    // depend on how many are published or in which order.
    while (auto u = updates.try_recv())
        if (u->is_item() && u->value()->snapshot().final_target_en.empty()) published_empty = true;
    EXPECT_TRUE(published_empty);
}

// Holds two translations of the same source and checks that `lang` picks one, while a blank or
// unknown language leaves the full snapshot's main text.
TEST(CaptionEndpoints, SnapshotForOneLanguage) {
    AppConfig config = ApiServer::test_config();
    config.deepl.target_language = "en-US";
    ApiServer server(config);
    ASSERT_EQ(server.post("/api/captions/test", R"({"source":"a","target":"hello"})").status, 200);
    // The test route files text under the configured target, so the German version is applied to
    // the state directly.
    server.async.block_on(server.runtime->update_captions(
        [](CaptionState& c) { return c.apply_text("a", "hallo", Finality::final, "pl", "de"); }));
    const Json full = Json::parse(server.get("/api/captions/snapshot").body);
    EXPECT_EQ(full["target_language"], "en-US");
    const Json de = Json::parse(server.get("/api/captions/snapshot?lang=de").body);
    EXPECT_EQ(de["target_language"], "de");
    // Narrowing to "de" moves the German text into the main target field, where the full snapshot
    // has "hello".
    EXPECT_EQ(de["final_target_en"], "hallo");
    // An empty value, an encoded space, a language without a translation and an unrelated
    // parameter all have to fall back to the full snapshot's text.
    for (const char* same : {"/api/captions/snapshot?lang=", "/api/captions/snapshot?lang=%20",
                             "/api/captions/snapshot?lang=it", "/api/captions/snapshot?other=de"}) {
        SCOPED_TRACE(same);
        EXPECT_EQ(Json::parse(server.get(same).body)["final_target_en"], full["final_target_en"]);
    }
    // HEAD answers with the status and content type of the GET but without its body.
    const auto head = server.head("/api/captions/snapshot?lang=de");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.content_type, "application/json");
}

// Each row sends one body and lists the complete result, so a field that was not sent is checked
// against its default as well. An empty object changes no value but still announces the current
// settings.
TEST(CaptionEndpoints, SettingsAreClampedAnnouncedAndPublished) {
    struct Case {
        const char* body;
        double hz;
        std::uint64_t delay, per_word, clear_after;
        const char* status;
    };
    // Defaults: 3.0 Hz, 450 ms, 400 ms/word, clear after 9000 ms.
    const Case cases[] = {
        {R"({"overlay_refresh_hz":100})", 30.0, 450, 400, 9000, "captions 30.0 Hz, delay 450 ms, read 400 ms/word"},
        {R"({"overlay_refresh_hz":0.1})", 0.5, 450, 400, 9000, "captions 0.5 Hz, delay 450 ms, read 400 ms/word"},
        {R"({"tentative_delay_ms":5000})", 3.0, 3000, 400, 9000, "captions 3.0 Hz, delay 3000 ms, read 400 ms/word"},
        {R"({"tentative_delay_ms":0})", 3.0, 0, 400, 9000, "captions 3.0 Hz, delay 0 ms, read 400 ms/word"},
        {R"({"per_word_display_ms":100})", 3.0, 450, 350, 9000, "captions 3.0 Hz, delay 450 ms, read 350 ms/word"},
        {R"({"per_word_display_ms":900})", 3.0, 450, 550, 9000, "captions 3.0 Hz, delay 450 ms, read 550 ms/word"},
        {R"({"clear_after_silence_ms":0})", 3.0, 450, 400, 1000, "captions 3.0 Hz, delay 450 ms, read 400 ms/word"},
        {R"({"clear_after_silence_ms":60000})", 3.0, 450, 400, 30000,
         "captions 3.0 Hz, delay 450 ms, read 400 ms/word"},
        {R"({"overlay_refresh_hz":4,"tentative_delay_ms":600,"per_word_display_ms":450})", 4.0, 600, 450, 9000,
         "captions 4.0 Hz, delay 600 ms, read 450 ms/word"},
        {"{}", 3.0, 450, 400, 9000, "captions 3.0 Hz, delay 450 ms, read 400 ms/word"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Settings persist in the server's memory, so a shared server would carry one row's values
        // into the next row's defaults.
        ApiServer server;
        auto updates = server.runtime->subscribe_updates();
        const auto r = server.post("/api/captions/settings", c.body);
        ASSERT_EQ(r.status, 200) << r.body;
        const Json captions = r.json()["config"]["captions"];
        EXPECT_EQ(captions["overlay_refresh_hz"].get<double>(), c.hz);
        EXPECT_EQ(captions["tentative_delay_ms"], c.delay);
        EXPECT_EQ(captions["per_word_display_ms"], c.per_word);
        EXPECT_EQ(captions["clear_after_silence_ms"], c.clear_after);
        EXPECT_EQ(r.json()["snapshot"]["operator_status"], c.status);
        // The settings message is meant for the operator status alone; the public status stays
        // untouched.
        EXPECT_EQ(r.json()["snapshot"]["public_status"], "idle");
        // The published snapshot carries the new settings.
        const auto published = updates.try_recv();
        ASSERT_TRUE(published && published->is_item());
        // Proves that the second step of the handler, which hands the settings to the caption
        // state, ran as well as the configuration change.
        EXPECT_EQ(published->value()->snapshot().clear_after_silence_ms, c.clear_after);
    }
}

// A negative number for an unsigned field, text for a number and a number for a flag are refused
// with 422, and neither the settings nor the operator status move.
TEST(CaptionEndpoints, SettingsRefusalsChangeNothing) {
    ApiServer server;
    for (const char* body : {R"({"tentative_delay_ms":-1})", R"({"per_word_display_ms":"fast"})",
                             R"({"display_tentative":1})"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(server.post("/api/captions/settings", body).status, 422);
    }
    const auto config = server.config();
    EXPECT_EQ(config.captions.tentative_delay_ms, 450u);
    EXPECT_TRUE(config.captions.display_tentative);
    EXPECT_EQ(server.snapshot().operator_status, "idle");
    // The same route accepts well-formed flags afterwards; these two have no range and are stored
    // as sent.
    const auto r = server.post("/api/captions/settings", R"({"display_tentative":false,"stable_tentative":false})");
    EXPECT_EQ(r.json()["config"]["captions"]["display_tentative"], false);
    EXPECT_EQ(r.json()["config"]["captions"]["stable_tentative"], false);
    // In memory only: the next start reads the configured values.
    auto reloaded = load_app_config(server.root);
    ASSERT_TRUE(reloaded);
    EXPECT_TRUE(reloaded->captions.display_tentative);
}

}  // namespace
}  // namespace halyard

// The language routes over HTTP: the options (DeepL voice list or the built-in tables)
// and the selection with its validation, normalisation and live settings.

#include "api/language_handlers.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "testkit/api_test_server.hpp"
#include "testkit/fake_peer.hpp"
#include "testkit/log_capture.hpp"

namespace halyard {
namespace {

using testing::ApiServer;
using testkit::FakePeer;
using testkit::PeerResponse;

std::vector<std::string> codes(const Json& options) {
    std::vector<std::string> out;
    for (const auto& o : options) out.push_back(o["code"]);
    return out;
}

// The fake peer is configured as the service although no call is expected, so a stray request
// would be counted instead of going unseen.
TEST(LanguageOptions, WithoutAKeyTheBuiltInTablesAnswerWithoutARequest) {
    FakePeer peer;
    // The second key holds only blanks and must behave like a missing one.
    for (const char* key : {"", " \t "}) {
        SCOPED_TRACE(key);
        AppConfig config = ApiServer::test_config();
        config.deepl.api_base_url = peer.base_url();
        config.deepl.auth_key = key;
        ApiServer server(config);
        testkit::LogCapture log{log_targets::server};
        const auto r = server.get("/api/languages/options");
        ASSERT_EQ(r.status, 200);
        const Json answer = r.json();
        std::vector<std::string> keys;
        // Comparing the whole key list also catches an extra member, which lookups by name would
        // miss.
        for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"source", "source_languages", "target_languages"}));
        EXPECT_EQ(answer["source"], "fallback");
        EXPECT_EQ(answer["source_languages"].size(), 38u);
        EXPECT_EQ(answer["target_languages"].size(), 42u);
        EXPECT_EQ(answer["source_languages"][0].dump(), dump_json(Json{{"code", SOURCE_LANGUAGES[0].code},
                                                                       {"label", SOURCE_LANGUAGES[0].name}}));
        EXPECT_EQ(log.count("DeepL language options fetch failed"), 0u);
    }
    // The peer outlives both rounds, so this one check covers both keys.
    EXPECT_EQ(peer.request_count(), 0u);
}

// Runs the options coroutine directly on a runtime of its own, without the HTTP route. The log
// capture lasts for a whole test, so its counts add up over several calls.
class LanguageOptionsFromService : public ::testing::Test {
protected:
    Json options(std::chrono::milliseconds timeout = voice_languages_timeout) { return options_from(peer, timeout); }
    // The parameter hides the fixture's peer, which lets a test use a new peer for each case.
    Json options_from(FakePeer& peer, std::chrono::milliseconds timeout = voice_languages_timeout) {
        DeepLConfig deepl;
        deepl.api_base_url = peer.base_url();
        deepl.auth_key = "secret-k3y";
        return rt.block_on(routes::language_options_answer(deepl, timeout));
    }
    FakePeer peer;
    AsyncRuntime rt{2};
    testkit::LogCapture log{log_targets::server};
};

// The three entries differ on purpose: de serves both sides, en-us is a target only and comes back
// as en-US, and x is dropped although both of its flags are true.
TEST_F(LanguageOptionsFromService, AGoodListGivesTheServiceOptionsInReplyOrder) {
    peer.on("GET", "/v3/languages", PeerResponse::json(200, R"([
        {"lang":"de","name":"Deutsch","usable_as_source":true,"usable_as_target":true},
        {"lang":"en-us","name":"English, US","usable_as_source":false,"usable_as_target":true},
        {"lang":"x","name":"Broken","usable_as_source":true,"usable_as_target":true}])"));
    const Json answer = options();
    EXPECT_EQ(answer["source"], "deepl-voice-api");
    EXPECT_EQ(dump_json(answer["source_languages"]), R"([{"code":"de","label":"Deutsch"}])");
    EXPECT_EQ(codes(answer["target_languages"]), (std::vector<std::string>{"de", "en-US"}));
    EXPECT_EQ(answer["target_languages"][1]["label"], "English, US");
    EXPECT_EQ(log.count("DeepL language options fetch failed"), 0u);
}

// Each kind of failure must cost one request, with no retry, and one warning, and still give the
// complete built-in lists.
TEST_F(LanguageOptionsFromService, FailuresFallBackWithOneWarning) {
    struct Case {
        const char* name;
        PeerResponse reply;
    };
    // The held reply has a valid body. Delivered in time, "[]" would fall back without a warning,
    // so the warning expected for this case shows that the timeout ended the wait.
    PeerResponse hang = PeerResponse::json(200, "[]");
    hang.hold = true;
    // The first body is well-formed JSON but lacks the name and the usable flags; the second has
    // all of those, and its null `features` is what must be refused.
    const Case cases[] = {
        {"bad JSON", PeerResponse::json(200, R"([{"lang":"de"}])")},
        {"null features",
         PeerResponse::json(
             200,
             R"([{"lang":"de","name":"German","usable_as_source":true,"usable_as_target":true,"features":null}])")},
        {"403", PeerResponse::json(403, R"({"message":"Forbidden"})")},
        {"503", PeerResponse::json(503, "")},
        {"hang", hang},
    };
    std::size_t warnings = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePeer failing;
        failing.on("GET", "/v3/languages", c.reply);
        // A short timeout keeps the hanging case from slowing the test; the other replies come at
        // once from the local peer.
        const Json answer = options_from(failing, std::chrono::milliseconds(400));
        // Released only after the answer is back, so the held reply cannot have contributed to it.
        failing.release_held();
        EXPECT_EQ(failing.request_count(), 1u);
        EXPECT_EQ(answer["source"], "fallback");
        EXPECT_EQ(answer["source_languages"].size(), 38u);
        EXPECT_EQ(answer["target_languages"].size(), 42u);
        // The capture spans all cases, so the total must grow by exactly one each time; a second
        // warning from one case would fail here.
        EXPECT_EQ(log.count("DeepL language options fetch failed"), ++warnings);
    }
    // The error text is logged in full, so every captured line is searched for the key.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("secret-k3y"), std::string::npos) << line;
}

// In the first list de is a target only, and fr has a `voice` feature without content, which must
// keep it out of the sources despite its true flag. Targets remain but no source does, and that
// alone must trigger the fallback. The second list is empty on both sides.
TEST_F(LanguageOptionsFromService, AListWithoutSourcesFallsBackSilently) {
    peer.on("GET", "/v3/languages", PeerResponse::json(200, R"([
        {"lang":"de","name":"Deutsch","usable_as_source":false,"usable_as_target":true},
        {"lang":"fr","name":"French","usable_as_source":true,"usable_as_target":true,"features":{"voice":{}}}])"));
    EXPECT_EQ(options()["source"], "fallback");
    FakePeer empty;
    empty.on("GET", "/v3/languages", PeerResponse::json(200, "[]"));
    EXPECT_EQ(options_from(empty)["source"], "fallback");
    // The fetches succeeded, so the fallback must stay silent, unlike in the failure cases.
    EXPECT_EQ(log.count("DeepL language options fetch failed"), 0u);
}

// Goes through the real route to show that the handler passes on the live DeepL settings. The two
// slashes added to the base URL must not show up in the requested path.
TEST(LanguageOptions, TheRouteAsksTheConfiguredService) {
    FakePeer peer;
    peer.on("GET", "/v3/languages", PeerResponse::json(200, R"([
        {"lang":"pl","name":"Polish","usable_as_source":true,"usable_as_target":true}])"));
    AppConfig config = ApiServer::test_config();
    config.deepl.api_base_url = peer.base_url() + "//";
    config.deepl.auth_key = "k";
    ApiServer server(config);
    EXPECT_EQ(server.get("/api/languages/options").json()["source"], "deepl-voice-api");
    ASSERT_EQ(peer.request_count(), 1u);
    EXPECT_EQ(peer.requests()[0].path(), "/v3/languages");
}

// --- Selection ----------------------------------------------------------------------

TEST(LanguageSelection, AcceptedRequestsSetTheLiveSettings) {
    // `source` is the code expected in the live settings, not the displayed one: in auto mode the
    // settings hold a concrete code such as pl while the captions show "auto".
    struct Case {
        const char* body;
        const char* configured_source;
        const char* source, *mode, *targets, *glossary_name, *glossary_target, *status;
    };
    // The auto rows cover a usable configured source, a blank one and "Auto"; the last two give
    // pl. The row with en and en-GB is accepted only because auto mode skips the same-language
    // check. The last row lists six targets, but DE repeats de, which leaves the permitted five.
    const Case cases[] = {
        {R"({"source_language":"pl","target_language":"en-us"})", "pl", "pl", "fixed", R"(["en-US"])",
         "Lumora Live PL-EN-US", "en", "languages pl -> en-US"},
        {R"({"source_language":"  AUTO ","target_languages":["de","fr"]})", "PL", "pl", "auto", R"(["de","fr"])",
         "Lumora Live PL-DE", "de", "languages auto -> de, fr"},
        {R"({"source_language":"auto","target_language":"de"})", "", "pl", "auto", R"(["de"])", "Lumora Live PL-DE",
         "de", "languages auto -> de"},
        {R"({"source_language":"auto","target_language":"de"})", "Auto", "pl", "auto", R"(["de"])",
         "Lumora Live PL-DE", "de", "languages auto -> de"},
        {R"({"source_language":"auto","target_language":"en-GB"})", "en", "en", "auto", R"(["en-GB"])",
         "Lumora Live EN-EN-GB", "en", "languages auto -> en-GB"},
        {R"({"source_language":"pl","target_languages":[],"target_language":"de"})", "pl", "pl", "fixed", R"(["de"])",
         "Lumora Live PL-DE", "de", "languages pl -> de"},
        {R"({"source_language":"pl","target_languages":["fr"],"target_language":"de"})", "pl", "pl", "fixed",
         R"(["fr"])", "Lumora Live PL-FR", "fr", "languages pl -> fr"},
        {R"({"source_language":"pl","target_languages":["de","DE"," de "]})", "pl", "pl", "fixed", R"(["de"])",
         "Lumora Live PL-DE", "de", "languages pl -> de"},
        {R"({"source_language":"pl","target_languages":["en_ca"]})", "pl", "pl", "fixed", R"(["en-CA"])",
         "Lumora Live PL-EN-CA", "en", "languages pl -> en-CA"},
        {R"({"source_language":"pl","target_languages":["de","fr","it","es","nl","DE"]})", "pl", "pl", "fixed",
         R"(["de","fr","it","es","nl"])", "Lumora Live PL-DE", "de", "languages pl -> de, fr, it, es, nl"},
    };
    // Each case gets a new server, since the selection changes live settings that the next case
    // would otherwise inherit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        AppConfig config = ApiServer::test_config();
        config.deepl.source_language = c.configured_source;
        ApiServer server(config);
        // Subscribed before the request, so that both publishes are waiting in the queue when they
        // are read below.
        auto updates = server.runtime->subscribe_updates();
        const auto r = server.post("/api/languages", c.body);
        ASSERT_EQ(r.status, 200) << r.body;
        const AppConfig live = server.config();
        EXPECT_EQ(live.deepl.source_language, c.source);
        EXPECT_EQ(live.deepl.source_language_mode, c.mode);
        EXPECT_EQ(Json(live.deepl.target_languages).dump(), c.targets);
        // The single target and the list are separate settings that must agree: the single one is
        // the list's first entry.
        EXPECT_EQ(live.deepl.target_language, live.deepl.target_languages.front());
        EXPECT_EQ(live.whisper.language, base_language(c.source));
        EXPECT_EQ(live.glossary.source_lang, base_language(c.source));
        EXPECT_EQ(live.glossary.target_lang, c.glossary_target);
        EXPECT_EQ(live.glossary.name, c.glossary_name);
        const Json snapshot = r.json()["snapshot"];
        EXPECT_EQ(snapshot["operator_status"], c.status);
        // The std::string is needed: comparing two char pointers would compare addresses, not
        // text.
        EXPECT_EQ(snapshot["source_language"], std::string(c.mode) == "auto" ? "auto" : c.source);
        EXPECT_EQ(snapshot["target_languages"].dump(), c.targets);
        // A selection changes the operator's status text only; the public status stays idle.
        EXPECT_EQ(snapshot["public_status"], "idle");
        // Two publishes: the languages with the old text, then the text.
        const auto first = updates.try_recv();
        // Reading without a wait is enough, because the handler finishes both publishes before it
        // answers.
        const auto second = updates.try_recv();
        ASSERT_TRUE(first && first->is_item() && second && second->is_item());
        // The first update already has the new target but still the old status text, which shows
        // that the languages are published ahead of the text.
        EXPECT_EQ(first->value()->snapshot().operator_status, "idle");
        EXPECT_EQ(first->value()->snapshot().target_language, live.deepl.target_language);
        EXPECT_EQ(second->value()->snapshot().operator_status, c.status);
    }
}

// One server takes all the refused requests in turn, and its state is compared once at the end, so
// a change left behind by any of them would show.
TEST(LanguageSelection, RefusalsChangeNothing) {
    struct Case {
        const char* body;
        int status;
        const char* detail;
    };
    // The pt row shows that a regional variant counts as the same language as its base. The list
    // of six holds six distinct codes, so removing duplicates does not bring it under the limit.
    // The last body lacks source_language and is answered with 422, not with one of the
    // selection's own 400 errors.
    const Case cases[] = {
        {R"({"source_language":"pl"})", 400, "target language is required"},
        {R"({"source_language":"pl","target_languages":[]})", 400, "target language is required"},
        {R"({"source_language":"p","target_language":"de"})", 400, "Unsupported source language: p"},
        {R"({"source_language":"pl","target_languages":["de","x"]})", 400, "Unsupported target language: x"},
        {R"({"source_language":"pl","target_languages":["de","fr","it","es","nl","pt"]})", 400,
         "DeepL Voice supports up to 5 target languages per session"},
        {R"({"source_language":"en","target_language":"en-GB"})", 400, "source and target languages must be different"},
        {R"({"source_language":"pt","target_language":"pt-BR"})", 400, "source and target languages must be different"},
        {R"({"target_language":"de"})", 422, ""},
    };
    ApiServer server;
    const AppConfig before = server.config();
    const CaptionSnapshot snapshot_before = server.snapshot();
    auto updates = server.runtime->subscribe_updates();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const auto r = server.post("/api/languages", c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        // The 422 row has an empty detail as a filler, so its text is not compared.
        if (c.status == 400) {
            EXPECT_EQ(r.detail(), c.detail);
        }
    }
    const AppConfig after = server.config();
    EXPECT_EQ(after.deepl.target_languages, before.deepl.target_languages);
    EXPECT_EQ(after.deepl.source_language, before.deepl.source_language);
    EXPECT_EQ(after.glossary.name, before.glossary.name);
    EXPECT_EQ(server.snapshot(), snapshot_before);
    // Comparing snapshots would miss a publish that repeated the old state; the empty queue rules
    // that out too.
    EXPECT_FALSE(updates.try_recv());
}

// Loading the config again from the server's root stands for a restart. The selected de and fr
// must not appear there, as a selection changes only the running settings.
TEST(LanguageSelection, LastsOnlyUntilTheNextStart) {
    ApiServer server;
    ASSERT_EQ(server.post("/api/languages", R"({"source_language":"de","target_language":"fr"})").status, 200);
    auto reloaded = load_app_config(server.root);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->deepl.source_language, "pl");
    EXPECT_EQ(reloaded->deepl.target_language, "en-US");
}

}  // namespace
}  // namespace halyard

// The condensation settings: the range rules on the sections, and the endpoint over a
// real server that saves the local settings file.

#include "api/condense_handlers.hpp"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "config/config_json.hpp"
#include "testkit/api_test_server.hpp"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using routes::apply_condense_settings;

// Reads the body into the same record type the endpoint takes. A body that cannot be read marks
// the test as failed and yields an empty update, so the caller can go on.
CondenseSettingsUpdate parse_update(std::string_view body) {
    auto r = read_json_record<CondenseSettingsUpdate>(std::string(body));
    EXPECT_TRUE(r.has_value()) << body;
    return r ? *r : CondenseSettingsUpdate{};
}

// Runs the range rules on plain sections, without a server. Each row gives the section before and
// after the request, and all eight fields are compared, so a side effect on a field that was not
// sent shows up too.
TEST(CondenseSettings, EverySentValueIsClampedIntoItsRange) {
    struct Case {
        const char* body;
        CaptionCondenseConfig before;
        CaptionCondenseConfig after;
    };
    const CaptionCondenseConfig d;  // trigger 10, target 5, cooldown 15, timeout 1.2, 35..180 words, ratio 0.65
    // Copies the defaults and applies one change, which lets a row name just the fields that
    // differ from them.
    auto with = [&](auto change) {
        CaptionCondenseConfig c = d;
        change(c);
        return c;
    };
    // Several rows change two fields from one sent value. A trigger of 1 is raised to 2 and pulls
    // the default target of 5 down to 2; a minimum of 300 lifts a stored maximum of 100 to 300. A
    // null value counts as not sent, as the cooldown row shows.
    const Case cases[] = {
        {R"({"trigger_lag_seconds":1})", d, with([](auto& c) { c.trigger_lag_seconds = 2.0; c.target_lag_seconds = 2.0; })},
        {R"({"trigger_lag_seconds":500})", d, with([](auto& c) { c.trigger_lag_seconds = 120.0; })},
        {R"({"trigger_lag_seconds":4,"target_lag_seconds":9})", d,
         with([](auto& c) { c.trigger_lag_seconds = 4.0; c.target_lag_seconds = 4.0; })},
        {R"({"trigger_lag_seconds":5})", with([](auto& c) { c.target_lag_seconds = 8.0; }),
         with([](auto& c) { c.trigger_lag_seconds = 5.0; c.target_lag_seconds = 5.0; })},
        {R"({"target_lag_seconds":0.2})", d, with([](auto& c) { c.target_lag_seconds = 1.0; })},
        {R"({"cooldown_seconds":0})", d, with([](auto& c) { c.cooldown_seconds = 0.5; })},
        {R"({"timeout_seconds":30})", d, with([](auto& c) { c.timeout_seconds = 10.0; })},
        {R"({"timeout_seconds":0.05})", d, with([](auto& c) { c.timeout_seconds = 0.2; })},
        {R"({"min_input_words":3})", d, with([](auto& c) { c.min_input_words = 8; })},
        {R"({"min_input_words":900})", d, with([](auto& c) { c.min_input_words = 500; c.max_input_words = 500; })},
        {R"({"min_input_words":200,"max_input_words":50})", d,
         with([](auto& c) { c.min_input_words = 200; c.max_input_words = 200; })},
        {R"({"min_input_words":300})", with([](auto& c) { c.max_input_words = 100; }),
         with([](auto& c) { c.min_input_words = 300; c.max_input_words = 300; })},
        {R"({"max_input_words":5000})", d, with([](auto& c) { c.max_input_words = 1000; })},
        {R"({"max_ratio":1.5})", d, with([](auto& c) { c.max_ratio = 0.95; })},
        {R"({"max_ratio":0})", d, with([](auto& c) { c.max_ratio = 0.2; })},
        {R"({"enabled":true,"cooldown_seconds":null})", d, with([](auto& c) { c.enabled = true; })},
        // Nothing sent: an out-of-range stored target is still pulled under the trigger.
        {R"({})", with([](auto& c) { c.target_lag_seconds = 50.0; }), with([](auto& c) { c.target_lag_seconds = 10.0; })},
        {R"({})", d, d},
    };
    for (const Case& c : cases) {
        CaptionCondenseConfig condense = c.before;
        // Needed as an argument; these bodies send neither an address nor a model.
        OpenAIConfig openai;
        apply_condense_settings(parse_update(c.body), condense, openai);
        EXPECT_EQ(condense.enabled, c.after.enabled) << c.body;
        EXPECT_DOUBLE_EQ(condense.trigger_lag_seconds, c.after.trigger_lag_seconds) << c.body;
        EXPECT_DOUBLE_EQ(condense.target_lag_seconds, c.after.target_lag_seconds) << c.body;
        EXPECT_DOUBLE_EQ(condense.cooldown_seconds, c.after.cooldown_seconds) << c.body;
        EXPECT_DOUBLE_EQ(condense.timeout_seconds, c.after.timeout_seconds) << c.body;
        EXPECT_EQ(condense.min_input_words, c.after.min_input_words) << c.body;
        EXPECT_EQ(condense.max_input_words, c.after.max_input_words) << c.body;
        EXPECT_DOUBLE_EQ(condense.max_ratio, c.after.max_ratio) << c.body;
    }
}

// Applies two requests in a row to the same sections, so the second one also shows what survives
// from the first.
TEST(CondenseSettings, MessageAndLanguageModelAddress) {
    CaptionCondenseConfig condense;
    OpenAIConfig openai;
    // The message rounds to one decimal, 12.34 to 12.3, while the stored trigger keeps its full
    // value.
    EXPECT_EQ(apply_condense_settings(
                  parse_update(R"({"enabled":true,"trigger_lag_seconds":12.34,"target_lag_seconds":6,)"
                               R"("openai_api_base_url":"  https://llm.example/v1// ","openai_model":" m-1 "})"),
                  condense, openai),
              "condense on: trigger 12.3s -> target 6.0s, managed provider");
    // Outer spaces go first and then both trailing slashes; in the other order the final space
    // would shield the slashes.
    EXPECT_EQ(openai.api_base_url, "https://llm.example/v1");
    EXPECT_EQ(openai.model, "m-1");
    // A blank address or model leaves them as they are; the key is never touched.
    openai.auth_key = "sk";
    // " / " is trimmed to "/" and then stripped to nothing, which counts as blank. With
    // condensation off, the message leaves out the lag values.
    EXPECT_EQ(apply_condense_settings(parse_update(R"({"enabled":false,"openai_api_base_url":" / ","openai_model":"  "})"),
                                      condense, openai),
              "condense disabled");
    EXPECT_EQ(openai.api_base_url, "https://llm.example/v1");
    EXPECT_EQ(openai.model, "m-1");
    EXPECT_EQ(openai.auth_key, "sk");
    EXPECT_DOUBLE_EQ(condense.trigger_lag_seconds, 12.34);  // the other members stay
}

// The endpoint on the test server, whose local settings file is in its project folder.
class CondenseEndpointTest : public ::testing::Test {
protected:
    // Sends a body to the condense route and reduces the answer to status and text, the two parts
    // the tests compare.
    std::pair<unsigned, std::string> post(const std::string& body) {
        const auto r = server.post("/api/captions/condense", body);
        return {static_cast<unsigned>(r.status), r.body};
    }

    // Must stay declared before `config_dir`, which is initialised from the server's root; members
    // are built in the order of their declaration.
    testing::ApiServer server;
    const fs::path config_dir = server.root / "vireo" / "config";
};

// Follows one request through its three results: the answer with the new status, the saved file
// and the live configuration.
TEST_F(CondenseEndpointTest, SavesTheSectionKeepsTheAddressInMemoryAndAnnounces) {
    // The file starts with a foreign table and an unrelated key in the section, so the save has to
    // merge into existing content.
    testing::write_all(config_dir / "local.toml", "[relay]\nenabled = true\n\n[condense]\nother = 1\n");
    const auto [status, body] = post(R"({"enabled":true,"trigger_lag_seconds":12.34,"target_lag_seconds":6,)"
                                     R"("timeout_seconds":0.05,"openai_api_base_url":" http://llm.local/v1/ "})");
    ASSERT_EQ(status, 200u) << body;
    const Json answer = Json::parse(body);
    EXPECT_EQ(answer["snapshot"]["operator_status"], "condense on: trigger 12.3s -> target 6.0s, managed provider");
    EXPECT_EQ(answer["snapshot"]["public_status"], "idle");
    // The answer shows the clamped value, 0.2 for the 0.05 that was sent.
    EXPECT_EQ(answer["config"]["condense"]["timeout_seconds"], 0.2);

    const toml::table file = toml::parse_file((config_dir / "local.toml").string());
    EXPECT_EQ(file["relay"]["enabled"].value<bool>(), true);  // other tables stay
    EXPECT_EQ(file["condense"]["enabled"].value<bool>(), true);
    // Saved unrounded; the one-decimal form belongs to the status message.
    EXPECT_EQ(file["condense"]["trigger_lag_seconds"].value<double>(), 12.34);
    EXPECT_EQ(file["condense"]["target_lag_seconds"].value<double>(), 6.0);
    EXPECT_EQ(file["condense"]["timeout_seconds"].value<double>(), 0.2);
    // This field was not sent: the save writes the section's current values, not just the fields
    // of the request.
    EXPECT_EQ(file["condense"]["max_input_words"].value<std::int64_t>(), 180);
    EXPECT_FALSE(file["openai"]);  // the address lives in memory only

    const AppConfig config = server.config();
    // Proves that the address did reach memory, without its spaces and trailing slash, although
    // the file has no such table.
    EXPECT_EQ(config.openai.api_base_url, "http://llm.local/v1");
    EXPECT_TRUE(config.condense.enabled);
}

// Requests that overlap: every file write holds the live settings as the last change left
// them, and no request loses a field another one sent (here also a relay request, which
// rewrites the same file).
TEST_F(CondenseEndpointTest, ConcurrentWritersLeaveTheFileAsTheLiveSettings) {
    // Repeated because an unlucky interleaving may not occur in a single round.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // Both numbers differ from round to round, so a value left over from an earlier one is
        // noticed. They run from 20 to 59 and from 1 to 40, inside their ranges, so clamping
        // cannot alter what is compared.
        const double trigger = 20 + round;
        const double cooldown = 1 + round;
        const std::string slug = fmt::format("hall-{}", round);
        // Doubled braces are how fmt prints a literal brace in the JSON body.
        std::jthread a([&] { EXPECT_EQ(post(fmt::format(R"({{"trigger_lag_seconds":{}}})", trigger)).first, 200u); });
        std::jthread b([&] {
            EXPECT_EQ(post(fmt::format(R"({{"cooldown_seconds":{},"max_ratio":0.3}})", cooldown)).first, 200u);
        });
        // The relay route writes another section of the same file, which a writer working from an
        // outdated copy would undo.
        std::jthread c([&] {
            const auto r = server.post("/api/config/relay",
                                       fmt::format(R"({{"enabled":true,"base_url":"u","event_slug":"{}"}})", slug));
            EXPECT_EQ(r.status, 200);
        });
        // All three must be finished before the state is read; the jthread destructors would join
        // too late, at the end of the round.
        a.join();
        b.join();
        c.join();
        const AppConfig live = server.config();
        // Each request changed a different field, and all three changes have to be present
        // together.
        EXPECT_EQ(live.condense.trigger_lag_seconds, trigger);
        EXPECT_EQ(live.condense.cooldown_seconds, cooldown);
        EXPECT_EQ(live.relay.event_slug, slug);
        // Loads the configuration from the project folder as the settings reader sees it, so the
        // file must also still parse after the overlapping writes.
        const auto file = load_app_config(server.root);
        ASSERT_TRUE(file.has_value()) << file.error().full();
        const Json live_json = app_config_json(live);
        const Json file_json = app_config_json(*file);
        // Compares whole sections, which includes fields that no request of this round sent.
        ASSERT_EQ(file_json["condense"], live_json["condense"]);
        ASSERT_EQ(file_json["relay"], live_json["relay"]);
    }
}

// Here `condense` is a plain number in the file, so the section cannot be merged into it and the
// save fails after memory was already changed.
TEST_F(CondenseEndpointTest, UnwritableSettingsFileAnswersTheWriterError) {
    testing::write_all(config_dir / "local.toml", "condense = 3\n");
    const auto [status, body] = post(R"({"enabled":true})");
    // The writer's error becomes the answer, with status 400 rather than the 422 used for a
    // malformed body.
    EXPECT_EQ(status, 400u);
    EXPECT_EQ(body, R"({"detail":"local config [condense] must be a TOML table"})");
    // The in-memory change stays; the operator status is not changed.
    EXPECT_EQ(server.snapshot().operator_status, "idle");
    EXPECT_TRUE(server.config().condense.enabled);
}

// A negative word count and a text in place of a number fail while the body is read. That the
// settings file does not exist afterwards shows that no save took place.
TEST_F(CondenseEndpointTest, BodyOfTheWrongShapeIsRefusedBeforeTheHandler) {
    EXPECT_EQ(post(R"({"min_input_words":-3})").first, 422u);
    EXPECT_EQ(post(R"({"trigger_lag_seconds":"ten"})").first, 422u);
    EXPECT_FALSE(fs::exists(config_dir / "local.toml"));
}

}  // namespace
}  // namespace halyard

/*
 * Checks the condensing call at two levels. The body builder and the two parsers are pure
 * functions and are tested directly, mostly with tables of cases. The whole call then runs against
 * a fake HTTP peer, which records the requests it gets and plays back prepared replies. The
 * settings and sample text carry extra blanks on purpose, so that a missing trim shows up as a
 * wrong request.
 */
#include "openai/openai_condense.hpp"

#include <string>

#include <gtest/gtest.h>

#include "async/async_runtime.hpp"
#include "testkit/fake_peer.hpp"

namespace halyard {
namespace {

using testkit::FakePeer;
using testkit::PeerResponse;

// The blanks around the text and the second decimal of 12.34 are there to be removed: the user
// message must show the bare words and "12.3 seconds".
CondenseRequest sample_request(std::uint64_t target_words = 25) {
    return CondenseRequest{"  one two three four five six seven eight nine ten  ", "de", target_words, 12.34};
}

TEST(OpenAICondenseBody, SortedKeysExactTextsAndWordLimits) {
    const Json body = openai_condense_body(" gpt-test ", sample_request());
    // Compared as one string, so key order, trimming and number formatting are all pinned. Any
    // edit to the prompts or the schema has to be repeated here.
    const std::string expected =
        R"({"input":[{"content":"You condense delayed live caption backlog. Preserve factual meaning, names, numbers, )"
        R"(technical terms, causality, negations, and conclusions. Remove filler, repetitions, asides, and redundant )"
        R"(detail. Keep the same language as the input. Return only JSON that matches the schema.","role":"system"},)"
        R"({"content":"Language: de\nObserved caption backlog: 12.3 seconds\nTarget maximum length: 25 words\n\n)"
        R"(Text to condense:\none two three four five six seven eight nine ten","role":"user"}],)"
        R"("max_output_tokens":205,"model":"gpt-test","store":false,"text":{"format":{"name":"caption_condensation",)"
        R"("schema":{"additionalProperties":false,"properties":{"condensed_text":{"type":"string"}},)"
        R"("required":["condensed_text"],"type":"object"},"strict":true,"type":"json_schema"}}})";
    EXPECT_EQ(dump_json(body), expected);
    // Counted in bytes; an edit that changes the length of the instructions needs a new number
    // here as well.
    EXPECT_EQ(openai_condense_instructions().size(), 277u);

    struct Case {
        std::uint64_t target_words;
        std::uint64_t words;
        std::uint64_t tokens;
    };
    // Traces both clamps: 2 and 0 words are raised to 6, whose 5 * 6 + 80 = 110 tokens are raised
    // to 120, while 5000 words are cut to 240, which gives 1280 tokens.
    for (const Case c : {Case{2, 6, 120}, Case{25, 25, 205}, Case{5000, 240, 1280}, Case{0, 6, 120}}) {
        const Json b = openai_condense_body("m", sample_request(c.target_words));
        EXPECT_EQ(b["max_output_tokens"], c.tokens) << c.target_words;
        // Element 1 of the input is the user message; the system message comes first.
        EXPECT_NE(b["input"][1]["content"].get<std::string>().find(
                      "Target maximum length: " + std::to_string(c.words) + " words"),
                  std::string::npos);
    }
}

TEST(ExtractOutputText, TopLevelFirstThenContentParts) {
    struct Case {
        const char* reply;
        std::optional<std::string> text;
    };
    // The fourth reply mixes what must be skipped: a refusal, a numeric text, a blank text, a
    // content that is no array and an item that is no object. Only "kept" remains, with no line
    // break before it.
    const Case cases[] = {
        {R"({"output_text":"  top  ","output":[{"content":[{"type":"output_text","text":"other"}]}]})", "top"},
        {R"({"output_text":"  ","output":[{"content":[{"type":"output_text","text":" a "}]}]})", "a"},
        {R"({"output":[{"content":[{"type":"output_text","text":"a"}]},{"content":[{"type":"text","text":"b"}]}]})",
         "a\nb"},
        {R"({"output":[{"content":[{"type":"refusal","text":"no"},{"type":"output_text","text":7},)"
         R"({"type":"text","text":" "}]},{"content":"x"},3,{"content":[{"type":"text","text":"kept"}]}]})",
         "kept"},
        {R"({"output":{"content":[]}})", std::nullopt},
        {R"({"output_text":5})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([1,2])", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(extract_output_text(Json::parse(c.reply)), c.text) << c.reply;
}

TEST(ParseCondensedText, ObjectWithTheKeyOrTheNamedError) {
    struct Case {
        const char* text;
        const char* result;  // the condensed text or the error message
        bool ok;
    };
    // Besides wrong shapes, the cases cover text behind the object and two objects on separate
    // lines. Both are refused as invalid JSON; the first object is not picked out.
    const Case cases[] = {
        {R"(  {"condensed_text":"  short  "} )", "short", true},
        {R"({"condensed_text":"   "})", "OpenAI returned empty condensed text", false},
        {R"({"other":"x"})", "OpenAI condensed output missed condensed_text", false},
        {R"({"condensed_text":3})", "OpenAI condensed output missed condensed_text", false},
        {R"(["condensed_text"])", "OpenAI condensed output missed condensed_text", false},
        {R"({"condensed_text":"a"} trailing)", "OpenAI condensed output was not valid JSON", false},
        {"{\"condensed_text\":\"a\"}\n{\"condensed_text\":\"b\"}", "OpenAI condensed output was not valid JSON",
         false},
        {"not json", "OpenAI condensed output was not valid JSON", false},
    };
    for (const Case& c : cases) {
        const auto r = parse_condensed_text(c.text);
        ASSERT_EQ(r.has_value(), c.ok) << c.text;
        // For a failure this compares the outermost message only, so the JSON parser's own wording
        // can change without breaking the test.
        EXPECT_EQ(c.ok ? *r : r.error().message(), c.result) << c.text;
    }
}

// Gives each test its own runtime and peer, and a condense() that blocks until the call has
// finished.
class OpenAICondenseTest : public ::testing::Test {
protected:
    AsyncRuntime rt{2};
    FakePeer peer;

    Result<std::string> condense(OpenAIConfig config, CondenseRequest request = sample_request()) {
        // The coroutine holds only a reference to this client; that works because block_on returns
        // after the coroutine is done.
        const OpenAIClient client(std::move(config));
        return rt.block_on(condense_with_openai(client, std::move(request)));
    }
    // Settings that point at the peer, each value padded with blanks that the call has to trim.
    // The suffix lets a test vary the end of the base URL.
    OpenAIConfig config(std::string base_suffix = "/v1") {
        OpenAIConfig c;
        c.api_base_url = " " + peer.base_url() + base_suffix + " ";
        c.model = " gpt-test ";
        c.auth_key = " sk-test ";
        return c;
    }
};

TEST_F(OpenAICondenseTest, PostsTheRequestAndReturnsTheCondensedText) {
    peer.on("POST", "/v1/responses",
            PeerResponse::json(200, R"({"output":[{"type":"message","content":[{"type":"output_text",)"
                                    R"("text":"{\"condensed_text\":\" kurz gesagt \"}"}]}]})"));
    // The doubled slash at the end must vanish, leaving the target "/v1/responses".
    const auto r = condense(config("/v1//"));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, "kurz gesagt");
    ASSERT_EQ(peer.request_count(), 1u);
    const auto req = peer.requests().front();
    EXPECT_EQ(req.target, "/v1/responses");
    EXPECT_EQ(req.header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    // Built here from the unpadded model name, while the call was given " gpt-test "; equal bodies
    // show that the padding was dropped.
    EXPECT_EQ(req.body, dump_json(openai_condense_body("gpt-test", sample_request())));
}

TEST_F(OpenAICondenseTest, MissingKeyOrModelSendsNothing) {
    OpenAIConfig no_key = config();
    no_key.auth_key = "   ";
    EXPECT_EQ(condense(no_key).error().message(), "OpenAI API key is missing");
    OpenAIConfig no_model = config();
    no_model.model = "";
    EXPECT_EQ(condense(no_model).error().message(), "OpenAI model is missing");
    // Both checks come before the request is sent, so the peer has seen nothing.
    EXPECT_EQ(peer.request_count(), 0u);
}

TEST_F(OpenAICondenseTest, EveryFailingReplyHasItsMessage) {
    struct Case {
        PeerResponse reply;
        const char* message;
    };
    // Filled in by hand because this reply must not be JSON: its status is a success, so the call
    // gets as far as parsing and fails there.
    PeerResponse html;
    html.status = 200;
    html.headers.push_back({"Content-Type", "text/html"});
    html.body = "<html>busy</html>";
    // The 500 reply carries a body that would parse well, which shows that the status is judged
    // before the body.
    const Case cases[] = {
        {PeerResponse::json(401, R"({"error":"bad key"})"), "OpenAI condense request failed"},
        {PeerResponse::json(500, R"({"output_text":"{\"condensed_text\":\"x\"}"})"), "OpenAI condense request failed"},
        {html, "parsing OpenAI condense response"},
        {PeerResponse::json(200, R"({"output":[]})"), "OpenAI response did not include output text"},
        {PeerResponse::json(200, R"({"output_text":"{\"condensed_text\":\"\"}"})"),
         "OpenAI returned empty condensed text"},
        {PeerResponse::json(200, R"({"output_text":"{\"text\":\"x\"}"})"),
         "OpenAI condensed output missed condensed_text"},
    };
    // The peer answers its queued replies in order.
    for (const Case& c : cases) peer.on("POST", "/v1/responses", c.reply);
    // Runs in the order the replies were queued. Each call must use up exactly one reply, so a
    // retry inside condense_with_openai would shift all later cases.
    for (const Case& c : cases) {
        const auto r = condense(config());
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
        // The number is not part of the outermost message, so it is looked for in the full error
        // text.
        if (c.reply.status == 401) {
            EXPECT_NE(r.error().full().find("401"), std::string::npos);
        }
    }
}

TEST_F(OpenAICondenseTest, UnreachableServiceIsASendingError) {
    // The settings are taken while the peer still runs, since they need its base URL; stopping it
    // afterwards leaves an address where nothing answers.
    OpenAIConfig c = config();
    peer.stop();
    const auto r = condense(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sending OpenAI condense request");
    EXPECT_GE(r.error().chain().size(), 2u);  // the transport error underneath
}

}  // namespace
}  // namespace halyard

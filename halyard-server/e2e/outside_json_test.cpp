// Every reader of a service's JSON answer against a fake service that nests its answer far
// deeper than any stack holds: each call fails with an error naming the service, nothing
// crashes, and the same reader then reads a sound answer.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "async/async_runtime.hpp"
#include "deepl/translate_text.hpp"
#include "deepl/voice_languages.hpp"
#include "local_whisper/local_whisper.hpp"
#include "openai/openai_condense.hpp"
#include "sign_in/sign_in_flow.hpp"
#include "socket/managed_condense.hpp"
#include "testkit/fake_peer.hpp"
#include "testkit/test_util.hpp"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using testkit::FakePeer;
using testkit::PeerResponse;

// Runs a table of readers through one loop: a fake peer is given two answers for a reader's route,
// and the reader is called twice on a shared runtime. Each row pairs a route and its two bodies
// with the error expected and a closure that makes the real client call. The closures reduce their
// differing results to a `Status`, so the loop can treat them alike. The bad bodies come from
// `nested`, which balances its brackets (`nested(2)` gives `[[]]`), so depth is the only thing
// wrong with them.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(OutsideJson, EveryServiceAnswerNestedTooDeepIsRefusedNamingTheServiceAndTheNextCallWorks) {
    AsyncRuntime rt{2};
    FakePeer service;
    const fs::path root = testing::fresh_temp_dir("halyard-outside-json");
    const fs::path audio = root / "a.wav";
    // Four bytes are enough, because the fake's answer is scripted and does not depend on the
    // audio.
    testing::write_all(audio, "RIFF");
    service.on("GET", "/", PeerResponse::json(200, "{}"));  // whisper-server's probe

    WhisperConfig whisper;
    whisper.server_host = "127.0.0.1";
    whisper.server_port = service.port();
    DeepLConfig deepl;
    deepl.api_base_url = service.base_url();
    deepl.auth_key = "k";
    OpenAIConfig openai;
    openai.api_base_url = service.base_url();
    openai.auth_key = "k";
    // The fake answers one route in order: the second OpenAI case gets an address of its own.
    OpenAIConfig openai_output = openai;
    openai_output.api_base_url = service.base_url() + "/output";
    const ManagedSessionInfo managed{"m-1", "lic", std::nullopt, service.base_url()};
    const CondenseRequest condense{"a long backlog of words", "de", 3, 12.0};
    auto sign_in = std::make_shared<SignInState>("https://provider.example", "http://127.0.0.1:8876/auth/callback",
                                                 service.base_url(), HttpClient::create());

    // Drops the value of a success, so a sound answer is checked for being accepted, not for what
    // was read from it.
    const auto outcome = [](const auto& result) -> Status {
        if (!result) return fail(result.error());
        return {};
    };
    // Puts the text in as a JSON string, where brackets are mere characters. With `nested(100000)`
    // inside, the envelope itself is only five levels deep and parses; the depth is met when the
    // text is parsed as JSON in its turn.
    const auto openai_answer = [](const std::string& output_text) {
        Json answer = {{"output", {{{"content", {{{"type", "output_text"}, {"text", output_text}}}}}}}};
        return answer.dump();
    };
    struct Reader {
        const char* name;
        const char* method;
        const char* path;
        std::string deep_answer;
        std::string sound_answer;
        // The outermost message, compared whole. Where that message only names the step, as in the
        // "OpenAI answer" row, the depth appears in the full error text alone.
        const char* error;
        std::function<Status()> read;
    };
    // The closures capture the test's locals by reference, so they may run only while this test
    // body does.
    const Reader readers[] = {
        {"whisper-server", "POST", "/inference", R"({"text":)" + nested(100000) + "}", R"({"text":"Hallo"})",
         "whisper-server sent JSON nested more than 128 levels deep",
         [&] { return outcome(rt.block_on(LocalWhisperClient(root, whisper).transcribe_file(audio, WhisperPass::transcribe))); }},
        {"DeepL text service", "POST", "/v2/translate", nested(100000), R"({"translations":[{"text":"Hallo"}]})",
         "DeepL sent JSON nested more than 128 levels deep",
         [&] { return outcome(rt.block_on(translate_text(DeepLClient(deepl), "Hello", "EN", "DE", std::nullopt))); }},
        {"DeepL voice language list", "GET", "/v3/languages", nested(100000),
         R"([{"lang":"de","name":"German","usable_as_source":true,"usable_as_target":true}])",
         "DeepL sent JSON nested more than 128 levels deep",
         [&] { return outcome(rt.block_on(fetch_voice_languages(deepl))); }},
        {"OpenAI answer", "POST", "/responses", nested(100000), openai_answer(R"({"condensed_text":"short"})"),
         "parsing OpenAI condense response",
         [&] { return outcome(rt.block_on(condense_with_openai(OpenAIClient(openai), condense))); }},
        {"OpenAI condensed output", "POST", "/output/responses", openai_answer(nested(100000)),
         openai_answer(R"({"condensed_text":"short"})"), "OpenAI sent JSON nested more than 128 levels deep",
         [&] { return outcome(rt.block_on(condense_with_openai(OpenAIClient(openai_output), condense))); }},
        {"managed condensation", "POST", "/session/condense", nested(100000), R"({"condensed_text":"short"})",
         "the managed-session service sent JSON nested more than 128 levels deep",
         [&] { return outcome(rt.block_on(condense_with_managed_service(managed, condense, {}))); }},
        {"sign-in", "POST", "/auth/login", nested(100000), R"({"email":"a@b.c","token":"t"})",
         "the managed-session service sent JSON nested more than 128 levels deep",
         [&]() -> Status {
             // Each read starts a new sign-in and hands the `state` it got back to the completion,
             // as the provider's redirect would. The second read therefore does not lean on the
             // state of the refused one.
             const auto started = start_sign_in(*sign_in, std::chrono::steady_clock::now());
             if (!started) return fail(started.error());
             const SignInResult r = rt.block_on(
                 complete_sign_in(*sign_in, {{"state", (*started)["state"].get<std::string>()}, {"code", "c"}}));
             // The fallback text matches no expected error, so a failure without a message still
             // fails the comparison below.
             if (!r.ok) return fail(r.error.value_or("failed without a text"));
             return {};
         }},
    };
    for (const auto& r : readers) {
        SCOPED_TRACE(r.name);
        // Order matters: the first read takes the deep answer and the second the sound one. Both
        // carry status 200, so a refusal can come only from the body.
        service.on(r.method, r.path, PeerResponse::json(200, r.deep_answer));
        service.on(r.method, r.path, PeerResponse::json(200, r.sound_answer));
        const Status refused = r.read();
        // Must stop the test here, since `error()` is read next and a success has none.
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), r.error);
        // Checks the cause as well as the outer message, so a reader that failed for another
        // reason under the same outer message would not pass.
        EXPECT_NE(refused.error().full().find("nested more than 128 levels deep"), std::string::npos)
            << refused.error().full();
        const Status next = r.read();
        EXPECT_TRUE(next) << next.error().full();
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace halyard

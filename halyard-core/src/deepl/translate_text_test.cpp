/*
 * Checks the translation request from two sides: the body and address builders as plain functions,
 * then the whole call against a fake HTTP peer. The fixture builds a new client from its config
 * field on each translate call, so a test can change the key or the address between calls. Replies
 * are queued on the peer first, and block_on then waits for the coroutine's result.
 */
#include "deepl/translate_text.hpp"

#include <gtest/gtest.h>

#include "async/async_runtime.hpp"
#include "testkit/fake_peer.hpp"

namespace halyard {
namespace {

using namespace std::chrono_literals;
using testkit::FakePeer;
using testkit::PeerResponse;

TEST(TranslateTextBody, KeysSortedAndOnlyWhatIsSet) {
    DeepLConfig config;
    config.formality = "auto";
    config.glossary_id = "  ";
    // A glossary of two spaces and a context of three are blank, and "auto" maps to no formality,
    // so none of the three keys appears.
    EXPECT_EQ(dump_json(translate_text_body(config, "Dzień dobry", "pl", "en-gb", std::string("   "))),
              R"({"model_type":"prefer_quality_optimized","source_lang":"PL","target_lang":"EN-GB","text":["Dzień dobry"]})");
    config.formality = "formal";
    config.glossary_id = "g-1";
    // An empty model type is still sent: unlike glossary_id, this key has no blank check.
    config.model_type_text_mode = "";
    EXPECT_EQ(dump_json(translate_text_body(config, " a ", "PL", "de", std::string(" earlier text "))),
              R"({"context":" earlier text ","formality":"prefer_more","glossary_id":"g-1","model_type":"","source_lang":"PL","target_lang":"DE","text":[" a "]})");
    config.formality = "informal";
    EXPECT_EQ(translate_text_body(config, "x", "pl", "de", std::nullopt)["formality"], "prefer_less");
    EXPECT_FALSE(translate_text_body(config, "x", "pl", "de", std::nullopt).contains("context"));
}

TEST(TranslateTextBody, Address) {
    EXPECT_EQ(translate_text_url("https://api.deepl.com"), "https://api.deepl.com/v2/translate");
    EXPECT_EQ(translate_text_url("http://h:1//"), "http://h:1/v2/translate");
    // An empty base is no error at this stage; the call fails later, when the request is to be
    // sent.
    EXPECT_EQ(translate_text_url(""), "/v2/translate");
}

class TranslateTextTest : public ::testing::Test {
protected:
    Result<std::string> translate(std::optional<std::string> context = std::nullopt,
                                  std::chrono::milliseconds timeout = DeepLClient::request_timeout) {
        HttpClientOptions options;
        options.timeout = timeout;
        DeepLClient client(config, options);
        // block_on returns only once the coroutine has ended, so the local client outlives the
        // reference that the coroutine holds.
        return async.block_on(translate_text(client, "Dzień dobry", "PL", "en-us", std::move(context)));
    }

    AsyncRuntime async{2};
    FakePeer peer;
    // Must stay declared after peer: members are initialised in declaration order, and this
    // initialiser asks peer for its address.
    DeepLConfig config = [this] {
        DeepLConfig c;
        c.api_base_url = peer.base_url() + "//";
        c.auth_key = " key:fx";
        return c;
    }();
};

TEST_F(TranslateTextTest, SendsTheKeyAsStoredAndReturnsTheTextUnchanged) {
    peer.on("POST", "/v2/translate",
            PeerResponse::json(200, R"({"translations":[{"text":"  Good morning ","detected_source_language":"PL"},{"text":"x"}]})"));
    auto got = translate(std::string("Earlier."));
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(*got, "  Good morning ");
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v2/translate");
    // The stored key begins with a space, hence two spaces here: the key is trimmed for the blank
    // check but sent as stored.
    EXPECT_EQ(requests[0].header("Authorization"), "DeepL-Auth-Key  key:fx");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // The fixture leaves formality and model type at their defaults, and the default formality
    // maps to prefer_more.
    EXPECT_EQ(requests[0].body,
              R"({"context":"Earlier.","formality":"prefer_more","model_type":"prefer_quality_optimized","source_lang":"PL","target_lang":"EN-US","text":["Dzień dobry"]})");
}

TEST_F(TranslateTextTest, ErrorTexts) {
    const std::string url = peer.base_url() + "/v2/translate";
    struct Case {
        PeerResponse reply;
        std::string error;
    };
    // Only the body differs from a default reply, so this case gets past the status check and
    // fails at the JSON decoding.
    PeerResponse plain_text;
    plain_text.body = "<html>";
    const Case cases[] = {
        {PeerResponse::json(403, R"({"message":"Forbidden"})"), "HTTP status client error (403 Forbidden) for url (" + url + ")"},
        {PeerResponse::json(456, "{}"), "HTTP status client error (456) for url (" + url + ")"},
        {PeerResponse::json(503, "{}"), "HTTP status server error (503 Service Unavailable) for url (" + url + ")"},
        {plain_text, "error decoding response body"},
        {PeerResponse::json(200, R"({"translations":[]})"), "DeepL translate response did not include translations[0].text"},
        {PeerResponse::json(200, R"({"translations":[{"text":5}]})"), "DeepL translate response did not include translations[0].text"},
        {PeerResponse::json(200, R"({"translations":{"text":"a"}})"), "DeepL translate response did not include translations[0].text"},
        {PeerResponse::json(200, R"(["a"])"), "DeepL translate response did not include translations[0].text"},
    };
    // Queued answers go out in order.
    for (const Case& c : cases) peer.on("POST", "/v2/translate", c.reply);
    // Each pass uses up one queued reply, so this loop has to go through the cases in the order in
    // which they were queued.
    for (const Case& c : cases) {
        auto got = translate();
        ASSERT_FALSE(got) << c.error;
        EXPECT_EQ(got.error().message(), c.error);
    }
}

TEST_F(TranslateTextTest, NoKeyNoAddressNoAnswer) {
    config.auth_key = "  \t";
    auto no_key = translate();
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error().message(), "DEEPL_AUTH_KEY is not configured");
    // Shows that the key is checked before anything goes over the network.
    EXPECT_EQ(peer.request_count(), 0u);

    config.auth_key = "k";
    config.api_base_url = "";
    auto no_url = translate();
    ASSERT_FALSE(no_url);
    EXPECT_EQ(no_url.error().message(), "builder error");

    config.api_base_url = peer.base_url();
    PeerResponse held;
    // The peer keeps this answer back, so the 300 ms time-out ends the call, and a time-out reads
    // as a failure to send.
    held.hold = true;
    peer.on("POST", "/v2/translate", held);
    auto late = translate(std::nullopt, 300ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "error sending request for url (" + peer.base_url() + "/v2/translate)");
    peer.release_held();
}

}  // namespace
}  // namespace halyard

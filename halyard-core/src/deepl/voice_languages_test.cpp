/*
 * Covers the voice language list in three stages: decoding a reply body, filtering the decoded
 * entries into options, and the whole fetch against a fake HTTP peer. The first two stages need no
 * network and feed JSON text straight to the parser. The fetch fixture always passes an address
 * with extra slashes and a key with blanks around it, so its tests also show how both are tidied.
 */
#include "deepl/voice_languages.hpp"

#include <gtest/gtest.h>

#include "async/async_runtime.hpp"
#include "testkit/fake_peer.hpp"

namespace halyard {
namespace {

using testkit::FakePeer;
using testkit::PeerResponse;

// Short form for expected options, so that whole lists are compared at once, order included.
std::vector<LanguageOption> opts(std::initializer_list<std::pair<const char*, const char*>> list) {
    std::vector<LanguageOption> out;
    for (const auto& [c, l] : list) out.push_back({c, l});
    return out;
}

TEST(VoiceLanguageList, ReadsEntriesAndSkipsUnknownKeys) {
    const auto list = parse_voice_languages(R"([
        {"lang":"de","name":"German","usable_as_source":true,"usable_as_target":true,
         "features":{"transcription":{"status":"beta","external":null}},"extra":{"nested":[1,2]}},
        {"lang":"en-US","name":"English, American","usable_as_source":false,"usable_as_target":true}
    ])");
    ASSERT_TRUE(list) << list.error().full();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].features.at("transcription").status, "beta");
    // A null inside a feature reads as not set, whereas a null for features itself fails the list
    // in the next test.
    EXPECT_EQ((*list)[0].features.at("transcription").external, std::nullopt);
    EXPECT_TRUE((*list)[1].features.empty());
}

TEST(VoiceLanguageList, ABadEntryFailsTheWholeList) {
    const char* cases[] = {
        R"({"lang":"de"})",                                                                  // not an array
        R"([{"name":"German","usable_as_source":true,"usable_as_target":true}])",          // lang missing
        R"([{"lang":null,"name":"German","usable_as_source":true,"usable_as_target":true}])",
        R"([{"lang":"de","name":"German","usable_as_source":"yes","usable_as_target":true}])",
        R"([{"lang":"de","lang":"fr","name":"x","usable_as_source":true,"usable_as_target":true}])",
        R"([{"lang":"de","name":"x","usable_as_source":true,"usable_as_target":true,"features":[]}])",
        R"([{"lang":"de","name":"German","usable_as_source":true,"usable_as_target":true,"features":null}])",
        R"([{"lang":"de","name":"x","usable_as_source":true,"usable_as_target":true,
             "features":{"transcription":{"status":3}}}])",
        R"([1])",
        "not json",
    };
    for (const char* body : cases) {
        // Names the body in a failure message; the loop would otherwise not tell which case broke.
        SCOPED_TRACE(body);
        const auto list = parse_voice_languages(body);
        ASSERT_FALSE(list);
        EXPECT_EQ(list.error().message(), "error decoding response body");
    }
}

TEST(VoiceLanguageOptions, SourcesNeedTranscriptionWhenFeaturesAreListed) {
    const auto list = parse_voice_languages(R"([
        {"lang":"de","name":"German","usable_as_source":true,"usable_as_target":true},
        {"lang":"fr","name":"French","usable_as_source":true,"usable_as_target":true,"features":{"voice":{}}},
        {"lang":"it","name":"Italian","usable_as_source":true,"usable_as_target":false,"features":{}},
        {"lang":"pt_br","name":"Portuguese","usable_as_source":true,"usable_as_target":true,
         "features":{"transcription":{"status":"beta"}}},
        {"lang":"zh-hans","name":"Chinese","usable_as_source":false,"usable_as_target":true},
        {"lang":"EN","name":"English","usable_as_source":false,"usable_as_target":true},
        {"lang":"x","name":"Bad","usable_as_source":true,"usable_as_target":true},
        {"lang":"de","name":"German again","usable_as_source":false,"usable_as_target":true}
    ])");
    ASSERT_TRUE(list) << list.error().full();
    // "fr" is left out because its features lack transcription, "it" stays because its map is
    // empty, and "x" has no canonical code. The other three missing entries are not usable as
    // source.
    EXPECT_EQ(voice_source_language_options(*list),
              opts({{"de", "German"}, {"it", "Italian"}, {"pt-BR", "Portuguese"}}));
    // Targets ignore features, so "fr" is back, and "de" comes twice because repeats are not
    // removed. The codes change form too: "EN" becomes "en" and "pt_br" becomes "pt-BR".
    EXPECT_EQ(voice_target_language_options(*list),
              opts({{"de", "German"}, {"fr", "French"}, {"pt-BR", "Portuguese"}, {"zh-HANS", "Chinese"},
                    {"en", "English"}, {"de", "German again"}}));
}

class VoiceLanguageFetch : public ::testing::Test {
protected:
    Result<std::vector<DeepLLanguageV3Response>> fetch(std::chrono::milliseconds timeout = voice_languages_timeout) {
        return fetch_from(peer, timeout);
    }
    // The parameter hides the member of the same name, which lets a test bring a peer of its own
    // for each case.
    Result<std::vector<DeepLLanguageV3Response>> fetch_from(FakePeer& peer,
                                                            std::chrono::milliseconds timeout = voice_languages_timeout) {
        DeepLConfig deepl;
        deepl.api_base_url = peer.base_url() + "//";
        deepl.auth_key = "  secret-key \t";
        return rt.block_on(fetch_voice_languages(deepl, timeout));
    }
    FakePeer peer;
    AsyncRuntime rt{2};
};

TEST_F(VoiceLanguageFetch, AsksForTheVoiceListWithTheTrimmedKey) {
    // The reply is registered for the path alone; the query string is checked afterwards through
    // the recorded target.
    peer.on("GET", "/v3/languages",
            PeerResponse::json(200, R"([{"lang":"de","name":"German","usable_as_source":true,"usable_as_target":true}])"));
    const auto list = fetch();
    ASSERT_TRUE(list) << list.error().full();
    EXPECT_EQ(list->size(), 1u);
    ASSERT_EQ(peer.request_count(), 1u);
    const auto request = peer.requests()[0];
    EXPECT_EQ(request.target, "/v3/languages?resource=voice&include=beta&include=external");
    EXPECT_EQ(request.header("Authorization"), "DeepL-Auth-Key secret-key");
    EXPECT_EQ(request.body, "");
}

TEST_F(VoiceLanguageFetch, RefusedRepliesAreErrors) {
    struct Case {
        int status;
        const char* body;
        const char* message;
    };
    const Case cases[] = {
        {403, R"({"message":"Forbidden"})", "HTTP status client error (403 Forbidden) for url"},
        {503, "", "HTTP status server error (503 Service Unavailable) for url"},
        {200, "[{]", "error decoding response body"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // A new peer for each case, so that a reply queued for one case cannot answer another.
        FakePeer refusing;
        refusing.on("GET", "/v3/languages", PeerResponse::json(c.status, c.body));
        const auto list = fetch_from(refusing);
        ASSERT_FALSE(list);
        // Only the start is compared, since the status messages go on with the address of the
        // request.
        EXPECT_TRUE(list.error().message().starts_with(c.message)) << list.error().full();
        // The key must not turn up anywhere in the full error text, not just in its outer message.
        EXPECT_EQ(list.error().full().find("secret-key"), std::string::npos);
    }
}

TEST_F(VoiceLanguageFetch, AHangingServiceEndsAtTheTimeOut) {
    // The held body would read as a valid empty list, so a late answer would make the call
    // succeed; the expected failure has to come from the time-out.
    PeerResponse held = PeerResponse::json(200, "[]");
    held.hold = true;
    peer.on("GET", "/v3/languages", held);
    const auto list = fetch(std::chrono::milliseconds(300));
    // Released before the assertions, because a failing ASSERT leaves the test at once and would
    // skip this call.
    peer.release_held();
    ASSERT_FALSE(list);
    EXPECT_NE(list.error().full().find("error sending request"), std::string::npos) << list.error().full();
}

}  // namespace
}  // namespace halyard

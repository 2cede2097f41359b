/*
 * Checks the mapping from draw to character at its edges, the shape and variety of the generated
 * strings, and the challenge against a published example and fresh verifiers. The random tests
 * judge properties such as length and alphabet, as the values differ on each run.
 */
#include "sign_in/pkce.hpp"

#include <map>
#include <set>

#include <gtest/gtest.h>

namespace halyard {
namespace {

TEST(SignInRandom, DrawsAtTheLimitAreRefusedAndTheTopSixBitsPickTheCharacter) {
    const struct {
        std::uint32_t draw;
        std::optional<char> c;
    } cases[] = {
        {0, 'A'},
        {(1u << 26) - 1, 'A'},
        {1u << 26, 'B'},
        {26u << 26, 'a'},
        {52u << 26, '0'},
        {(62u << 26) - 1, '9'},
        {62u << 26, std::nullopt},  // 4,160,749,568
        {0xFFFFFFFFu, std::nullopt},
    };
    // Each character owns 2^26 draws in a row, so 2^26 - 1 still gives 'A' and 2^26 gives 'B'.
    for (const auto& c : cases) EXPECT_EQ(alphabet_char_of_draw(c.draw), c.c) << c.draw;
}

TEST(SignInRandom, VerifierAndStateHaveTheirLengthsAndOnlyLettersAndDigits) {
    std::set<std::string> seen;
    std::map<char, int> counts;
    for (int i = 0; i < 200; ++i) {
        auto verifier = random_code_verifier();
        auto state = random_sign_in_state();
        ASSERT_TRUE(verifier && state);
        EXPECT_EQ(verifier->size(), 64u);
        EXPECT_EQ(state->size(), 36u);
        for (char c : *verifier + *state) {
            EXPECT_NE(sign_in_alphabet.find(c), std::string_view::npos) << c;
            ++counts[c];
        }
        // Verifiers and states share one set, so a repeat within or across the two kinds fails.
        EXPECT_TRUE(seen.insert(*verifier).second);
        EXPECT_TRUE(seen.insert(*state).second);
    }
    // 20,000 characters: every one of the 62 turns up (a stuck or narrow source would not).
    EXPECT_EQ(counts.size(), 62u);
}

TEST(Pkce, ChallengeIsTheBase64UrlSha256WithoutPadding) {
    // The example of RFC 7636, appendix B.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    for (int i = 0; i < 50; ++i) {
        const auto verifier = random_code_verifier();
        ASSERT_TRUE(verifier);
        const std::string challenge = pkce_challenge(*verifier);
        // 32 digest bytes are 256 bits; at six bits a character that takes 43.
        EXPECT_EQ(challenge.size(), 43u);
        EXPECT_EQ(challenge.find_first_of("=+/"), std::string::npos) << challenge;
    }
}

}  // namespace
}  // namespace halyard

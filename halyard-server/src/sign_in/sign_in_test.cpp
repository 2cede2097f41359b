/*
 * Checks how SignInState::from_env turns environment variables and a redirect address into sign-in
 * settings, and how its two maps look up entries. The fixture empties the four variables around
 * each test, since the process environment is shared state. Tests therefore set what they need
 * first and call from_env afterwards.
 */
#include "sign_in/sign_in.hpp"

#include "net/http_client.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace halyard {
namespace {

class SignInEnv : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        for (const char* v : {"LUMORA_SUPABASE_URL", "SUPABASE_URL", "LUMORA_LICENSE_API_BASE_URL", "LICENSE_API_BASE_URL"})
            ::unsetenv(v);
    }
};

TEST_F(SignInEnv, BuiltInAddressesWhenNothingIsSet) {
    const auto s = SignInState::from_env("http://127.0.0.1:8876/auth/callback");
    EXPECT_EQ(s->supabase_url, default_supabase_url);
    EXPECT_EQ(s->license_api_base_url, default_license_api_base_url);
    EXPECT_EQ(s->redirect_url, "http://127.0.0.1:8876/auth/callback");
    EXPECT_TRUE(s->configured());
    EXPECT_NE(s->http, nullptr);
    EXPECT_FALSE(s->http->options().timeout.has_value());
}

TEST_F(SignInEnv, PreferredVariablesTrimmedWithoutTrailingSlashes) {
    // With all four variables unset, the built-in addresses alone must make the state configured.
    const struct {
        const char* preferred;
        const char* fallback;
        // Blanks go before the slashes, and only a value that is blank by then yields to the
        // fallback: " \t " gives way to b.example, while "///" still wins and ends up empty,
        // leaving the state unconfigured.
        std::string expected;
    } cases[] = {
        {"  https://a.example/  ", "https://b.example", "https://a.example"},
        {" \t ", "https://b.example//", "https://b.example"},
        {nullptr, "https://b.example", "https://b.example"},
        {"https://a.example///", nullptr, "https://a.example"},
        {"///", "https://b.example", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // SetUp runs once per test, not per row, so a nullptr row would otherwise inherit the
        // previous row's value.
        clear();
        if (c.preferred) {
            ::setenv("LUMORA_SUPABASE_URL", c.preferred, 1);
            ::setenv("LUMORA_LICENSE_API_BASE_URL", c.preferred, 1);
        }
        if (c.fallback) {
            ::setenv("SUPABASE_URL", c.fallback, 1);
            ::setenv("LICENSE_API_BASE_URL", c.fallback, 1);
        }
        const auto s = SignInState::from_env("r");
        EXPECT_EQ(s->supabase_url, c.expected);
        EXPECT_EQ(s->license_api_base_url, c.expected);
        EXPECT_EQ(s->configured(), !c.expected.empty());
    }
}

TEST_F(SignInEnv, MapsAreKeyedByTheExactState) {
    const auto s = SignInState::from_env("r");
    s->pending.with([](auto& m) { m["AbC"] = PendingSignIn{"verifier", std::chrono::steady_clock::now()}; });
    EXPECT_TRUE(s->pending.with([](auto& m) { return m.contains("AbC"); }));
    EXPECT_FALSE(s->pending.with([](auto& m) { return m.contains("abc"); }));
    s->finished.with([](auto& m) { m["AbC"] = SignInResult{"a@b", "t", std::nullopt, true}; });
    // The lambda returns a copy of the email, not a reference into the map.
    EXPECT_EQ(s->finished.with([](auto& m) { return m.at("AbC").email; }), "a@b");
}

}  // namespace
}  // namespace halyard

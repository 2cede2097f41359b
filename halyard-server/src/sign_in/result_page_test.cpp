/*
 * Builds pages from hand-made results and compares the texts found between their tags with the
 * expected ones. One test covers the choice and escaping of title and message, the other the fixed
 * markup and styles around them; `between` cuts out the part to compare.
 */
#include "sign_in/result_page.hpp"

#include <gtest/gtest.h>

namespace halyard {
namespace {

// Text between the first `open` and the next `close` after it. A missing `open` gives a marker
// text that names it, so the failed comparison shows which tag was absent.
std::string between(const std::string& page, std::string_view open, std::string_view close) {
    const auto a = page.find(open);
    if (a == std::string::npos) return "<missing " + std::string(open) + ">";
    const auto b = page.find(close, a + open.size());
    // If `close` is missing, `b` is npos and substr clips the count, giving the rest of the page.
    return page.substr(a + open.size(), b - a - open.size());
}

TEST(SignInResultPage, TitleAndMessageOfEachOutcome) {
    const struct {
        SignInResult result;
        std::string title;
        std::string message;
    } cases[] = {
        {{"a@example.com", "token", std::nullopt, true}, "Lumora Live sign-in complete",
         "You can return to the Lumora Live desktop app."},
        {{std::nullopt, std::nullopt, "license server did not return token", false}, "Lumora Live sign-in failed",
         "license server did not return token"},
        {{std::nullopt, std::nullopt, "<b>bad</b> & \"worse\"", false}, "Lumora Live sign-in failed",
         "&lt;b&gt;bad&lt;/b&gt; &amp; &quot;worse&quot;"},
        {{std::nullopt, std::nullopt, "", false}, "Lumora Live sign-in failed", ""},
        {{std::nullopt, std::nullopt, std::nullopt, false}, "Lumora Live sign-in failed", "Supabase sign-in failed."},
    };
    // An empty error text gives an empty paragraph, while an absent one gives the default
    // sentence; the last two cases differ only in that.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title + " / " + c.message);
        const std::string page = sign_in_result_page(c.result);
        EXPECT_EQ(between(page, "<title>", "</title>"), c.title);
        EXPECT_EQ(between(page, "<h1>", "</h1>"), c.title);
        EXPECT_EQ(between(page, "<p>", "</p>"), c.message);
        // The token and the e-mail address are never part of the page.
        if (c.result.license_token) {
            // Only the first case carries a token and an address, so these searches run for it
            // alone.
            EXPECT_EQ(page.find(*c.result.license_token), std::string::npos);
        }
        if (c.result.email) {
            EXPECT_EQ(page.find(*c.result.email), std::string::npos);
        }
    }
}

TEST(SignInResultPage, FixedDocumentAroundTheTwoTexts) {
    const std::string page = sign_in_result_page({std::nullopt, std::nullopt, "x", false});
    EXPECT_TRUE(page.starts_with("<!doctype html>\n<html lang=\"en\">"));
    // The styles are searched for with single braces, which shows that the doubled ones of the
    // format string were turned back.
    for (std::string_view part : {
             R"(<meta charset="utf-8">)",
             R"(<meta name="viewport" content="width=device-width, initial-scale=1">)",
             "margin: 0; min-height: 100vh; display: grid; place-items: center;",
             R"(font: 16px/1.45 -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif; color: #17212b;)",
             "background: #f5f7f8;",
             "width: min(560px, calc(100vw - 32px)); background: #fff; border: 1px solid #d9e0e4;",
             "border-radius: 8px; padding: 28px; box-shadow: 0 12px 30px rgba(23, 33, 43, 0.08);",
             "h1 { margin: 0 0 8px; font-size: 24px; }",
             "p { margin: 0; color: #556575; }",
             "<body>\n<main>\n<h1>Lumora Live sign-in failed</h1>\n<p>x</p>\n</main>\n</body>\n</html>",
         })
        EXPECT_NE(page.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace halyard

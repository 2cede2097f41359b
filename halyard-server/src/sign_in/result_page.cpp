/*
 * Picks one of two titles and a message, escapes both and sets them into a fixed page. Of the
 * result only `ok` and `error` are read, so the e-mail and token do not reach the browser through
 * it.
 */
#include "sign_in/result_page.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace halyard {

std::string sign_in_result_page(const SignInResult& result) {
    const std::string_view title = result.ok ? "Lumora Live sign-in complete" : "Lumora Live sign-in failed";
    // A success ignores any error text. A failure shows its own text, even an empty one, and the
    // fixed sentence only when `error` is absent.
    const std::string_view message = result.ok ? std::string_view("You can return to the Lumora Live desktop app.")
                                     : result.error ? std::string_view(*result.error)
                                                    : std::string_view("Supabase sign-in failed.");
    const std::string t = escape_html(title);
    const std::string m = escape_html(message);
    // Doubled braces print as single ones in fmt; {0} fills both the title and the heading.
    return fmt::format(R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{0}</title>
<style>
body {{ margin: 0; min-height: 100vh; display: grid; place-items: center; font: 16px/1.45 -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif; color: #17212b; background: #f5f7f8; }}
main {{ width: min(560px, calc(100vw - 32px)); background: #fff; border: 1px solid #d9e0e4; border-radius: 8px; padding: 28px; box-shadow: 0 12px 30px rgba(23, 33, 43, 0.08); }}
h1 {{ margin: 0 0 8px; font-size: 24px; }}
p {{ margin: 0; color: #556575; }}
</style>
</head>
<body>
<main>
<h1>{0}</h1>
<p>{1}</p>
</main>
</body>
</html>
)",
                       t, m);
}

}  // namespace halyard

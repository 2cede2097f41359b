/*
 * Builds the shared sign-in state from the environment and reads the variables for it. from_env
 * asks first_env for each address, which tries two variables through env_value before the built-in
 * default, then strips trailing slashes and hands over a new HTTP client.
 */
#include "sign_in/sign_in.hpp"

#include <cstdlib>

#include "base/text.hpp"
#include "net/http_client.hpp"

namespace halyard {

namespace {

std::string without_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// A preferred variable that is blank or not UTF-8 counts as absent, so the fallback is still
// tried.
std::string first_env(const char* preferred, const char* fallback, std::string_view builtin) {
    if (auto v = env_value(preferred)) return *v;
    if (auto v = env_value(fallback)) return *v;
    return std::string(builtin);
}

}  // namespace

std::optional<std::string> env_value(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return std::nullopt;
    const std::string_view v(raw);
    if (!is_valid_utf8(v)) return std::nullopt;
    const std::string_view t = trim(v);
    if (t.empty()) return std::nullopt;
    // Copied out, since the view points into the environment's own storage.
    return std::string(t);
}

bool is_non_blank(std::string_view text) { return !is_blank(text); }

SignInState::SignInState(std::string supabase, std::string redirect, std::string license,
                         std::shared_ptr<HttpClient> client)
    : supabase_url(std::move(supabase)),
      redirect_url(std::move(redirect)),
      license_api_base_url(std::move(license)),
      http(std::move(client)) {}

std::shared_ptr<SignInState> SignInState::from_env(std::string redirect) {
    return std::make_shared<SignInState>(without_trailing_slashes(first_env("LUMORA_SUPABASE_URL", "SUPABASE_URL", default_supabase_url)),
                       std::move(redirect),
                       without_trailing_slashes(first_env("LUMORA_LICENSE_API_BASE_URL", "LICENSE_API_BASE_URL",
                                                          default_license_api_base_url)),
                                         HttpClient::create());
}

bool SignInState::configured() const { return is_non_blank(supabase_url); }

}  // namespace halyard

#pragma once
// The shared state of the sign-in flow: the provider's and the managed service's base
// addresses, the redirect address, the sign-ins started and not yet called back, and
// the recorded outcomes. Lives until the process ends; nothing of it is stored.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace halyard {

class HttpClient;

struct PendingSignIn {
    std::string code_verifier;
    std::chrono::steady_clock::time_point created;
};

struct SignInResult {
    std::optional<std::string> email;
    std::optional<std::string> license_token;
    std::optional<std::string> error;
    bool ok = false;
    bool operator==(const SignInResult&) const = default;
};

// A map behind its own lock. The lock is held only while `f` runs, which must not wait
// for anything (no request to a service inside).
template <class Value>
class GuardedMap {
public:
    using Map = std::unordered_map<std::string, Value>;
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(map_);
    }

private:
    std::mutex mutex_;
    Map map_;
};

inline constexpr std::string_view default_supabase_url = "https://halyard-live.supabase.co";
inline constexpr std::string_view default_license_api_base_url = "https://license.halyard.app";

class SignInState {
public:
    // Reads LUMORA_SUPABASE_URL (else SUPABASE_URL) and LUMORA_LICENSE_API_BASE_URL
    // (else LICENSE_API_BASE_URL); built-in addresses when neither is given. Trailing
    // "/" are removed from both.
    static std::shared_ptr<SignInState> from_env(std::string redirect_url);

    SignInState(std::string supabase_url, std::string redirect_url, std::string license_api_base_url,
                std::shared_ptr<HttpClient> http);
    SignInState(const SignInState&) = delete;
    SignInState& operator=(const SignInState&) = delete;

    // The sign-in is configured when the provider's address is not blank.
    bool configured() const;

    std::string supabase_url;
    std::string redirect_url;
    std::string license_api_base_url;
    // One client for every sign-in, with the client's default settings.
    std::shared_ptr<HttpClient> http;
    // The whole login request to the managed service: a service that never answers must
    // not leave the callback page loading and the sign-in unfinished for ever.
    std::chrono::milliseconds login_timeout_ms{20'000};
    GuardedMap<PendingSignIn> pending;
    GuardedMap<SignInResult> finished;
};

// The variable trimmed of white space; unset, not UTF-8 or blank counts as absent.
std::optional<std::string> env_value(const char* name);
bool is_non_blank(std::string_view text);

}  // namespace halyard

#pragma once
// The shared state of the sign-in flow: the provider's and the managed service's base
// addresses, the redirect address, the sign-ins started and not yet called back, and
// the recorded outcomes. Lives until the process ends; nothing of it is stored.

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// A map behind its own lock that keeps only its newest entries: `put` beyond the capacity
// drops the entries put in longest ago. The lock is held only while `f` or `put` runs,
// which must not wait for anything (no request to a service inside). `with` serves lookups
// and removals; an entry put in through it counts as older than every `put`.
template <class Value>
class GuardedMap {
public:
    using Map = std::unordered_map<std::string, Value>;

    explicit GuardedMap(std::size_t capacity) : capacity_(capacity) {}

    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(map_);
    }

    // Puts `value` in under `key` as the newest entry, replacing any of that key.
    void put(std::string key, Value value) {
        std::lock_guard lock(mutex_);
        std::erase_if(order_, [&](const auto& entry) { return !map_.contains(entry.first); });
        order_.insert_or_assign(key, ++puts_);
        map_.insert_or_assign(std::move(key), std::move(value));
        while (map_.size() > capacity_) {
            auto oldest = map_.begin();
            std::uint64_t oldest_order = UINT64_MAX;
            for (auto it = map_.begin(); it != map_.end(); ++it) {
                const auto found = order_.find(it->first);
                const std::uint64_t order = found == order_.end() ? 0 : found->second;
                if (order < oldest_order) {
                    oldest = it;
                    oldest_order = order;
                }
            }
            order_.erase(oldest->first);
            map_.erase(oldest);
        }
    }

private:
    std::mutex mutex_;
    const std::size_t capacity_;
    Map map_;
    // When each key was last put in; keys removed through `with` are forgotten at the next
    // `put`, so this never holds more than the capacity and one.
    std::unordered_map<std::string, std::uint64_t> order_;
    std::uint64_t puts_ = 0;
};

// How many sign-ins each map keeps, the newest first.
inline constexpr std::size_t max_pending_sign_ins = 8;
inline constexpr std::size_t max_finished_sign_ins = 32;
inline constexpr std::size_t max_foreign_sign_in_outcomes = 32;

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
    // Bounded so that pages calling the callback or the start again and again cannot grow
    // the program: an operator only ever waits for the newest sign-ins.
    GuardedMap<PendingSignIn> pending{max_pending_sign_ins};
    // Outcomes of sign-ins this program started. Only a start adds a state that can land
    // here, so no callback from elsewhere can push the operator's outcome out.
    GuardedMap<SignInResult> finished{max_finished_sign_ins};
    // Outcomes recorded under states this program never handed out (any web page can call
    // the callback with one): kept apart, with a bound of their own.
    GuardedMap<SignInResult> finished_foreign{max_foreign_sign_in_outcomes};
};

// The variable trimmed of white space; unset, not UTF-8 or blank counts as absent.
std::optional<std::string> env_value(const char* name);
bool is_non_blank(std::string_view text);

}  // namespace halyard

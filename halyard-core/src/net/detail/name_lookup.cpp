#include "net/detail/name_lookup.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "net/detail/name_lookup_hook.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace halyard::detail {

namespace {

// Both trivially destroyed: a lookup thread may still run while the program exits.
std::atomic<NameLookupHook> name_lookup_hook{nullptr};
std::atomic<std::size_t> left_waiting{0};

NameLookupAnswer endpoints_of(const Result<std::vector<std::string>>& addresses, std::uint16_t port) {
    if (!addresses) return fail(addresses.error());
    std::vector<tcp::endpoint> endpoints;
    for (const auto& a : *addresses) {
        error_code ec;
        const auto address = asio::ip::make_address(a, ec);
        if (ec) return fail("not a numeric address: {}", a);
        endpoints.emplace_back(address, port);
    }
    return endpoints;
}

NameLookupAnswer look_up(NameLookupHook hook, const std::string& host, std::uint16_t port) {
    try {
        if (hook)
            if (auto addresses = hook(host)) return endpoints_of(*addresses, port);
        // A context of the thread's own: the caller's may be gone before the system answers.
        asio::io_context context(1);
        tcp::resolver resolver(context);
        error_code ec;
        const auto results = resolver.resolve(host, std::to_string(port), ec);
        if (ec) return fail(ec.message());
        return std::vector<tcp::endpoint>(results.begin(), results.end());
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace

void set_name_lookup_hook(NameLookupHook hook) { name_lookup_hook.store(hook); }

// Both flags under the mutex, so that the lookup is counted in left_waiting exactly from the
// abandon to the answer, whichever thread comes first.
struct NameLookupCall {
    std::mutex mutex;
    NameLookup::Deliver deliver;  // empty once answered or abandoned
    bool answered = false;
    bool left_waiting = false;  // abandoned before the answer
};

namespace {

void run(std::shared_ptr<NameLookupCall> call, NameLookupHook hook, std::string host, std::uint16_t port) {
    std::optional<NameLookupAnswer> answer;
    try {
        answer.emplace(look_up(hook, host, port));
    } catch (...) {
        // No memory even for the error: nothing is handed on (see below).
    }
    // Under the lock, so that an abandon() that has returned has seen the last of `deliver`.
    std::lock_guard lock(call->mutex);
    call->answered = true;
    if (call->left_waiting) left_waiting.fetch_sub(1);
    if (!call->deliver) return;
    if (answer) {
        try {
            call->deliver(std::move(*answer));
        } catch (...) {
            // Not handed on (no memory to post it): the connect ends at its deadline or stop.
        }
    }
    call->deliver = nullptr;
}

}  // namespace

Result<NameLookup> NameLookup::start(std::string host, std::uint16_t port, Deliver deliver) {
    if (left_waiting.load() >= max_waiting_name_lookups)
        return fail(
            "{} earlier name lookups are still waiting for the system's answer; check this computer's network "
            "connection and its name server (DNS), then start again",
            max_waiting_name_lookups);
    try {
        auto call = std::make_shared<NameLookupCall>();
        call->deliver = std::move(deliver);
        std::thread(run, call, name_lookup_hook.load(), std::move(host), port).detach();
        return NameLookup(std::move(call));
    } catch (const std::exception& e) {
        // No thread (std::system_error) or no memory for it (std::bad_alloc).
        return fail("no thread for the lookup: {}", e.what());
    }
}

NameLookup::~NameLookup() { abandon(); }

void NameLookup::abandon() {
    if (!call_) return;
    Deliver dropped;  // goes here, after the lock
    {
        std::lock_guard lock(call_->mutex);
        dropped.swap(call_->deliver);
        if (!call_->answered && !call_->left_waiting) {
            call_->left_waiting = true;
            left_waiting.fetch_add(1);
        }
    }
    call_.reset();
}

std::size_t waiting_name_lookups() { return left_waiting.load(); }

}  // namespace halyard::detail

#pragma once
// The name lookups of the WebSocket connect. The system's lookup (getaddrinfo) blocks the
// thread that calls it and cannot be interrupted, so each lookup runs on a short-lived
// thread of its own: a lookup that never answers holds only its own thread, never a later
// lookup. A connect that gives up abandons its lookup, and the answer, however late it
// comes, is dropped on that thread, which may outlive the connect and its client.
//
// Such a lookup, left waiting for the system, counts against max_waiting_name_lookups from
// its abandon until the system answers it; while that many are left, a new lookup fails at
// once rather than add one more thread that may never end. A lookup whose connect still
// waits for it never counts: it ends with its answer or with its connect, which gives up at
// its deadline (and so leaves it waiting), so any number of connects at once may look up
// names that answer in time.
//
// Threading: start, abandon and the destructor on any thread; `deliver` is called on the
// lookup's thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace halyard::detail {

// Each stop or time-out during a lookup the system does not answer leaves one such thread
// behind until it does; a handful covers a run of retries, and more would only pile up.
inline constexpr std::size_t max_waiting_name_lookups = 8;

// The addresses, or the bare cause (such as "Host not found (authoritative)").
using NameLookupAnswer = Result<std::vector<boost::asio::ip::tcp::endpoint>>;

// What a lookup and its thread share.
struct NameLookupCall;

class NameLookup {
public:
    // Must return soon: it hands the answer on (posts it), nothing more.
    using Deliver = std::function<void(NameLookupAnswer)>;

    // Starts looking up `host` for `port`; `deliver` is called once with the answer unless
    // the lookup is abandoned first (or no memory is left to form the answer). Fails at once
    // when max_waiting_name_lookups lookups are left waiting or no thread can be had.
    static Result<NameLookup> start(std::string host, std::uint16_t port, Deliver deliver);

    NameLookup(NameLookup&&) = default;
    NameLookup& operator=(NameLookup&&) = delete;
    // Abandons the lookup.
    ~NameLookup();

    // From now on `deliver` is not called, and a call under way has returned (so what it
    // uses may go). Its thread runs on until the system answers; until then the lookup is
    // left waiting.
    void abandon();

private:
    explicit NameLookup(std::shared_ptr<NameLookupCall> call) : call_(std::move(call)) {}
    std::shared_ptr<NameLookupCall> call_;
};

// Lookups left waiting: abandoned, and not answered by the system yet.
std::size_t waiting_name_lookups();

}  // namespace halyard::detail

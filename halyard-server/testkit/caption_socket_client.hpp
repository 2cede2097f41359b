#pragma once
// A test client of the server's caption socket: connects to ws://127.0.0.1:PORT/ws/captions
// (with an optional query), reads every JSON frame on a thread of its own until it is
// destroyed, and lets the test wait for frames.
//
//   CaptionSocketClient socket(port, "view=overlay");
//   std::optional<Json> first = socket.next(10s);   // frames one by one, in arrival order
//   socket.wait_for([](const std::vector<Json>& all) { return all.size() > 3; }, 10s);
//
// Threading: every method may be called from any thread; `next` keeps one read position.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json_util.hpp"

namespace halyard::testkit {

class CaptionSocketClient {
public:
    // Throws when the connection or the WebSocket handshake fails. A `receive_buffer_bytes`
    // above zero makes the connection take in little at a time, as a slow page does, so
    // that the server's larger frames go out in parts.
    explicit CaptionSocketClient(std::uint16_t port, std::string_view query = {}, int receive_buffer_bytes = 0);
    ~CaptionSocketClient();
    CaptionSocketClient(const CaptionSocketClient&) = delete;
    CaptionSocketClient& operator=(const CaptionSocketClient&) = delete;

    // Every frame received so far (a frame that is not JSON stands as a discarded value).
    std::vector<Json> frames() const;
    std::size_t size() const;
    // Waits until `pred` holds for the frames received so far; false when it does not
    // within `timeout`, or no longer can because the connection ended.
    bool wait_for(const std::function<bool(const std::vector<Json>&)>& pred, std::chrono::milliseconds timeout);
    // The frame after the one `next` gave last; nullopt when none comes within `timeout`
    // or the connection ended.
    std::optional<Json> next(std::chrono::milliseconds timeout);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace halyard::testkit

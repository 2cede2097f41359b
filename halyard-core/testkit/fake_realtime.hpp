#pragma once
// A fake realtime speech-translation service for tests: a WebSocket endpoint on 127.0.0.1
// (plain "ws://" or "wss://" with a throw-away certificate) built on Beast's own server
// side, plus an HTTP(S) session endpoint (a FakePeer serving the same certificate), so one
// CA file trusts both. It records the upgrade request and every frame it receives, and
// plays scripted actions back when things happen on the connection. Hostile behaviours:
// floods of messages, a connection that stalls before TLS or the upgrade answer, ends of
// the stream without a close frame, frames that break the protocol and a peer that stops
// reading.
//
// Threading: runs on a thread of its own; every method may be called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/fake_peer.hpp"

namespace halyard::testkit {

// One frame the service received from the client.
struct RealtimeFrame {
    enum class Kind { text, binary, close };
    Kind kind = Kind::text;
    std::string data;                // close: the reason
    std::uint16_t close_status = 0;  // close only; 0: a close frame without a status
};

// When an action runs.
enum class RealtimeTrigger {
    connected,     // right after the upgrade
    first_audio,   // after the first audio frame (binary, or text holding source_media_chunk)
    end_of_media,  // after the text frame holding end_of_source_media
    client_close,  // on the client's close frame, before the service's close reply (ws:// only;
                   // only text and binary actions)
};

struct RealtimeAction {
    enum class Kind { text, binary, ping, close, raw_frame, stop_reading, abrupt_close, end_without_close, flood };
    Kind kind = Kind::text;
    std::string data;       // close: the reason, sent as it is (UTF-8 or not); raw_frame: the payload
    std::size_t count = 1;  // flood only
    std::uint16_t close_status = 1000;  // close only; 0: a close frame without a status
    std::uint8_t head = 0;              // raw_frame only: FIN, the reserved bits and the opcode

    static RealtimeAction text(std::string s) { return {Kind::text, std::move(s)}; }
    static RealtimeAction binary(std::string s) { return {Kind::binary, std::move(s)}; }
    static RealtimeAction ping() { return {Kind::ping, {}}; }
    // A normal closing handshake started by the service.
    static RealtimeAction close() { return {Kind::close, {}}; }
    // A closing handshake with another status (at most 123 bytes of reason).
    static RealtimeAction close(std::uint16_t status, std::string reason) {
        return {Kind::close, std::move(reason), 1, status};
    }
    // A close frame holding exactly `payload`, which Beast would not build (one byte, say);
    // then the service reads on, as after raw_frame.
    static RealtimeAction close_frame(std::string payload) { return raw_frame(0x88, std::move(payload)); }
    // An unmasked frame of the first byte `head` (FIN, reserved bits, opcode), the length and
    // `payload`, written beneath Beast, which builds only sound frames; then the next action,
    // or the service reads on (and records the client's close frame).
    static RealtimeAction raw_frame(std::uint8_t head, std::string payload) {
        return {Kind::raw_frame, std::move(payload), 1, 0, head};
    }
    // From now on nothing is read: what the client sends piles up unread, until the client
    // ends the connection or the service stops.
    static RealtimeAction stop_reading() { return {Kind::stop_reading, {}}; }
    // The TCP connection dropped without a close frame (and, over TLS, without
    // close_notify).
    static RealtimeAction abrupt_close() { return {Kind::abrupt_close, {}}; }
    // The stream ends in order beneath the WebSocket, still without a close frame: over
    // TLS close_notify and then the TCP close, else the TCP close of our side.
    static RealtimeAction end_without_close() { return {Kind::end_without_close, {}}; }
    // `count` text messages as fast as the connection takes them, each `pattern` with every
    // "{n}" replaced by its number (0, 1, ...).
    static RealtimeAction flood(std::string pattern, std::size_t count) {
        return {Kind::flood, std::move(pattern), count};
    }
};

struct RealtimeStep {
    RealtimeTrigger when;
    RealtimeAction action;
};

// Where a connection stops going on, until the client gives up.
enum class RealtimeStall {
    none,
    after_accept,    // takes the TCP connection and reads nothing: no TLS, no upgrade
    upgrade_answer,  // reads the upgrade request (after TLS) and never answers it
};

struct FakeRealtimeOptions {
    bool tls = false;
    RealtimeStall stall = RealtimeStall::none;
    // Names the certificate is valid for.
    std::string subject_alt_names = "DNS:localhost,IP:127.0.0.1";
    // Answer the upgrade request with this HTTP status instead (0: accept).
    int refuse_upgrade_status = 0;
};

class FakeRealtimeService {
public:
    explicit FakeRealtimeService(FakeRealtimeOptions options = {});
    ~FakeRealtimeService();
    FakeRealtimeService(const FakeRealtimeService&) = delete;
    FakeRealtimeService& operator=(const FakeRealtimeService&) = delete;

    std::uint16_t port() const;
    // "ws://127.0.0.1:{port}{path}" ("wss" with TLS).
    std::string ws_url(std::string_view path = "/v3/voice/realtime/connect") const;
    // The CA file that trusts both endpoints (TLS only; removed with the service).
    std::string ca_file() const;
    // The session endpoint, an HTTP(S) peer with the same certificate.
    FakePeer& http();

    // The actions for the next connections (set before the client connects).
    void script(std::vector<RealtimeStep> steps);

    // The last upgrade request (method "GET", its target and headers).
    std::optional<PeerRequest> upgrade_request() const;
    // Connections taken, stalled ones included.
    std::size_t connection_count() const;
    bool wait_for_connections(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Text and binary messages written on the last connection so far.
    std::size_t messages_sent() const;
    // Frames received on the last connection, in arrival order, the client's close frame
    // with its status and reason.
    std::vector<RealtimeFrame> frames() const;
    bool wait_for_frames(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // True once the last connection has ended.
    bool wait_until_ended(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
    std::unique_ptr<FakePeer> http_;
};

}  // namespace halyard::testkit

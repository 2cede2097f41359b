#pragma once
// The start request of a session and the managed session it may carry: plain records
// shared by the HTTP layer, which reads them, and the session runtime, which keeps them.

#include <optional>
#include <string>

namespace halyard {

struct ManagedSessionInfo {
    std::string session_id;
    std::string license_token;
    std::optional<std::string> voice_ws_url;
    std::optional<std::string> license_api_base_url;
    bool operator==(const ManagedSessionInfo&) const = default;
};

struct StartRequest {
    std::string mode;
    std::optional<std::string> device_id;
    std::optional<std::string> audio_file;
    std::optional<ManagedSessionInfo> managed_session;
    bool operator==(const StartRequest&) const = default;
};

}  // namespace halyard

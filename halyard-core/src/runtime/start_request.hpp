#pragma once
// What a session start asks for: the mode, its input (a device or an audio file) and the
// managed session the operator page hands over, if any. Plain records, copied freely.

#include <optional>
#include <string>

namespace halyard {

// The managed session the operator page hands over with a start request.
struct ManagedSessionInfo {
    std::string session_id;
    std::string license_token;
    std::optional<std::string> voice_ws_url;
    std::optional<std::string> license_api_base_url;

    bool has_voice_ws_url() const;
    bool operator==(const ManagedSessionInfo&) const = default;
};

struct StartRequest {
    std::string mode;
    std::optional<std::string> device_id;
    std::optional<std::string> audio_file;
    std::optional<ManagedSessionInfo> managed_session;
};

}  // namespace halyard

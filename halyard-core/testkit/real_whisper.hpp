#pragma once
// The real whisper-server for tests: the binary that scripts/whisper-server.sh builds into
// the cache folder, a random-weight model, and a launcher script that records the process
// id so the test ends exactly the server it started.
//
//     RealWhisper real;                       // fails the test when the binary is missing
//     config.whisper.server_executable = real.launcher();
//     config.whisper.model_path = real.model();
//     config.whisper.server_port = real.port();

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace halyard::testkit {

// HALYARD_WHISPER_SERVER when set, else the cache folder's binary
// (${HALYARD_CACHE_DIR:-/var/cache/halyard}/whisper-server-nodejs-whisper-0.3.1/bin).
std::filesystem::path real_whisper_server_path();

// A loopback port that nothing listens on right now.
std::uint16_t unused_loopback_port();

class RealWhisper {
public:
    RealWhisper();
    ~RealWhisper();  // ends the server this launcher started, if any
    RealWhisper(const RealWhisper&) = delete;
    RealWhisper& operator=(const RealWhisper&) = delete;

    // Empty when everything is in place; else what is missing.
    const std::string& error() const { return error_; }
    const std::filesystem::path& launcher() const { return launcher_; }
    const std::filesystem::path& model() const { return model_; }
    std::uint16_t port() const { return port_; }
    // The started server's process id, once the launcher ran.
    std::optional<pid_t> pid() const;
    // The arguments the launcher was given, one a line.
    std::string arguments() const;

private:
    std::filesystem::path dir_;
    std::filesystem::path launcher_;
    std::filesystem::path model_;
    std::uint16_t port_ = 0;
    std::string error_;
};

}  // namespace halyard::testkit

#pragma once
// Client of the local recognition server (whisper-server). This holds the parts that need
// no network: where the model and the server executable are, and the server's address.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace halyard {

// The path itself when absolute, else joined onto the project root.
std::filesystem::path resolve_project_path(const std::filesystem::path& root, const std::filesystem::path& path);
// An executable given with a folder part, or found on PATH; no extension is ever added.
std::optional<std::filesystem::path> find_executable(std::string_view name);

class LocalWhisperClient {
public:
    LocalWhisperClient(std::filesystem::path root, WhisperConfig config)
        : root_(std::move(root)), config_(std::move(config)) {}

    std::string base_url() const;
    std::filesystem::path model_path() const;
    // Something exists at the model path and the configured executable is found;
    // neither probes nor starts the server.
    bool is_available() const;

    const WhisperConfig& config() const { return config_; }

private:
    std::filesystem::path root_;
    WhisperConfig config_;
};

}  // namespace halyard

#pragma once
// A private PulseAudio server with a virtual microphone for the life of the object
// (scripts/virtual-mic.sh), with the client environment pointed at it and restored
// afterwards, so PortAudio's ALSA "default" device records what `play` plays into it.
// Also makes speech files with espeak-ng and sox.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halyard::testkit {

// Runs a shell command; returns its exit status and leaves its output in `output`.
int run_command(const std::string& command, const std::filesystem::path& log, std::string& output);

class VirtualMic {
public:
    // `script` is the path of scripts/virtual-mic.sh.
    explicit VirtualMic(std::filesystem::path script);
    ~VirtualMic();
    VirtualMic(const VirtualMic&) = delete;
    VirtualMic& operator=(const VirtualMic&) = delete;

    bool started() const { return started_; }
    const std::string& error() const { return error_; }
    const std::filesystem::path& dir() const { return dir_; }

    // Plays the file into the microphone; returns when it has been played.
    int play(const std::filesystem::path& wav, std::string& out);
    // Writes `text` as espeak-ng speech with `pad_s` seconds of silence after it; returns
    // the file, or an empty path with the tool's output in `out`.
    std::filesystem::path speech(const std::string& name, const std::string& text, double pad_s, std::string& out);

private:
    std::filesystem::path dir_;
    std::filesystem::path script_;
    bool started_ = false;
    std::string error_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace halyard::testkit

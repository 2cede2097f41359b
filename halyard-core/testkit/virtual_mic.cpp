/*
 * Runs an external script and two speech tools through the shell, sending each command's output to
 * a log file and reading it back for the caller. The constructor makes a temporary folder, has the
 * script start a server for it and only then points the process environment there; the destructor
 * puts the environment back before it has the script stop. The environment belongs to the whole
 * process, so objects whose lives overlap must go in reverse order of creation.
 */
#include "testkit/virtual_mic.hpp"

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace halyard::testkit {

namespace fs = std::filesystem;

namespace {

std::string read_text_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

// The log is read before the status is examined, so `output` is filled for a failed command too.
// An exit with 3 gives 3, a shell ended by a signal gives 128, and -1 means that no shell could be
// run.
int run_command(const std::string& command, const fs::path& log, std::string& output) {
    const int status = std::system((command + " >'" + log.string() + "' 2>&1").c_str());
    output = read_text_file(log);
    if (status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

VirtualMic::VirtualMic(fs::path script) : script_(std::move(script)) {
    char tmpl[] = "/tmp/halyard-mic.XXXXXX";
    if (!mkdtemp(tmpl)) {
        error_ = "could not create a private folder for PulseAudio";
        return;
    }
    dir_ = tmpl;
    std::string out;
    // The log lies beside the folder, not in it: /tmp/halyard-mic.Ab12Cd gets
    // /tmp/halyard-mic.Ab12Cd.start.log.
    if (run_command("bash '" + script_.string() + "' start '" + dir_.string() + "'",
                    dir_.parent_path() / (dir_.filename().string() + ".start.log"), out) != 0) {
        error_ = "PulseAudio could not be started for the virtual microphone: " + out;
        // `dir_` stays set, so the destructor still runs the script's stop; `saved_` is empty, so
        // the environment is left alone.
        return;
    }
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"XDG_RUNTIME_DIR", dir_.string()},
          {"HOME", dir_.string()},
          {"PULSE_SERVER", "unix:" + (dir_ / "pulse" / "native").string()},
          {"PULSE_CLIENTCONFIG", (dir_ / "client.conf").string()}}) {
        const char* old = std::getenv(name.c_str());
        // Copied before setenv replaces it; nullopt records an unset variable, which the
        // destructor removes rather than leaving it empty.
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        setenv(name.c_str(), value.c_str(), 1);
    }
    started_ = true;
}

VirtualMic::~VirtualMic() {
    for (const auto& [name, value] : saved_) {
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
    if (!dir_.empty()) {
        std::string out;
        const fs::path log = dir_.parent_path() / (dir_.filename().string() + ".stop.log");
        run_command("bash '" + script_.string() + "' stop '" + dir_.string() + "'", log, out);
        std::error_code ec;
        fs::remove(log, ec);
        fs::remove(dir_.parent_path() / (dir_.filename().string() + ".start.log"), ec);
    }
}

int VirtualMic::play(const fs::path& wav, std::string& out) {
    return run_command("bash '" + script_.string() + "' play '" + dir_.string() + "' '" + wav.string() + "'",
                       dir_ / "play.log", out);
}

fs::path VirtualMic::speech(const std::string& name, const std::string& text, double pad_s, std::string& out) {
    const fs::path raw = dir_ / (name + ".raw.wav");
    const fs::path padded = dir_ / (name + ".wav");
    if (run_command("espeak-ng -s 170 -w '" + raw.string() + "' '" + text + "'", dir_ / "espeak.log", out) != 0)
        return {};
    if (run_command("sox '" + raw.string() + "' '" + padded.string() + "' pad 0 " + std::to_string(pad_s),
                    dir_ / "sox.log", out) != 0)
        return {};
    return padded;
}

}  // namespace halyard::testkit

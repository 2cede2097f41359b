#pragma once
// Client of the local recognition server (whisper-server): finds out whether the server
// answers, starts it on demand with the configured model and waits for it, sends it a WAV
// file or a block of 16-bit samples and turns its reply into one line of text.
//
//     LocalWhisperClient whisper(project_root, config.whisper, runtime.recognition_files());
//     auto transcript = co_await whisper.transcribe_pcm(pcm, 16000, WhisperPass::transcribe);
//
// A started server is never stopped: it keeps running after the call, the session and the
// program, and later calls find it up. It inherits no descriptor of this process.
//
// Threading: one task uses a client at a time; the asynchronous calls run on the calling
// coroutine's executor. Its file work (a segment's folder and file, reading the audio file,
// looking for and starting the server) runs on the share of a blocking pool it is given,
// else in place. A segment's files never outlast the call: whatever the write made is
// removed once nobody waits for it, also when the call is cancelled or the pool ends first.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/pool_share.hpp"
#include "base/error.hpp"
#include "config/config.hpp"

namespace halyard {

class HttpClient;

// What the server is asked for: the text in the configured language, or English.
enum class WhisperPass { transcribe, translate };

struct WhisperTranscript {
    std::string text;      // lines trimmed and joined with one blank; may be empty
    std::string language;  // "en" for a translate pass, else the configured language
};

// The path itself when absolute, else joined onto the project root.
std::filesystem::path resolve_project_path(const std::filesystem::path& root, const std::filesystem::path& path);
// An executable given with a folder part, or found on PATH; no extension is ever added.
std::optional<std::filesystem::path> find_executable(std::string_view name);

// A new, empty folder "halyard-whisper-{pid}-{ms}-{counter}" in the system's temporary
// folder, created exclusively with owner-only rights: a folder that already exists under
// that name (anyone may create one) is never reused; the next counter value is tried.
Result<std::filesystem::path> create_whisper_temp_dir();
// The same under `base` with the given clock reading (for tests).
Result<std::filesystem::path> create_whisper_temp_dir_in(const std::filesystem::path& base, std::uint64_t now_ms);

enum class FileCreation {
    replace,    // create or replace the file
    exclusive,  // the file must not exist yet; created owner-only
};
// The 44-byte PCM WAV header (mono, 16 bits) followed by the sample bytes, unchecked.
Status write_wav_file(const std::filesystem::path& path, std::string_view pcm, std::uint32_t sample_rate,
                      FileCreation creation = FileCreation::replace);
// The WAV bytes that write_wav_file writes.
std::string wav_bytes(std::string_view pcm, std::uint32_t sample_rate);

// Each line through strip_timestamp_prefix; the lines left, joined with one blank.
std::string clean_whisper_text(std::string_view text);
// The trimmed line without a leading "[...]" part; nothing when that leaves it empty.
std::optional<std::string> strip_timestamp_prefix(std::string_view line);

// The text of a multipart "temperature" part: shortest decimal form, never an exponent.
std::string whisper_temperature_text(float temperature);
// The wait for a started server: max(timeout, 1) s, a value that is not a number counts
// as 1, and an infinite or huge one is bounded to a day.
std::chrono::milliseconds whisper_start_wait(float server_timeout_seconds);

class LocalWhisperClient {
public:
    static constexpr std::chrono::seconds request_timeout{120};
    static constexpr std::chrono::milliseconds probe_timeout{1500};
    static constexpr std::chrono::milliseconds start_poll_interval{500};

    // Never fails. `files` (optional) is the share of a blocking pool its file work runs on;
    // every request without a time-out of its own is bounded by `request_timeout_ms`.
    LocalWhisperClient(std::filesystem::path root, WhisperConfig config, std::optional<PoolShare> files = std::nullopt,
                       std::chrono::milliseconds request_timeout_ms = request_timeout);

    std::string base_url() const;
    std::filesystem::path model_path() const;
    // Something exists at the model path and the configured executable is found;
    // neither probes nor starts the server.
    bool is_available() const;
    // The same for a model path and an executable worked out before.
    static bool is_available(const std::filesystem::path& model_path, std::string_view executable);
    // The program the configured engine runs: the server's, or the command-line one's.
    const std::string& executable_name() const;

    // GET "{base}/" within 1.5 s answered with a 2xx status.
    boost::asio::awaitable<bool> server_is_up() const;
    // The whole file in one recognition request; starts the server first when it does not
    // answer and autostart is on.
    boost::asio::awaitable<Result<WhisperTranscript>> transcribe_file(std::filesystem::path audio_file,
                                                                      WhisperPass pass) const;
    // The samples (little-endian signed 16-bit mono) as a temporary WAV file; a copy is kept
    // under "tmp/whisper-segments" when keep_temp_audio is on.
    boost::asio::awaitable<Result<WhisperTranscript>> transcribe_pcm(std::string pcm, std::uint32_t sample_rate,
                                                                     WhisperPass pass) const;

    const WhisperConfig& config() const { return config_; }

private:
    boost::asio::awaitable<Status> ensure_server() const;
    // Made on first use: the status record builds a client per request and never sends.
    const std::shared_ptr<HttpClient>& http() const;

    std::filesystem::path root_;
    WhisperConfig config_;
    std::optional<PoolShare> files_;
    std::chrono::milliseconds request_timeout_ms_;
    struct Lazy {
        std::once_flag once;
        std::shared_ptr<HttpClient> http;
    };
    std::shared_ptr<Lazy> lazy_ = std::make_shared<Lazy>();
};

}  // namespace halyard

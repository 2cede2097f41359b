/*
 * Turns recorded speech into text through a whisper-server process reached over HTTP.
 * transcribe_pcm writes the samples as a WAV file into a folder of its own, hands that to
 * transcribe_file and removes the folder afterwards; transcribe_file makes sure the server
 * answers, starting it if allowed, uploads the file and cleans the text of the reply. Disk work of
 * these calls goes to a share of a thread pool when the client has one. The folder changes hands
 * under the lock of SegmentWrite, so that a call which ends early still leads to its removal.
 */
#include "local_whisper/local_whisper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "async/pool_share.hpp"
#include "async/task.hpp"
#include "base/detail/disk_call_hook.hpp"
#include "base/file_util.hpp"
#include "base/json_util.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "local_whisper/server_process.hpp"
#include "net/http_client.hpp"

namespace halyard {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// An absolute path stands as it is; "models/a.bin" under the root "/opt/app" gives
// "/opt/app/models/a.bin".
fs::path resolve_project_path(const fs::path& root, const fs::path& path) {
    if (path.is_absolute()) return path;
    return root / path;
}

namespace {

// Whatever exists and is not a folder counts. Symbolic links are followed, and a path that cannot
// be examined reads as absent.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

// Shared by the whole process, so two segments begun in the same millisecond still get different
// folder names.
std::atomic<std::uint64_t> temp_dir_counter{0};

constexpr std::string_view segment_file_name = "segment.wav";

// On the client's share of the pool when it has one, else in place (tests without a runtime).
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_pool(const std::optional<PoolShare>& files, F fn,
                                                 Unwaited unwaited = Unwaited::is_skipped) {
    if (files) co_return co_await files->run(std::move(fn), unwaited);
    // Runs fn to its end without suspending, so unwaited has nothing to decide here.
    co_return fn();
}

// A new segment folder holding the samples as a WAV file; the folder, or an error (and no
// folder left behind).
Result<fs::path> write_segment_file(std::string_view pcm, std::uint32_t sample_rate);
// Removes a segment's folder, first copying its WAV file into `keep_in` when given.
void remove_segment_folder(const fs::path& dir, const std::optional<fs::path>& keep_in);

// The removal of a segment's folder as a call of its own, which happens once however it
// goes: run, or destroyed unrun (a pool that ends before its turn), the folder goes.
class SegmentRemoval {
public:
    SegmentRemoval(fs::path dir, std::optional<fs::path> keep_in) : dir_(std::move(dir)), keep_in_(std::move(keep_in)) {}
    // A moved-from path is not guaranteed to be empty, so it is cleared by hand. Otherwise the
    // destructor of the emptied object could remove the folder while its new owner still counts on
    // it.
    SegmentRemoval(SegmentRemoval&& other) noexcept
        : dir_(std::exchange(other.dir_, fs::path())), keep_in_(std::move(other.keep_in_)) {}
    SegmentRemoval& operator=(SegmentRemoval&&) = delete;
    ~SegmentRemoval() { (*this)(); }
    void operator()() {
        if (dir_.empty()) return;
        // dir_ is cleared before the removal starts, so a second call, or the destructor after a
        // run, returns at once.
        remove_segment_folder(std::exchange(dir_, fs::path()), keep_in_);
    }

private:
    fs::path dir_;
    std::optional<fs::path> keep_in_;
};

// Between a segment's write on the pool and the call that waits for it. A write that ends
// after its waiter has gone removes what it made itself; a waiter that goes after the write
// ended, before it has taken the folder for its own removal, has the folder removed.
struct SegmentWrite {
    // Guards the two fields below. The slow disk work is done outside it, so neither side waits
    // for the other's files.
    std::mutex mutex;
    bool waiter_gone = false;
    std::optional<fs::path> untaken;  // written, and its removal not yet under way

    // On the pool.
    Result<fs::path> write(std::string_view pcm, std::uint32_t sample_rate) {
        auto dir = write_segment_file(pcm, sample_rate);
        if (!dir) return dir;
        {
            std::lock_guard lock(mutex);
            // The test and the hand-over are one step under the lock. Were they apart, the waiter
            // could leave in between and the folder would belong to nobody.
            if (!waiter_gone) {
                untaken = *dir;
                return dir;
            }
        }
        // The waiter has gone and will not look again, so this side removes the folder, without a
        // debug copy.
        remove_segment_folder(*dir, std::nullopt);
        return fail("the speech segment was no longer wanted");
    }
    // The folder for the waiter's own removal, if it still stands.
    std::optional<fs::path> take() {
        // Take and the waiter's destructor both empty the field under the lock, so only one of
        // them can get the folder.
        std::lock_guard lock(mutex);
        return std::exchange(untaken, std::nullopt);
    }
};

// Held by the waiting call for as long as it lives: however it ends (returned, cancelled,
// destroyed unresumed), a folder that it has not taken is removed on the pool.
class SegmentWaiter {
public:
    SegmentWaiter(std::shared_ptr<SegmentWrite> write, std::optional<PoolShare> files)
        : write_(std::move(write)), files_(std::move(files)) {}
    // A copy would mark the waiter as gone as soon as the first of the two ended.
    SegmentWaiter(const SegmentWaiter&) = delete;
    SegmentWaiter& operator=(const SegmentWaiter&) = delete;
    // Three cases meet here. If the write is still running, the flag tells it to clean up after
    // itself; if it has ended and its folder was not taken, the folder is collected here; if it
    // was taken or the write failed, nothing is left to do.
    ~SegmentWaiter() {
        std::optional<fs::path> left;
        {
            std::lock_guard lock(write_->mutex);
            write_->waiter_gone = true;
            left = std::exchange(write_->untaken, std::nullopt);
        }
        if (!left) return;
        // Without a pool the object stays local and its destructor removes the folder at the end
        // of this scope. The same destructor covers a posted job that is destroyed without having
        // run.
        SegmentRemoval removal(std::move(*left), std::nullopt);
        if (files_) files_->post(std::move(removal));
    }

private:
    // Shared with the pool job, which may still be writing when the waiting call has gone.
    std::shared_ptr<SegmentWrite> write_;
    std::optional<PoolShare> files_;
};

std::uint64_t wall_clock_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0 rather than the huge number that the unsigned cast would
    // make of a negative one.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// WAV numbers are little-endian: 0x0102 goes out as the bytes 02 01, whatever the byte order of
// the machine.
void put_u16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

Status write_all_fd(int fd, std::string_view data) {
    // write may accept only part of the data, so the loop goes on with the rest. EINTR means that
    // a signal came before a byte was written, and the same piece is tried again.
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// "500 Internal Server Error"; "599 <unknown status code>" for a number without a phrase.
std::string status_text(int status) {
    const auto phrase = http_reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

}  // namespace

std::optional<fs::path> find_executable(std::string_view name) {
    const fs::path candidate{std::string(name)};
    // Counts path components: "bin/tool" has two and is first tried as it stands, relative to the
    // current directory, while "tool" has one and is looked for in PATH only.
    const auto components = std::distance(candidate.begin(), candidate.end());
    if (components >= 2 && is_file(candidate)) return candidate;
    const char* path_var = std::getenv("PATH");
    if (path_var == nullptr) return std::nullopt;
    std::string_view rest(path_var);
    while (true) {
        const auto sep = rest.find(':');
        const std::string_view entry = rest.substr(0, sep);
        // Joining follows the rules of std::filesystem: an empty entry, as in "/bin::/usr/bin",
        // leaves the bare name and so means the current directory, and an absolute candidate
        // replaces the entry altogether.
        const fs::path joined = fs::path(std::string(entry)) / candidate;
        if (is_file(joined)) return joined;
        if (sep == std::string_view::npos) break;
        rest.remove_prefix(sep + 1);
    }
    return std::nullopt;
}

Result<fs::path> create_whisper_temp_dir() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return fail(ec.message());
    return create_whisper_temp_dir_in(base, wall_clock_ms());
}

Result<fs::path> create_whisper_temp_dir_in(const fs::path& base, std::uint64_t now_ms) {
    // Missing parents of the temporary folder itself are created; the segment folder never
    // is created over an existing one.
    std::error_code ec;
    // The error is not looked at here: if the folder is still missing, mkdir below fails and its
    // error is the one reported.
    fs::create_directories(base, ec);
    const auto pid = static_cast<long>(::getpid());
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The counter moves on with each attempt, so a name that is taken leads to a different one
        // on the next pass.
        const fs::path dir = base / fmt::format("halyard-whisper-{}-{}-{}", pid, now_ms, temp_dir_counter++);
        // mkdir tests and creates in one step and fails with EEXIST if something is already there,
        // so a returned folder is new. Mode 0700 keeps other users out of the recording.
        if (::mkdir(dir.c_str(), 0700) == 0) return dir;
        // Only a taken name is worth another attempt; other errors, such as a missing permission,
        // go straight to the caller.
        if (errno != EEXIST) return fail(os_error_text(errno));
    }
    return fail(os_error_text(EEXIST));
}

// Puts a 44-byte header before the samples, which must already be 16-bit little-endian mono
// because they are appended unchanged. One second at 16000 Hz is 32000 bytes of pcm, which gives a
// data length of 32000, a RIFF length of 32036 and 32044 bytes in all.
std::string wav_bytes(std::string_view pcm, std::uint32_t sample_rate) {
    const auto data_len = static_cast<std::uint32_t>(pcm.size());
    std::string out;
    out.reserve(44 + pcm.size());
    out += "RIFF";
    // The RIFF length leaves out the tag and the length field themselves, hence 36 and not 44.
    put_u32(out, 36 + data_len);
    out += "WAVE";
    out += "fmt ";
    // Size of the format fields that follow: 2 + 2 + 4 + 4 + 2 + 2 = 16 bytes.
    put_u32(out, 16);
    // Format 1 is uncompressed PCM; the 1 after it is the number of channels.
    put_u16(out, 1);
    put_u16(out, 1);
    put_u32(out, sample_rate);
    // Bytes per second, which for one channel of two-byte samples is twice the rate.
    put_u32(out, sample_rate * 2);
    // Bytes per sample frame, followed by the bits per sample; both have to agree with the factor
    // 2 above.
    put_u16(out, 2);
    put_u16(out, 16);
    out += "data";
    put_u32(out, data_len);
    out.append(pcm);
    return out;
}

Status write_wav_file(const fs::path& path, std::string_view pcm, std::uint32_t sample_rate, FileCreation creation) {
    const std::string bytes = wav_bytes(pcm, sample_rate);
    // The exclusive form refuses a file or symbolic link that is already there, and its mode 0600
    // leaves the recording to its owner. The other form empties and rewrites an existing file.
    const int flags = creation == FileCreation::exclusive ? O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC
                                                          : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    const int fd = ::open(path.c_str(), flags, creation == FileCreation::exclusive ? 0600 : 0644);
    if (fd < 0) return fail(os_error_text(errno));
    Status written = write_all_fd(fd, bytes);
    // close can report a write error that write did not, so its result counts too, but it does not
    // replace an earlier error. The descriptor is closed in both cases.
    if (::close(fd) != 0 && written) written = fail(os_error_text(errno));
    return written;
}

namespace {

Result<fs::path> write_segment_file(std::string_view pcm, std::uint32_t sample_rate) {
    auto dir = create_whisper_temp_dir();
    if (!dir) return fail(dir.error());
    const fs::path wav = *dir / segment_file_name;
    detail::before_disk_call(detail::DiskCall::write_segment, wav);
    if (auto written = write_wav_file(wav, pcm, sample_rate, FileCreation::exclusive); !written) {
        std::error_code ec;
        // The caller gets the folder's path only on success, so after a failed write nobody else
        // could remove it.
        fs::remove_all(*dir, ec);
        return fail(written.error());
    }
    return *dir;
}

void remove_segment_folder(const fs::path& dir, const std::optional<fs::path>& keep_in) {
    std::error_code ec;
    if (keep_in) {
        fs::create_directories(*keep_in, ec);
        if (ec) {
            // A debug copy never costs the transcription.
            log_target(log_targets::local_whisper)
                ->warn("could not keep the speech segment folder={} error={}", path_to_utf8_lossy(*keep_in),
                       ec.message());
        } else {
            std::string stem = dir.filename().string();
            if (stem.empty() || !is_valid_utf8(stem)) stem = "segment";
            // The copy is named after the segment's folder, since the WAV file has the same name
            // in each of them and the copies would overwrite one another.
            fs::copy_file(dir / segment_file_name, *keep_in / (stem + ".wav"), fs::copy_options::overwrite_existing, ec);
        }
    }
    // Stands outside the branch, so the folder goes even when the copy was not made. An error is
    // dropped, as there is no caller waiting for one.
    fs::remove_all(dir, ec);
}

}  // namespace

// "[00:00.000 --> 00:02.000] Hello" gives "Hello". Only a bracket at the very start is cut, and
// only up to its first "]"; without a closing one the line is kept whole. A line with nothing
// after the bracket, such as "[Music]", gives no text.
std::optional<std::string> strip_timestamp_prefix(std::string_view line) {
    std::string_view t = trim(line);
    if (t.empty()) return std::nullopt;
    if (t.front() == '[') {
        const auto close = t.find(']');
        if (close != std::string_view::npos) {
            t = trim(t.substr(close + 1));
            if (t.empty()) return std::nullopt;
        }
    }
    return std::string(t);
}

// Joins what is left of the lines with single spaces: "[0:00] Hello", an empty line and "[0:02]
// world" become "Hello world".
std::string clean_whisper_text(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    // After a final newline start equals the size; find and substr both accept that position, and
    // the empty line it yields is dropped.
    while (start <= text.size()) {
        const auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto cleaned = strip_timestamp_prefix(line)) {
            if (!out.empty()) out += ' ';
            out += *cleaned;
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// to_chars writes the shortest digits that read back as the same float, so 0.2f becomes "0.2" and
// not "0.200000003". It ignores the locale, so the decimal sign is a point, and the fixed format
// avoids an exponent.
std::string whisper_temperature_text(float temperature) {
    char buf[128];
    const auto r = std::to_chars(buf, buf + sizeof buf, temperature, std::chars_format::fixed);
    if (r.ec != std::errc{}) return "0";
    return std::string(buf, r.ptr);
}

std::chrono::milliseconds whisper_start_wait(float server_timeout_seconds) {
    constexpr double max_seconds = 24.0 * 3600.0;
    // NaN is replaced first because clamp cannot order it. The limits then give 1000 ms for 0 or a
    // negative setting, 2500 ms for 2.5 and one day for infinity, which keeps the cast to an
    // integer in range.
    double s = std::isnan(server_timeout_seconds) ? 1.0 : static_cast<double>(server_timeout_seconds);
    s = std::clamp(s, 1.0, max_seconds);
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(s * 1000.0)));
}

// ---- the client ----

LocalWhisperClient::LocalWhisperClient(fs::path root, WhisperConfig config, std::optional<PoolShare> files,
                                       std::chrono::milliseconds request_timeout_ms)
    : root_(std::move(root)), config_(std::move(config)), files_(std::move(files)), request_timeout_ms_(request_timeout_ms) {}

const std::shared_ptr<HttpClient>& LocalWhisperClient::http() const {
    // The client is built on first use, and once only even when several threads ask together; the
    // others wait until it is there.
    std::call_once(lazy_->once, [this] {
        HttpClientOptions options;
        options.timeout = request_timeout_ms_;
        lazy_->http = HttpClient::create(std::move(options));
    });
    return lazy_->http;
}

std::string LocalWhisperClient::base_url() const {
    return fmt::format("http://{}:{}", config_.server_host, config_.server_port);
}

fs::path LocalWhisperClient::model_path() const { return resolve_project_path(root_, config_.model_path); }

const std::string& LocalWhisperClient::executable_name() const {
    return config_.engine == "whisper_server" ? config_.server_executable : config_.executable;
}

bool LocalWhisperClient::is_available() const { return is_available(model_path(), executable_name()); }

// Looks at the disk only, so it can hold up the calling thread, and true does not mean that the
// server is running.
bool LocalWhisperClient::is_available(const fs::path& model_path, std::string_view executable) {
    detail::before_disk_call(detail::DiskCall::check_recognition_files, model_path);
    std::error_code ec;
    if (!fs::exists(model_path, ec)) return false;
    return find_executable(executable).has_value();
}

asio::awaitable<bool> LocalWhisperClient::server_is_up() const {
    HttpRequest probe = HttpRequest::get(base_url() + "/");
    // The probe has its own time-out, so a server that accepts the connection but does not answer
    // counts as down without using up the client's request time-out.
    probe.timeout = probe_timeout;
    auto response = co_await http()->send(std::move(probe));
    co_return response && response->is_success();
}

asio::awaitable<Status> LocalWhisperClient::ensure_server() const {
    if (co_await server_is_up()) co_return Status{};
    if (!config_.server_autostart) co_return fail("whisper-server is not running at {}", base_url());
    // Looking for the program and the model, and starting the child, wait on the disk.
    auto start = [config = config_, model = model_path()]() -> Status {
        const auto executable = find_executable(config.server_executable);
        if (!executable) return fail("whisper-server executable not found: {}", config.server_executable);
        std::error_code ec;
        if (!fs::exists(model, ec)) return fail("Whisper model not found: {}", path_to_utf8_lossy(model));
        log_target(log_targets::local_whisper)
            ->info("starting whisper-server executable={} model={} host={} port={}", path_to_utf8_lossy(*executable),
                   path_to_utf8_lossy(model), config.server_host, config.server_port);
        const std::vector<std::string> args = {"--host", config.server_host, "--port", std::to_string(config.server_port),
                                               "-m",     model.string(),     "-l",     config.language,
                                               "-nt"};
        if (auto spawned = spawn_detached_process(*executable, args); !spawned)
            return fail(spawned.error().context("spawning whisper-server"));
        return {};
    };
    if (auto started = co_await on_pool(files_, std::move(start)); !started) co_return started;

    // A process that has been started does not answer yet, so its address is polled until it does
    // or the wait runs out.
    const auto deadline = std::chrono::steady_clock::now() + whisper_start_wait(config_.server_timeout_seconds);
    for (;;) {
        // The deadline is tested before each probe, not during it, so the last probe may end
        // somewhat later.
        if (std::chrono::steady_clock::now() >= deadline)
            co_return fail("Timed out waiting for whisper-server at {}", base_url());
        if (co_await server_is_up()) co_return Status{};
        co_await sleep_for(start_poll_interval);
    }
}

asio::awaitable<Result<WhisperTranscript>> LocalWhisperClient::transcribe_file(fs::path audio_file,
                                                                               WhisperPass pass) const {
    // Comes first, so a different engine setting neither starts a server nor reads the file.
    if (config_.engine != "whisper_server")
        co_return fail("Vireo stage 3 supports whisper_server; configured engine is {}", config_.engine);
    if (auto up = co_await ensure_server(); !up) co_return fail(up.error());

    // Captures a copy, because audio_file is needed again below for the name of the upload.
    auto read = [audio_file] { return read_file_bytes(audio_file); };
    Result<std::string> bytes = co_await on_pool(files_, std::move(read));
    if (!bytes) co_return fail(bytes.error());

    const auto name = last_path_component(audio_file);
    std::string file_name = name ? name->string() : std::string();
    if (file_name.empty() || !is_valid_utf8(file_name)) file_name = "segment.wav";
    const bool translate = pass == WhisperPass::translate;
    std::vector<MultipartPart> parts;
    // The audio is moved into the part, so bytes must not be read from here on.
    parts.push_back({"file", file_name, "audio/wav", std::move(*bytes)});
    parts.push_back({"temperature", std::nullopt, "", whisper_temperature_text(config_.temperature)});
    parts.push_back({"temperature_inc", std::nullopt, "", "0.2"});
    parts.push_back({"response_format", std::nullopt, "", "json"});
    parts.push_back({"language", std::nullopt, "", config_.language});
    parts.push_back({"translate", std::nullopt, "", translate ? "true" : "false"});

    auto response = co_await http()->send(HttpRequest::post_multipart(base_url() + "/inference", std::move(parts)));
    if (!response) co_return fail(response.error());
    if (!response->is_success())
        co_return fail("whisper-server failed: {} {}", status_text(response->status), cut_outside_text(response->body));
    // Read strictly: a `text` given twice is refused rather than one of them kept.
    auto parsed = parse_json_strict(response->body, "whisper-server");
    if (!parsed) co_return fail(std::move(parsed.error()).context("error decoding response body"));
    const Json& reply = parsed->value;
    std::string text;
    RecordReader reader(reply, "WhisperServerResponse", &parsed->duplicate_keys);
    // A missing `text` is the empty text; a null one is not text.
    if (reply.is_object() && reply.contains("text")) reader.required("text", text);
    if (Status read = reader.finish(); !read)
        co_return fail(std::move(read.error()).context("error decoding response body"));
    // The translate pass gives English, so "en" is reported for it; otherwise the language is the
    // configured one and not one taken from the reply.
    co_return WhisperTranscript{clean_whisper_text(text), translate ? std::string("en") : config_.language};
}

asio::awaitable<Result<WhisperTranscript>> LocalWhisperClient::transcribe_pcm(std::string pcm,
                                                                              std::uint32_t sample_rate,
                                                                              WhisperPass pass) const {
    // The segment's folder and file are made, and later removed, on the pool: a slow
    // temporary folder holds up this segment, never the connections. A recording of the
    // speaker is never left behind, however the call ends.
    auto written = std::make_shared<SegmentWrite>();
    // Has to exist before the first co_await: if the frame is destroyed while the write is
    // pending, this destructor is what deals with the folder.
    const SegmentWaiter waiter(written, files_);
    // The job holds the samples and a share of the write state itself, so it can finish after this
    // frame has gone.
    auto write = [written, pcm = std::move(pcm), sample_rate] { return written->write(pcm, sample_rate); };
    const Result<fs::path> dir = co_await on_pool(files_, std::move(write));
    if (!dir) co_return fail(dir.error());

    // A failure is kept in outcome and not returned at once, so the removal below follows it as
    // well.
    Result<WhisperTranscript> outcome = co_await transcribe_file(*dir / segment_file_name, pass);
    std::optional<fs::path> keep;
    if (config_.keep_temp_audio) keep = root_ / "tmp" / "whisper-segments";
    // Done after the transcription, which reads the file from this folder. Once taken, the folder
    // is SegmentRemoval's, and the waiter's destructor finds nothing left; still_runs asks for the
    // removal even if this call is no longer waiting for it.
    if (auto taken = written->take())
        co_await on_pool(files_, SegmentRemoval(std::move(*taken), std::move(keep)), Unwaited::still_runs);
    co_return outcome;
}

}  // namespace halyard

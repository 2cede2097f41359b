#pragma once
// The one shared session runtime: live configuration, caption state, task slots, the
// translation log, the managed session, the live gain and the snapshot broadcast.
// Every caption change is published through `publish_state`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/async_lock.hpp"
#include "async/channel.hpp"
#include "async/pool_share.hpp"
#include "async/task.hpp"
#include "audio/live_gain.hpp"
#include "base/error.hpp"
#include "base/json_util.hpp"
#include "captions/captions.hpp"
#include "captions/overlay_stream.hpp"
#include "captions/translation_log.hpp"
#include "config/config.hpp"
#include "config/glossary.hpp"
#include "net/http_client.hpp"
#include "runtime/published_snapshot.hpp"
#include "runtime/relay_publisher.hpp"
#include "runtime/settings_files_guard.hpp"
#include "runtime/start_request.hpp"
#include "runtime/status.hpp"

namespace boost::asio {
class thread_pool;
}

namespace halyard {

class StatusReads;
struct TranslationLogSlot;

// The join handle of a long-lived task with the sending side of its stop signal.
// Dropping it closes the stop signal, which the task takes as its stop.
struct RunningTask {
    TaskHandle handle;
    StopSender stop_sender;
};

// The live configuration with what every status record takes from it, worked out again
// whenever the configuration changes rather than on every request: its JSON text (which
// costs more to write than the rest of the record) and the status settings.
struct LiveConfig {
    AppConfig values;
    std::shared_ptr<const std::string> json_text;
    std::shared_ptr<const StatusSettings> status_settings;

    LiveConfig(AppConfig config, const std::filesystem::path& project_root);
    void refresh(const std::filesystem::path& project_root);
};

class SessionRuntime : public std::enable_shared_from_this<SessionRuntime> {
public:
    static constexpr std::size_t broadcast_capacity = 256;

    // Loads the configuration of the project; its error is returned unchanged.
    static Result<std::shared_ptr<SessionRuntime>> create(const std::filesystem::path& project_root,
                                                          boost::asio::any_io_executor executor);
    // A runtime over an already loaded configuration (what `create` does after loading).
    static std::shared_ptr<SessionRuntime> with_config(const std::filesystem::path& project_root, AppConfig config,
                                                       boost::asio::any_io_executor executor);

    const std::filesystem::path& project_root() const { return project_root_; }
    const boost::asio::any_io_executor& executor() const { return executor_; }
    const LiveGain& live_gain_db() const { return live_gain_db_; }
    const std::shared_ptr<HttpClient>& http() const { return http_; }
    // Where tasks run their blocking calls (opening and closing a capture, reading an audio
    // file, a speech segment's files, the translation log's files and the status record's
    // reads), so the asynchronous workers stay free.
    boost::asio::thread_pool& blocking_pool() const { return *blocking_; }
    // The shares of that pool of the kinds of call that may hang in numbers: the audio
    // layer's (opening and closing captures) and local recognition's (a segment's files,
    // reading an audio file, starting whisper-server). Each holds at most its share of
    // threads, so the log's work, the status reads and the other kind always find one.
    static constexpr std::size_t blocking_threads = 6;
    static constexpr std::size_t device_share = 2;
    static constexpr std::size_t recognition_share = 2;
    const PoolShare& device_work() const { return device_work_; }
    const PoolShare& recognition_files() const { return recognition_files_; }

    // Publishing: called right after a caption-state change, with the caption lock held.
    void publish_state(CaptionSnapshot snapshot);
    BroadcastReceiver<SnapshotPtr> subscribe_updates() const { return updates_.subscribe(); }

    // Configuration: copied under the read lock; `f` changes it under the write lock, the
    // one way it changes, which writes its JSON text again.
    boost::asio::awaitable<AppConfig> current_config();
    template <class F>
    boost::asio::awaitable<void> update_config(F f) {
        auto guard = co_await config_.write();
        f(guard->values);
        guard->refresh(project_root_);
    }

    // The local settings files (local.toml and the local .env): a change of persisted
    // settings holds this from its change of the live configuration until its files are
    // written, so the files always hold the live settings as the last change left them.
    // Taken before the configuration or caption lock, never while holding one.
    using SettingsFilesGuard = halyard::SettingsFilesGuard;
    boost::asio::awaitable<SettingsFilesGuard> lock_settings_files() { return settings_files_.lock(); }

    // Caption state: `f` changes the state and returns the snapshot, which is published
    // while the caption lock is still held.
    template <class F>
    boost::asio::awaitable<CaptionSnapshot> update_captions(F f) {
        auto guard = co_await captions_.write();
        CaptionSnapshot s = f(*guard);
        publish_state(s);
        co_return s;
    }
    // How a task tells the operator of a failure: `message` goes on the caption state's
    // error list (operator status "error") and is published.
    boost::asio::awaitable<void> report_error(std::string message);
    boost::asio::awaitable<CaptionSnapshot> caption_snapshot();
    // The same captions as a published snapshot: the last one published while the
    // captions still stand as it shows them (so that whatever was written of it serves
    // again), else a new one.
    boost::asio::awaitable<SnapshotPtr> published_snapshot();

    // Translation log. Starting creates its folder and chooses its file, finishing writes the
    // open session's file, both on the blocking pool: the log's lock is held only while the
    // log in memory changes, so publishing, the status record and the overlay's records
    // never wait for the disk. A file that cannot be written is also put on the error list,
    // naming the file and the reason, and published: it takes the caption lock for that, so
    // it is never called with that lock held.
    boost::asio::awaitable<Status> start_translation_log(const std::string& mode);
    boost::asio::awaitable<Status> finish_translation_log(const CaptionSnapshot& final_snapshot);
    // The path of the session's translation log from its start until it has been written
    // (or has failed to be); none otherwise. Never waits for a write under way.
    std::optional<std::string> unwritten_translation_log() const;
    void log_condensation(const CondenseRequest& request, const std::string& condensed_text);
    void log_displayed_caption(DisplayedCaption caption);

    boost::asio::awaitable<std::optional<ManagedSessionInfo>> managed_session();

    // Sessions. Start, stop and the level-monitor start are serialised as whole
    // operations, so a stop that arrives during a start never leaves a task running
    // behind a published "stopped".
    boost::asio::awaitable<Result<StatusResponse>> start(StartRequest request);
    boost::asio::awaitable<void> stop();
    // The stop for the end of the program. From the call on, a start fails with "the program
    // is ending" and changes nothing; awaited, the stop runs (and so stops a session that a
    // start already under way opens). Fails, with the text the error list got, when the
    // session's translation log could not be written.
    boost::asio::awaitable<Status> stop_for_exit();
    boost::asio::awaitable<void> stop_session_task();
    boost::asio::awaitable<void> stop_level_monitor();
    // Starts the level monitor on the device (replacing an earlier one) unless a session
    // task is still running; reports nothing either way.
    boost::asio::awaitable<void> start_level_monitor(std::optional<std::string> device_id);
    boost::asio::awaitable<bool> level_monitor_running();
    boost::asio::awaitable<StatusResponse> status();

    SessionRuntime(std::filesystem::path project_root, AppConfig config, boost::asio::any_io_executor executor);
    ~SessionRuntime();

private:
    // Stores a task in the session or monitor slot, dropping one found there.
    boost::asio::awaitable<void> store_session_task(RunningTask task);
    boost::asio::awaitable<void> store_monitor_task(RunningTask task);
    boost::asio::awaitable<bool> session_task_running();

    // Written by whoever stores or stops a task; only read by those that ask whether it runs,
    // so that concurrent status requests never wait for one another.
    using Slot = AsyncRwLock<std::optional<RunningTask>>;
    static boost::asio::awaitable<void> stop_slot(Slot& slot);
    boost::asio::awaitable<Status> start_locked(StartRequest request);
    boost::asio::awaitable<Status> stop_reporting_log();
    // finish_translation_log, also giving the text put on the error list on failure.
    boost::asio::awaitable<Status> finish_translation_log(const CaptionSnapshot& final_snapshot, std::string& reported);
    // Takes the open session out and writes it on the pool; none open: nothing to do.
    boost::asio::awaitable<Result<std::optional<std::filesystem::path>>> write_open_translation_log(
        std::optional<CaptionSnapshot> final_snapshot);
    void publish_relay(const SnapshotPtr& snapshot);

    std::filesystem::path project_root_;
    std::filesystem::path test_audio_folder_;
    boost::asio::any_io_executor executor_;
    AsyncRwLock<LiveConfig> config_;
    // Every change holds it alone; taking a snapshot only reads, beside other readers.
    AsyncRwLock<CaptionState> captions_;
    // The last published snapshot, or the captions as they stood when the runtime was made;
    // written and read under `captions_`.
    SnapshotPtr last_published_;
    BroadcastSender<SnapshotPtr> updates_;
    Slot session_task_;
    Slot monitor_task_;
    std::atomic<std::uint64_t> last_relay_publish_ms_{0};
    LiveGain live_gain_db_;
    std::shared_ptr<HttpClient> http_;
    std::shared_ptr<boost::asio::thread_pool> blocking_;
    PoolShare device_work_;
    PoolShare recognition_files_;
    std::unique_ptr<StatusReads> status_reads_;
    // Shared with the log's writes on the blocking pool, which report back to it.
    std::shared_ptr<TranslationLogSlot> translation_log_;
    AsyncRwLock<std::optional<ManagedSessionInfo>> managed_session_;
    AsyncMutex<std::monostate> control_;  // held over a whole start, stop or level-monitor start
    std::atomic<bool> ending_{false};     // the program is ending: no session starts
    AsyncMutex<std::monostate> settings_files_;
    RelayPublisher relay_;
};

// A mode of the mode table; "Unknown mode: {}" / "audio_file is required for {}".
Status validate_start_request(const std::string& mode, const std::optional<std::string>& audio_file);
std::string normalize_event_slug(std::string_view text);
void assign_trimmed(std::string& setting, const std::optional<std::string>& value);

}  // namespace halyard

/*
 * Runs caption sessions one at a time and carries caption changes outward: a changed state becomes
 * one shared snapshot that goes to the broadcast channel, then the open translation log, then the
 * relay. A start or stop holds the control lock throughout. A start writes the old log before it
 * publishes cleared captions, while a stop publishes "stopped" first and hands that snapshot to
 * the log. The log's file work runs on the blocking pool, its mutex being held only for changes in
 * memory. A status record is put together from the task slot, cached configuration text, the last
 * published snapshot and file reads.
 */
#include "runtime/runtime.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "async/run_blocking.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "config/config_json.hpp"
#include "local_whisper/local_whisper.hpp"
#include "runtime/session_modes.hpp"
#include "runtime/status_reads.hpp"

namespace halyard {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

std::uint64_t wall_clock_ms() {
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    // A clock set before 1970 counts as 0; cast to unsigned, the negative value would become a
    // huge time.
    if (since.count() < 0) return 0;
    const auto ms = duration_cast<milliseconds>(since).count();
    return static_cast<std::uint64_t>(ms);
}

}  // namespace

// ---- small helpers ----

Status validate_start_request(const std::string& mode, const std::optional<std::string>& audio_file) {
    // start_locked dereferences the same lookup with no test of its own, so an unknown mode has to
    // be turned down here.
    const SessionMode* found = find_session_mode(mode);
    if (!found) return fail("Unknown mode: {}", mode);
    // A file name of blanks counts as missing. Modes with another input ignore the name
    // altogether.
    if (found->input == ModeInput::audio_file && (!audio_file || is_blank(*audio_file)))
        return fail("audio_file is required for {}", mode);
    return {};
}

// Filters first and then cuts dashes at both ends, since the filter can itself leave dashes there.
// For "--stage--" first is 2 and last is 6, so five characters from index 2 remain: "stage".
// Dashes inside the slug stay.
std::string normalize_event_slug(std::string_view text) {
    std::string slug = slug_filter(trim(text));
    const auto first = slug.find_first_not_of('-');
    // Nothing but dashes, or nothing at all, gives an empty slug.
    if (first == std::string::npos) return {};
    const auto last = slug.find_last_not_of('-');
    return slug.substr(first, last - first + 1);
}

// An absent value leaves the setting alone, while a present but blank one empties it.
void assign_trimmed(std::string& setting, const std::optional<std::string>& value) {
    if (value) setting = std::string(trim(*value));
}

// ---- the runtime ----

// The translation log and the path of its open session (from its start until it has been
// written or has failed to be). The lock is held only while they change in memory, never
// across file work.
struct TranslationLogSlot {
    std::mutex mutex;
    TranslationLog log;
    std::optional<std::string> unwritten;
};

LiveConfig::LiveConfig(AppConfig config, const fs::path& project_root) : values(std::move(config)) {
    refresh(project_root);
}

// Puts new objects behind the pointers instead of changing the old ones, so a status record that
// has already copied a pointer keeps a consistent text. It must run after each change of `values`,
// or status records go on showing the old configuration.
void LiveConfig::refresh(const fs::path& project_root) {
    json_text = std::make_shared<const std::string>(app_config_json_text(values));
    status_settings = std::make_shared<const StatusSettings>(project_root, values);
}

// LiveConfig gets a copy of the configuration because later initialisers still read captions,
// translation and audio settings from the parameter. Members are initialised in the order the
// class declares them, so the pool has to stay declared ahead of its two shares and the status
// reads, which dereference it.
SessionRuntime::SessionRuntime(fs::path project_root, AppConfig config, asio::any_io_executor executor)
    : project_root_(std::move(project_root)),
      test_audio_folder_(test_audio_folder(project_root_)),
      executor_(std::move(executor)),
      config_(LiveConfig(config, project_root_)),
      captions_(CaptionState(config.captions, config.deepl.source_language, effective_target_languages(config.deepl))),
      updates_(broadcast_channel<SnapshotPtr>(broadcast_capacity)),
      live_gain_db_(config.audio.gain_db),
      http_(HttpClient::create()),
      // The two shares, one thread for the status record's reads, and the rest for the
      // translation log's files: a disk or an audio layer that hangs holds only its own.
      blocking_(std::make_shared<asio::thread_pool>(blocking_threads)),
      device_work_(*blocking_, device_share),
      recognition_files_(*blocking_, recognition_share),
      status_reads_(std::make_unique<StatusReads>(executor_, *blocking_, test_audio_folder_)),
      translation_log_(std::make_shared<TranslationLogSlot>()),
      relay_(executor_, http_) {
    // Nobody else can hold the locks before the runtime is made.
    last_published_ = std::make_shared<const PublishedSnapshot>(captions_.try_read().value()->snapshot());
    // So that a first status record finds what the disk held, even once the disk has stopped
    // answering.
    status_reads_->read_ahead(config_.try_read().value()->status_settings);
}

// Defined here, where StatusReads is a complete type; the header only declares it, and its
// unique_ptr needs the full type to delete it.
SessionRuntime::~SessionRuntime() = default;

Result<std::shared_ptr<SessionRuntime>> SessionRuntime::create(const fs::path& project_root,
                                                               asio::any_io_executor executor) {
    auto config = load_app_config(project_root);
    if (!config) return fail(config.error());
    return with_config(project_root, std::move(*config), std::move(executor));
}

std::shared_ptr<SessionRuntime> SessionRuntime::with_config(const fs::path& project_root, AppConfig config,
                                                            asio::any_io_executor executor) {
    // The runtime has to be owned by a shared_ptr, because start_locked calls shared_from_this to
    // give the session task its own hold on it.
    return std::make_shared<SessionRuntime>(project_root, std::move(config), std::move(executor));
}

// Needs the caption lock held for writing: that keeps snapshots in the order of the changes and
// guards last_published_. It is an ordinary function, so nothing in it can await.
void SessionRuntime::publish_state(CaptionSnapshot snapshot) {
    auto shared = std::make_shared<const PublishedSnapshot>(std::move(snapshot));
    last_published_ = shared;  // under the caption lock, as every publish is
    updates_.send(shared);
    {
        // The log's mutex is taken inside the caption lock. Code that holds the mutex must
        // therefore never go on to take the caption lock, or the two could wait for each other.
        std::lock_guard lock(translation_log_->mutex);
        if (auto* session = translation_log_->log.current()) session->record_snapshot(shared->snapshot());
    }
    publish_relay(shared);
}

// Offers the snapshot to the relay only when the relay is enabled, its address, slug and token are
// filled in, and enough time has passed since the last offer.
void SessionRuntime::publish_relay(const SnapshotPtr& snapshot) {
    auto config = config_.try_read();
    if (!config) return;  // a writer holds or waits for the configuration: skip this publish
    const RelayConfig& relay = (*config)->values.relay;
    if (!relay.enabled || is_blank(relay.base_url) || is_blank(relay.event_slug) || is_blank(relay.publish_token))
        return;
    // The gap is never below 50 ms: a configured 0 becomes 50, while 200 stays 200.
    const std::uint64_t min_gap = std::max<std::uint64_t>(relay.publish_interval_ms, 50);
    const std::uint64_t now_ms = wall_clock_ms();
    std::uint64_t last = last_relay_publish_ms_.load();
    // A clock that was set back gives 0 instead of wrapping round to a huge gap. With a gap of 50
    // and a last offer at 1000, a publish at 1030 is skipped and one at 1050 goes out.
    const std::uint64_t elapsed = now_ms > last ? now_ms - last : 0;
    if (elapsed < min_gap) return;
    // Claims the turn by moving the stamp from the value read above. If another publish has moved
    // it meanwhile, the exchange fails and this one gives way.
    if (!last_relay_publish_ms_.compare_exchange_strong(last, now_ms)) return;
    relay_.offer(relay, (*config)->values.captions, snapshot);
}

asio::awaitable<AppConfig> SessionRuntime::current_config() {
    // The caller gets a copy and the lock ends here, so it can await slow work without holding up
    // a change of the configuration.
    auto guard = co_await config_.read();
    co_return guard->values;
}

asio::awaitable<void> SessionRuntime::report_error(std::string message) {
    co_await update_captions([&message](CaptionState& c) { return c.push_error(std::move(message)); });
}

asio::awaitable<CaptionSnapshot> SessionRuntime::caption_snapshot() {
    auto guard = co_await captions_.read();
    co_return guard->snapshot();
}

asio::awaitable<SnapshotPtr> SessionRuntime::published_snapshot() {
    // The read lock covers last_published_ as well as the captions, so no publish can slip in
    // between the two sides of the comparison.
    auto guard = co_await captions_.read();
    CaptionSnapshot fresh = guard->snapshot();
    if (last_published_ && last_published_->snapshot() == fresh) co_return last_published_;
    // The new snapshot is not kept in last_published_: other readers may be here at the same time,
    // and writing that field takes the lock held alone.
    co_return std::make_shared<const PublishedSnapshot>(std::move(fresh));
}

asio::awaitable<std::optional<ManagedSessionInfo>> SessionRuntime::managed_session() {
    auto guard = co_await managed_session_.read();
    co_return *guard;
}

asio::awaitable<Status> SessionRuntime::start_translation_log(const std::string& mode) {
    const AppConfig config = co_await current_config();
    // A session still open is written first, as the log's own start does.
    if (auto previous = co_await write_open_translation_log(std::nullopt); !previous) co_return fail(previous.error());
    // With logging off the start still succeeds, but only after a session opened under earlier
    // settings has been written.
    if (!config.logs.enabled) co_return Status{};
    // The work captures copies, so it depends on nothing in this coroutine's frame while it runs
    // on the pool.
    auto open = [config, mode] { return open_translation_log_session(config, mode); };
    auto opened = co_await run_blocking(*blocking_, std::move(open));
    if (!opened) co_return fail(opened.error());
    if (!*opened) co_return Status{};
    // Taken before the session is moved into the log, since the path goes with it.
    const std::string path = path_to_utf8_lossy((*opened)->path);
    {
        // The session and its unwritten path are set under one lock, so no reader sees one without
        // the other.
        std::lock_guard lock(translation_log_->mutex);
        translation_log_->log.open_session(std::move(**opened));
        translation_log_->unwritten = path;
    }
    log_target(log_targets::runtime)->info("translation log session started path={}", path);
    co_return Status{};
}

std::optional<std::string> SessionRuntime::unwritten_translation_log() const {
    std::lock_guard lock(translation_log_->mutex);
    // This outlives the session's stay in the log: taking the session out leaves the path set, and
    // the write clears it when it ends.
    return translation_log_->unwritten;
}

asio::awaitable<Result<std::optional<fs::path>>> SessionRuntime::write_open_translation_log(
    std::optional<CaptionSnapshot> final_snapshot) {
    std::optional<TranslationLogSession> open;
    {
        std::lock_guard lock(translation_log_->mutex);
        // Taking the session out under the lock makes this call its only owner, so two callers
        // cannot write the same session.
        open = translation_log_->log.take_session();
        if (!open) translation_log_->unwritten.reset();
    }
    if (!open) co_return std::optional<fs::path>{};
    // The write reports back itself: it ends on the pool even when nobody waits for it any more.
    auto write = [slot = translation_log_, session = std::move(*open),
                  final_snapshot = std::move(final_snapshot)]() mutable -> Result<std::optional<fs::path>> {
        // The pointer is null when no final snapshot was given, as when a start finds a session
        // still open.
        auto written = std::move(session).write(final_snapshot ? &*final_snapshot : nullptr);
        std::lock_guard lock(slot->mutex);
        // Cleared before the result is looked at, because a failed write ends the session just as
        // a good one does.
        slot->unwritten.reset();
        if (!written) return fail(written.error());
        // Reached only after a good write, so the log never notes a file that was not written.
        slot->log.note_written(*written);
        return std::optional<fs::path>{std::move(*written)};
    };
    co_return co_await run_blocking(*blocking_, std::move(write));
}

asio::awaitable<Status> SessionRuntime::finish_translation_log(const CaptionSnapshot& final_snapshot) {
    std::string reported;
    co_return co_await finish_translation_log(final_snapshot, reported);
}

asio::awaitable<Status> SessionRuntime::finish_translation_log(const CaptionSnapshot& final_snapshot,
                                                               std::string& reported) {
    std::string announced;  // the file the status record named while the session ran
    {
        // The path has to be read before the write below takes the session out of the log.
        std::lock_guard lock(translation_log_->mutex);
        if (const TranslationLogSession* open = translation_log_->log.current())
            announced = path_to_utf8_lossy(open->path);
    }
    auto written = co_await write_open_translation_log(final_snapshot);
    if (written) {
        // Success with no path means that no session was open, so there is nothing to report.
        if (*written) log_target(log_targets::runtime)->info("translation log session written path={}", path_to_utf8_lossy(**written));
        co_return Status{};
    }
    // The session is gone with its file: the operator must hear of it where session errors go.
    reported = fmt::format("translation log could not be written to {}: {}", announced, written.error().root_cause());
    // The log's mutex must be free by now: report_error publishes, and publish_state locks that
    // same mutex. The text is passed as a copy, so `reported` still holds it for the caller.
    co_await report_error(reported);
    co_return fail(written.error());
}

void SessionRuntime::log_condensation(const CondenseRequest& request, const std::string& condensed_text) {
    std::lock_guard lock(translation_log_->mutex);
    translation_log_->log.record_condensation(request, condensed_text);
}

void SessionRuntime::log_displayed_caption(DisplayedCaption caption) {
    std::lock_guard lock(translation_log_->mutex);
    translation_log_->log.record_displayed_caption(std::move(caption));
}

// ---- task slots, start and stop ----

asio::awaitable<void> SessionRuntime::stop_slot(Slot& slot) {
    // The guard lives until the function returns, so whoever asks about the slot or stores into it
    // waits until the old task has ended. Nobody can find the slot empty with its task still
    // running.
    auto guard = co_await slot.write();
    if (!*guard) co_return;
    RunningTask task = std::move(**guard);
    // Moving the task out leaves the optional engaged, so it has to be emptied separately.
    guard->reset();
    task.stop_sender.send();
    // The task gets two seconds to end by itself. After that it is aborted, and joined so that the
    // caller goes on only once it has really ended.
    const bool ended = co_await task.handle.wait_for(std::chrono::seconds(2));
    if (!ended) {
        task.handle.abort();
        co_await task.handle.join();
    }
}

asio::awaitable<void> SessionRuntime::stop_session_task() { co_await stop_slot(session_task_); }
asio::awaitable<void> SessionRuntime::stop_level_monitor() { co_await stop_slot(monitor_task_); }

asio::awaitable<void> SessionRuntime::store_session_task(RunningTask task) {
    auto guard = co_await session_task_.write();
    *guard = std::move(task);  // a task found there is dropped: its stop signal closes
}

asio::awaitable<void> SessionRuntime::store_monitor_task(RunningTask task) {
    auto guard = co_await monitor_task_.write();
    *guard = std::move(task);
}

asio::awaitable<bool> SessionRuntime::session_task_running() {
    auto guard = co_await session_task_.read();
    // A task that ended by itself stays in the slot until it is stopped or replaced, so a filled
    // slot alone does not mean that it runs.
    co_return guard->has_value() && !(*guard)->handle.is_finished();
}

// Expects the caller to hold the control lock. Its order matters: stop the old tasks, take their
// last captions, write the old log, open the new one, then clear the captions and launch the task.
asio::awaitable<Status> SessionRuntime::start_locked(StartRequest request) {
    // Checked before anything is stopped, so a bad request leaves a running session as it was.
    if (auto v = validate_start_request(request.mode, request.audio_file); !v) co_return v;
    const SessionMode& mode = *find_session_mode(request.mode);

    co_await stop_level_monitor();
    co_await stop_session_task();
    {
        auto guard = co_await managed_session_.write();
        *guard = request.managed_session;
    }
    // Taken after the old task has ended and before the captions are cleared, so the old log
    // closes with the final text.
    const CaptionSnapshot last_picture = co_await caption_snapshot();
    // A log that cannot be written ends the start here: the old session has stopped and no new one
    // begins.
    if (auto s = co_await finish_translation_log(last_picture); !s) co_return s;
    if (auto s = co_await start_translation_log(request.mode); !s) co_return s;
    {
        // Both publishes happen under one hold of the lock, so no other change comes between them.
        // The new log is already open, so they are recorded there and not in the old one.
        auto captions = co_await captions_.write();
        publish_state(captions->clear());
        captions->set_mode(request.mode);
        publish_state(captions->set_status(fmt::format("starting {}", request.mode)));
    }

    auto [stop_sender, stop_receiver] = oneshot();
    TaskHandle handle = mode.start_task(shared_from_this(), request, std::move(stop_receiver));
    // Named first: g++ 12 destroys temporaries inside a co_await expression twice.
    RunningTask running{std::move(handle), std::move(stop_sender)};
    co_await store_session_task(std::move(running));
    co_return Status{};
}

asio::awaitable<Result<StatusResponse>> SessionRuntime::start(StartRequest request) {
    {
        auto guard = co_await control_.lock();
        // Checked under the lock the end's stop takes: a start either comes before that stop,
        // which then stops its session, or finds the program ending.
        if (ending_.load()) co_return fail("the program is ending");
        if (auto s = co_await start_locked(std::move(request)); !s) co_return fail(s.error());
    }
    // The control lock has been released by now, so the record's file reads do not delay a waiting
    // stop.
    co_return co_await status();
}

// The outcome can be dropped because a failed log write has already been warned about and put on
// the error list.
asio::awaitable<void> SessionRuntime::stop() { (void)co_await stop_reporting_log(); }

// Not a coroutine: the end begins at the call, not when the stop first runs.
asio::awaitable<Status> SessionRuntime::stop_for_exit() {
    ending_.store(true);
    return stop_reporting_log();
}

asio::awaitable<Status> SessionRuntime::stop_reporting_log() {
    auto guard = co_await control_.lock();
    co_await stop_session_task();
    {
        auto guard = co_await managed_session_.write();
        guard->reset();
    }
    // With the token blank publish_relay returns early, so the "stopped" snapshot below is not
    // offered to the relay.
    auto forget_token = [](AppConfig& config) {
        config.relay.publish_token.clear();
        config.relay.tts_audio_allowed = false;
    };
    co_await update_config(std::move(forget_token));
    // Kept beyond the caption lock for the log's final result. The log is finished outside that
    // lock because reporting a failure takes it again.
    CaptionSnapshot stopped;
    {
        auto captions = co_await captions_.write();
        captions->set_mode("idle");
        stopped = captions->set_status("stopped", std::string("idle"));
        publish_state(stopped);
    }
    std::string reported;
    if (auto s = co_await finish_translation_log(stopped, reported); !s) {
        log_target(log_targets::runtime)->warn("translation log write failed error={}", s.error().message());
        // Returns the text that went on the error list, which names the file and the root cause,
        // instead of the underlying error.
        co_return fail(std::move(reported));
    }
    co_return Status{};
}

// Each lock is released before the next is taken, so a slow read holds up no writer. The parts of
// one record may therefore come from slightly different moments.
asio::awaitable<StatusResponse> SessionRuntime::status() {
    StatusResponse st;
    {
        auto slot = co_await session_task_.read();
        // An empty slot counts as done, so `running` and `task_done` are always opposites.
        st.task_done = !slot->has_value() || (*slot)->handle.is_finished();
        st.running = !st.task_done;
    }
    // What the record takes from the configuration, as worked out when it last changed.
    std::shared_ptr<const StatusSettings> settings;
    {
        auto config = co_await config_.read();
        // Only pointers are copied under the lock; the objects behind them are const and stay
        // valid after a later refresh.
        settings = config->status_settings;
        st.config = config->json_text;
    }
    // Most records find the captions as last published: that publish's snapshot and JSON
    // text serve again.
    st.snapshot = co_await published_snapshot();
    StatusFiles files = co_await status_reads_->read(settings);
    st.glossary = std::move(files.glossary);
    st.whisper_available = files.whisper_available;
    st.whisper_model_path = settings->whisper_model_path_text;
    st.whisper_server_url = settings->whisper_server_url;
    st.test_audio_files = std::move(files.test_audio_files);
    {
        std::lock_guard lock(translation_log_->mutex);
        st.translation_log = translation_log_->log.status(settings->logs);
    }
    co_return st;
}

}  // namespace halyard

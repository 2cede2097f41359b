#include "runtime/status_reads.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "async/channel.hpp"
#include "base/detail/disk_call_hook.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "local_whisper/local_whisper.hpp"

namespace halyard {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using detail::DiskCall;
using Clock = std::chrono::steady_clock;

namespace {

struct Round {
    Round() {
        auto [tx, rx] = oneshot();
        settle = std::move(tx);
        settled = std::move(rx);
    }
    std::shared_ptr<const StatusSettings> settings;  // the newest asker's, until it starts
    Clock::time_point started;
    // Sent once it has read everything, or once its records stop waiting for it.
    StopSender settle;
    StopReceiver settled;
    std::optional<StatusFiles> files;
    bool overdue = false;  // it has waited longer than the patience
    DiskCall reading = DiskCall::read_glossary;
    fs::path reading_path;
};

// A round that has read everything, with what it was read under and when it began.
struct FinishedRound {
    std::shared_ptr<const StatusSettings> settings;
    Clock::time_point started;
    StatusFiles files;
};

// Before any round has finished: what an unreadable glossary, a missing model and an
// empty folder would show.
StatusFiles nothing_read(const StatusSettings& settings) {
    StatusFiles files;
    files.glossary = std::make_shared<const ShownGlossary>(
        glossary_info(std::string(), settings.glossary_path_text, settings.glossary, settings.glossary_id));
    return files;
}

std::string_view what_is_read(DiskCall call) {
    switch (call) {
        case DiskCall::read_glossary: return "the glossary file";
        case DiskCall::check_recognition_files: return "the recognition model and program";
        case DiskCall::list_test_audio: return "the test-audio folder";
        default: return "a file";
    }
}

}  // namespace

struct StatusReads::State {
    State(asio::any_io_executor ex, asio::thread_pool& p, fs::path folder, StatusReadTimes t)
        : executor(ex), pool(&p), test_audio_folder(std::move(folder)), times(t), watchdog(std::move(ex)) {}

    StatusFiles last_or_nothing(const StatusSettings& settings) const {
        return last ? last->files : nothing_read(settings);
    }

    asio::any_io_executor executor;
    asio::thread_pool* pool;
    fs::path test_audio_folder;
    StatusReadTimes times;
    ShownGlossaryCache glossaries;

    // Never held across a read. Rounds run one at a time: `next` gathers the records that
    // ask while `running` reads and cannot be answered from it.
    std::mutex mutex;
    std::shared_ptr<Round> running;
    std::shared_ptr<Round> next;
    std::shared_ptr<const FinishedRound> last;
    // One timer for the round that runs, set again for each: a wait per record would cost
    // more than the reads.
    asio::steady_timer watchdog;
};

namespace {

using State = StatusReads::State;

// On the pool.
StatusFiles read_files(State& state, Round& round) {
    const StatusSettings& s = *round.settings;
    const auto reading = [&](DiskCall call, const fs::path& path) {
        std::lock_guard lock(state.mutex);
        round.reading = call;
        round.reading_path = path;
    };
    StatusFiles files;
    reading(DiskCall::read_glossary, s.glossary_path);
    files.glossary = state.glossaries.get(read_glossary_text(s.glossary_path), round.settings);
    reading(DiskCall::check_recognition_files, s.whisper_model_path);
    files.whisper_available = LocalWhisperClient::is_available(s.whisper_model_path, s.whisper_executable);
    reading(DiskCall::list_test_audio, state.test_audio_folder);
    files.test_audio_files = list_test_audio_folder(state.test_audio_folder);
    return files;
}

void start_locked(const std::shared_ptr<State>& state, const std::shared_ptr<Round>& round);

// On the pool: the round's reads, then the next round.
void run_round(const std::shared_ptr<State>& state, const std::shared_ptr<Round>& round) {
    StatusFiles files;
    try {
        files = read_files(*state, *round);
    } catch (const std::exception& e) {
        // The round must end, or every later record would wait for it.
        log_target(log_targets::server)->warn("the status record's file reads failed: {}", to_valid_utf8(e.what()));
        files = nothing_read(*round->settings);
    }
    {
        std::lock_guard lock(state->mutex);
        round->files = files;
        state->last =
            std::make_shared<const FinishedRound>(FinishedRound{round->settings, round->started, std::move(files)});
        state->running = std::exchange(state->next, nullptr);
        if (state->running) start_locked(state, state->running);
    }
    round->settle.send();
}

// The records stop waiting for a round that has run its patience: what was read last
// stands in, and the operator's log says which read waits.
void on_overdue(const std::shared_ptr<State>& state, const std::shared_ptr<Round>& round) {
    std::shared_ptr<Round> queued;
    DiskCall reading;
    fs::path path;
    bool anything_read = false;
    {
        std::lock_guard lock(state->mutex);
        if (state->running != round || round->files) return;
        round->overdue = true;
        queued = state->next;
        reading = round->reading;
        path = round->reading_path;
        anything_read = state->last != nullptr;
    }
    const std::string_view shown =
        anything_read ? "the glossary, the recognition model and the test audio files as last read"
                      : "no glossary entries, no recognition and no test audio files, since nothing has been read "
                        "from the disk yet";
    log_target(log_targets::server)
        ->warn("the status record has waited {} s for {} {}: until the disk answers it shows {}; check the drive or "
               "network folder that holds it",
               state->times.patience.count() / 1000.0, what_is_read(reading), path_to_utf8_lossy(path), shown);
    round->settle.send();
    if (queued) queued->settle.send();
}

void start_locked(const std::shared_ptr<State>& state, const std::shared_ptr<Round>& round) {
    round->started = Clock::now();
    asio::post(*state->pool, [state, round] { run_round(state, round); });
    // Setting the timer again cancels the wait for the round before; a wait that had
    // already expired finds its round no longer running.
    state->watchdog.expires_at(round->started + state->times.patience);
    state->watchdog.async_wait([state, round](const boost::system::error_code& error) {
        if (!error) on_overdue(state, round);
    });
}

std::shared_ptr<Round> start_new_locked(const std::shared_ptr<State>& state,
                                        std::shared_ptr<const StatusSettings> settings) {
    auto round = std::make_shared<Round>();
    round->settings = std::move(settings);
    state->running = round;
    start_locked(state, round);
    return round;
}

}  // namespace

StatusReads::StatusReads(asio::any_io_executor executor, asio::thread_pool& pool, fs::path test_audio_folder,
                         StatusReadTimes times)
    : state_(std::make_shared<State>(std::move(executor), pool, std::move(test_audio_folder), times)) {}

StatusReads::~StatusReads() {
    // The timer's wait holds the state; a round still reading lets it go when it ends.
    std::lock_guard lock(state_->mutex);
    state_->watchdog.cancel();
}

void StatusReads::read_ahead(std::shared_ptr<const StatusSettings> settings) {
    std::lock_guard lock(state_->mutex);
    if (!state_->running) start_new_locked(state_, std::move(settings));
}

asio::awaitable<StatusFiles> StatusReads::read(std::shared_ptr<const StatusSettings> settings) {
    const std::shared_ptr<State> state = state_;
    const auto asked = Clock::now();
    const auto young = [&](Clock::time_point started) { return asked - started < state->times.freshness; };
    std::shared_ptr<Round> mine;
    StopReceiver settled;
    {
        std::lock_guard lock(state->mutex);
        const FinishedRound* last = state->last.get();
        if (last && last->settings == settings && young(last->started)) {
            if (!state->running && asked - last->started >= state->times.refresh_after)
                start_new_locked(state, settings);
            co_return last->files;
        }
        // A disk that holds the round under way past its patience: no record waits for it.
        if (state->running && state->running->overdue) co_return state->last_or_nothing(*settings);
        if (!state->running) {
            mine = start_new_locked(state, settings);
        } else if (state->running->settings == settings && young(state->running->started)) {
            mine = state->running;
        } else {
            // The round under way is too old for this record, or read under other settings.
            if (!state->next) state->next = std::make_shared<Round>();
            state->next->settings = settings;
            mine = state->next;
        }
        settled = mine->settled;
    }
    co_await settled.wait();
    std::lock_guard lock(state->mutex);
    if (mine->files) co_return *mine->files;
    co_return state->last_or_nothing(*settings);
}

}  // namespace halyard

#include "runtime/status_reads.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "async/run_blocking.hpp"
#include "async/task.hpp"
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
    std::shared_ptr<const StatusSettings> settings;  // the newest asker's, until it starts
    Clock::time_point started;
    TaskHandle task;
    std::optional<StatusFiles> files;  // once it has read everything
    DiskCall reading = DiskCall::read_glossary;
    fs::path reading_path;
    bool told = false;  // its wait has been logged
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
    State(asio::any_io_executor ex, asio::thread_pool& p, fs::path folder, std::chrono::milliseconds wait)
        : executor(std::move(ex)), pool(&p), test_audio_folder(std::move(folder)), patience(wait) {}

    asio::any_io_executor executor;
    asio::thread_pool* pool;
    fs::path test_audio_folder;
    std::chrono::milliseconds patience;
    ShownGlossaryCache glossaries;

    std::mutex mutex;  // never held across a read
    std::shared_ptr<Round> running;
    std::shared_ptr<Round> next;
    std::shared_ptr<const StatusFiles> last;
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

asio::awaitable<void> run_round(std::shared_ptr<State> state, std::shared_ptr<Round> round);

void start_locked(const std::shared_ptr<State>& state, const std::shared_ptr<Round>& round) {
    round->started = Clock::now();
    round->task = spawn_task(state->executor, run_round(state, round));
}

asio::awaitable<void> run_round(std::shared_ptr<State> state, std::shared_ptr<Round> round) {
    StatusFiles files;
    try {
        auto read = [state, round] { return read_files(*state, *round); };
        files = co_await run_blocking(*state->pool, std::move(read));
    } catch (const std::exception& e) {
        // The round must end, or every later record would wait for it.
        log_target(log_targets::server)->warn("the status record's file reads failed: {}", to_valid_utf8(e.what()));
        files = nothing_read(*round->settings);
    }
    std::lock_guard lock(state->mutex);
    round->files = files;
    state->last = std::make_shared<const StatusFiles>(std::move(files));
    state->running = std::exchange(state->next, nullptr);
    if (state->running) start_locked(state, state->running);
}

}  // namespace

StatusReads::StatusReads(asio::any_io_executor executor, asio::thread_pool& pool, fs::path test_audio_folder,
                         std::chrono::milliseconds patience)
    : state_(std::make_shared<State>(std::move(executor), pool, std::move(test_audio_folder), patience)) {}

asio::awaitable<StatusFiles> StatusReads::read(std::shared_ptr<const StatusSettings> settings) {
    const std::shared_ptr<State> state = state_;
    std::shared_ptr<Round> mine;
    {
        std::lock_guard lock(state->mutex);
        if (!state->running) {
            mine = std::make_shared<Round>();
            mine->settings = settings;
            state->running = mine;
            start_locked(state, mine);
        } else {
            // The round under way began before this record asked: the next one is its.
            if (!state->next) state->next = std::make_shared<Round>();
            state->next->settings = settings;
            mine = state->next;
        }
    }
    for (;;) {
        TaskHandle ahead;
        Clock::time_point overdue;
        std::shared_ptr<Round> head;
        {
            std::lock_guard lock(state->mutex);
            if (mine->files) co_return *mine->files;
            head = state->running;  // this record's round, or the one before it
            ahead = head->task;
            overdue = head->started + state->patience;
        }
        const auto now = Clock::now();
        if (now < overdue) {
            co_await ahead.wait_for(overdue - now);
            continue;
        }
        // The disk holds the round under way: what was read last stands in.
        std::lock_guard lock(state->mutex);
        if (mine->files) co_return *mine->files;
        if (!head->told) {
            head->told = true;
            log_target(log_targets::server)
                ->warn("the status record has waited {} s for {} {}: until the disk answers it shows the glossary, the "
                       "recognition model and the test audio files as last read; check the drive or network folder "
                       "that holds it",
                       state->patience.count() / 1000.0, what_is_read(head->reading),
                       path_to_utf8_lossy(head->reading_path));
        }
        co_return state->last ? *state->last : nothing_read(*settings);
    }
}

}  // namespace halyard

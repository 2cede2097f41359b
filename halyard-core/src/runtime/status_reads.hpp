#pragma once
// What the status record reads from disk: the local glossary file, whether the recognition
// model and program are there, and the test-audio folder. The reads run on the blocking
// pool, one round at a time, so that a slow or hung disk holds one pool thread and never
// an I/O thread.
//
//     StatusReads reads(executor, pool, test_audio_folder(root));
//     reads.read_ahead(settings);  // when the program starts
//     StatusFiles files = co_await reads.read(settings);
//
// What a record shows: what a round read that was made under the record's settings and
// began no more than `freshness` before the record asked. That is the last finished round
// while it is that young, answered at once with no hand-off to the pool; else the round
// under way, when it is; else the next round, which every record asking meanwhile shares.
// So an edit of a file made before a record asks shows in it once `freshness` has passed
// since the edit, and a record under new settings waits for a round made under them. A
// record answered from a round older than `refresh_after` starts the next round without
// waiting for it: a steady poll load makes about one round per `refresh_after` and its
// records never wait. A freshness of zero makes every record wait for a round that begins
// after it asks.
//
// A disk that does not answer holds back only these reads: once the round under way has
// run for `patience`, its records and every record after them show at once what the last
// finished round read (before the first, no glossary entries, no recognition and no test
// audio files) until it ends, and the program's log says, once per round, which read waits
// and on what. `read_ahead` makes a round that nobody waits for, so that a first record
// finds what the disk held even when the disk stops answering before it asks.
//
// Threading: `read` may be called from any coroutine on the executor's threads, at once;
// `read_ahead` from any thread.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/status.hpp"

namespace boost::asio {
class thread_pool;
}

namespace halyard {

struct StatusFiles {
    std::shared_ptr<const ShownGlossary> glossary;
    bool whisper_available = false;
    std::vector<std::string> test_audio_files;
};

// How long records wait for the disk and how old a round they may be shown.
struct StatusReadTimes {
    std::chrono::milliseconds patience{3000};
    std::chrono::milliseconds freshness{50};
    std::chrono::milliseconds refresh_after{40};
};

class StatusReads {
public:
    static constexpr StatusReadTimes default_times{};

    // `pool` must outlive every read; a round still under way when this goes ends on its own.
    StatusReads(boost::asio::any_io_executor executor, boost::asio::thread_pool& pool,
                std::filesystem::path test_audio_folder, StatusReadTimes times = default_times);
    ~StatusReads();
    StatusReads(const StatusReads&) = delete;
    StatusReads& operator=(const StatusReads&) = delete;

    boost::asio::awaitable<StatusFiles> read(std::shared_ptr<const StatusSettings> settings);
    // Starts a round unless one is under way; nothing waits for it.
    void read_ahead(std::shared_ptr<const StatusSettings> settings);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace halyard

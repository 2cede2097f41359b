#pragma once
// What the status record reads from disk: the local glossary file, whether the recognition
// model and program are there, and the test-audio folder. The reads run on the blocking
// pool, one round at a time, so that a slow or hung disk holds one pool thread and never
// an I/O thread. A record waits for a round that begins after it asks, so it shows the files
// as they are then; records that ask while a round runs share the next one.
//
//     StatusReads reads(executor, pool, test_audio_folder(root));
//     StatusFiles files = co_await reads.read(settings);
//
// A disk that does not answer holds back only these reads: once the round under way has
// run for `patience`, its records and every record after them show at once what the last
// finished round read (before the first, no glossary entries, no recognition and no test
// audio files) until it ends, and the program's log says, once per round, which read waits
// and on what.
//
// Threading: `read` may be called from any coroutine on the executor's threads, at once.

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

class StatusReads {
public:
    static constexpr std::chrono::milliseconds default_patience{3000};

    // `pool` must outlive every read; a round still under way when this goes ends on its own.
    StatusReads(boost::asio::any_io_executor executor, boost::asio::thread_pool& pool,
                std::filesystem::path test_audio_folder, std::chrono::milliseconds patience = default_patience);
    ~StatusReads();
    StatusReads(const StatusReads&) = delete;
    StatusReads& operator=(const StatusReads&) = delete;

    boost::asio::awaitable<StatusFiles> read(std::shared_ptr<const StatusSettings> settings);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace halyard

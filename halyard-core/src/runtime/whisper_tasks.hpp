#pragma once
// The session tasks of the local recognition road: the microphone task ("local_whisper_mic",
// "whisper_only_mic") cuts the captured audio into speech segments and has each transcribed by
// the local whisper-server and translated into every target language; the file task
// ("local_whisper_file", "whisper_only_file") does the same for one audio file.
//
// In the whisper-only modes, targets whose base language is "en" take their text from the
// recognition server's own translation pass; every other target goes through the DeepL text
// service. Errors land in the caption state's error list; a failed segment does not end the
// microphone task. While a segment is processed no chunk is read and the capture drops what
// finds its queue full: the operator is told once per session, the program's log each time.
//
// Threading: each task runs on the runtime's executor; blocking calls (opening and closing
// the capture, reading the audio file) go to the runtime's blocking pool.

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "audio/audio.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "deepl/deepl_client.hpp"
#include "local_whisper/local_whisper.hpp"
#include "runtime/speech_segmenter.hpp"

namespace halyard {

class SessionRuntime;

enum class WhisperRoad {
    local_whisper,  // every target through the DeepL text service
    whisper_only,   // English targets from the recognition server's translation pass
};

// The source texts of the last completely translated segments, oldest first (at most 6).
using SegmentHistory = std::deque<std::string>;
inline constexpr std::size_t segment_history_size = 6;
inline constexpr std::size_t segment_context_size = 3;

// Captures `device_id` until the stop signal (then the open segment is flushed and done) or
// the end of the capture. `backend` replaces the platform's audio layer (tests).
boost::asio::awaitable<void> run_whisper_microphone(std::shared_ptr<SessionRuntime> runtime,
                                                    std::optional<std::string> device_id, WhisperRoad road,
                                                    StopReceiver stop, AudioBackendFactory backend = {});

// One closed segment: transcribed, shown as the tentative source caption, translated into
// every target (with the last three segments as context) and shown as final captions.
// Reports its own failures into the caption state.
boost::asio::awaitable<void> process_speech_segment(SpeechSegment segment, std::shared_ptr<SessionRuntime> runtime,
                                                    const AppConfig& config, const LocalWhisperClient& whisper,
                                                    const DeepLClient& deepl, SegmentHistory& history,
                                                    WhisperRoad road);

// The whole file through the recognition road; the stop signal is watched during the whole
// job and cancels it at once.
boost::asio::awaitable<void> run_whisper_file(std::shared_ptr<SessionRuntime> runtime, std::string audio_file,
                                              WhisperRoad road, StopReceiver stop);

// The file job: one recognition request, the tentative source caption, every translation,
// then the final captions and "whisper file complete". The first error ends it.
boost::asio::awaitable<Status> transcribe_file(LocalWhisperClient whisper, std::filesystem::path path,
                                               std::shared_ptr<SessionRuntime> runtime, AppConfig config,
                                               DeepLClient deepl, WhisperRoad road);

// "transcribing 1.5s segment, rms 0.042"
std::string transcribing_status(const SpeechSegment& segment);

}  // namespace halyard

#pragma once
// The speech segmenter of the microphone recognition task: an energy gate over the
// fixed-length chunks of the capture. Quiet before speech is dropped; the chunks of an
// utterance are collected; the segment closes after enough trailing quiet (once it is long
// enough) or at its maximum length.
//
//     SpeechSegmenter segmenter(config);
//     if (auto segment = segmenter.push(chunk.pcm)) transcribe(*segment);
//     ...
//     if (auto last = segmenter.flush()) transcribe(*last);  // on stop
//
// A plain value owned by one task: no I/O, no lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace halyard {

struct SpeechSegment {
    std::string pcm;  // little-endian signed 16-bit mono samples
    std::uint32_t duration_ms = 0;
    float peak_rms = 0.0f;
};

// RMS of little-endian signed 16-bit samples on a full scale of 1.0 (a trailing odd byte is
// ignored; no complete sample gives 0).
float chunk_rms(std::string_view pcm);
// seconds x 1000 in 32-bit float, saturated into unsigned 32 bits (negative and NaN give 0).
std::uint32_t seconds_to_ms_saturated(float seconds);

class SpeechSegmenter {
public:
    // From the audio chunk length and the whisper segment settings.
    explicit SpeechSegmenter(const AppConfig& config);
    SpeechSegmenter(std::uint32_t chunk_ms, std::uint32_t min_segment_ms, std::uint32_t max_segment_ms,
                    std::uint32_t silence_close_ms, float speech_threshold);

    // One chunk; the segment it closes, if any.
    std::optional<SpeechSegment> push(std::string_view chunk);
    // The open segment when it holds speech and is long enough; empty afterwards either way.
    std::optional<SpeechSegment> flush();

    std::uint32_t min_segment_ms() const { return min_segment_ms_; }
    std::uint32_t max_segment_ms() const { return max_segment_ms_; }
    bool in_speech() const { return in_speech_; }
    std::size_t buffered_bytes() const { return pcm_.size(); }

private:
    std::optional<SpeechSegment> close();

    std::string pcm_;
    std::uint32_t chunk_ms_;
    std::uint32_t min_segment_ms_;
    std::uint32_t max_segment_ms_;
    std::uint32_t silence_close_ms_;
    float speech_threshold_;
    std::uint32_t segment_ms_ = 0;
    std::uint32_t silence_ms_ = 0;
    float peak_rms_ = 0.0f;
    bool in_speech_ = false;
};

}  // namespace halyard

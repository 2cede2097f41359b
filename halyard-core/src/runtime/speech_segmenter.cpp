/*
 * Cuts a stream of PCM chunks into speech segments by comparing the RMS of each chunk with a
 * threshold. push() collects chunks from the first loud one on and hands the buffer out through
 * close() when a length or silence limit is met; flush() ends the stream the same way or discards
 * a short rest. Time is counted by adding the configured chunk length, not from the bytes
 * received, so durations are right only if the chunks really have that length.
 */
#include "runtime/speech_segmenter.hpp"

#include <cmath>
#include <limits>

namespace halyard {

namespace {
// A session of several weeks would overflow the sum; it stays at the top instead.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    // Unsigned addition wraps, and a wrapped sum is always smaller than either operand.
    const std::uint32_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint32_t>::max() : sum;
}
}  // namespace

float chunk_rms(std::string_view pcm) {
    const std::size_t samples = pcm.size() / 2;
    if (samples == 0) return 0.0f;
    float sum = 0.0f;
    for (std::size_t i = 0; i < samples; ++i) {
        const auto lo = static_cast<std::uint8_t>(pcm[2 * i]);
        const auto hi = static_cast<std::uint8_t>(pcm[2 * i + 1]);
        // The bytes are widened as unsigned first. 3000 is stored as B8 0B; a signed B8 would
        // extend its sign over the high byte and give -72.
        const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
        const float v = static_cast<float>(sample) / 32768.0f;
        sum += v * v;
    }
    return std::sqrt(sum / static_cast<float>(samples));
}

std::uint32_t seconds_to_ms_saturated(float seconds) {
    const float ms = seconds * 1000.0f;
    if (std::isnan(ms) || ms <= 0.0f) return 0;
    // Casting a float outside the target's range is undefined, so 2^32 and above, infinity
    // included, must be caught before the cast.
    if (ms >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(ms);
}

SpeechSegmenter::SpeechSegmenter(const AppConfig& config)
    : SpeechSegmenter(config.audio.chunk_ms, seconds_to_ms_saturated(config.whisper.min_segment_seconds),
                      seconds_to_ms_saturated(config.whisper.max_segment_seconds), config.whisper.silence_close_ms,
                      config.whisper.speech_threshold) {}

SpeechSegmenter::SpeechSegmenter(std::uint32_t chunk_ms, std::uint32_t min_segment_ms, std::uint32_t max_segment_ms,
                                 std::uint32_t silence_close_ms, float speech_threshold)
    : chunk_ms_(chunk_ms),
      min_segment_ms_(min_segment_ms),
      max_segment_ms_(max_segment_ms),
      silence_close_ms_(silence_close_ms),
      speech_threshold_(speech_threshold) {}

std::optional<SpeechSegment> SpeechSegmenter::push(std::string_view chunk) {
    const float rms = chunk_rms(chunk);
    // A loud chunk restarts the silence count, so only unbroken trailing quiet can close a
    // segment.
    if (rms >= speech_threshold_) {
        in_speech_ = true;
        silence_ms_ = 0;
    } else if (!in_speech_) {
        return std::nullopt;
    } else {
        silence_ms_ = saturating_add(silence_ms_, chunk_ms_);
    }
    pcm_.append(chunk);
    segment_ms_ = saturating_add(segment_ms_, chunk_ms_);
    if (rms > peak_rms_) peak_rms_ = rms;
    // With 100 ms chunks, a 1500 ms minimum and a 650 ms silence limit, 20 loud chunks close on
    // the 7th quiet one (700 ms). The maximum closes even in the middle of speech.
    const bool closes =
        (segment_ms_ >= min_segment_ms_ && silence_ms_ >= silence_close_ms_) || segment_ms_ >= max_segment_ms_;
    if (!closes) return std::nullopt;
    return close();
}

std::optional<SpeechSegment> SpeechSegmenter::flush() {
    // Speech below the minimum is dropped here, and the state is reset so that it cannot leak into
    // the next segment.
    if (in_speech_ && segment_ms_ >= min_segment_ms_ && !pcm_.empty()) return close();
    pcm_.clear();
    segment_ms_ = 0;
    silence_ms_ = 0;
    peak_rms_ = 0.0f;
    in_speech_ = false;
    return std::nullopt;
}

std::optional<SpeechSegment> SpeechSegmenter::close() {
    std::optional<SpeechSegment> out;
    if (!pcm_.empty()) {
        out.emplace();
        out->pcm = std::move(pcm_);
        out->duration_ms = segment_ms_;
        out->peak_rms = peak_rms_;
        // A moved-from string has an unspecified value, so a fresh one is assigned before the next
        // segment.
        pcm_ = std::string();
    }
    segment_ms_ = 0;
    silence_ms_ = 0;
    peak_rms_ = 0.0f;
    in_speech_ = false;
    return out;
}

}  // namespace halyard

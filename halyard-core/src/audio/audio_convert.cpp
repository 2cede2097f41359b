/*
 * Converts interleaved device buffers into fixed-length 16-bit mono chunks, each with a level.
 * Each process call downmixes its buffer with the state's gain, then `finish` resamples when the
 * two rates differ, quantises, and cuts as many whole chunks as are ready. Two remainders carry
 * over between calls: input samples with a fractional read position, and output samples too few
 * for a chunk. One state must therefore see a single stream's buffers in order, and nothing here
 * locks, so callers serialise access.
 */
#include "audio/audio_convert.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace halyard {

namespace {

// Clamp that lets not-a-number through, for the quantiser to turn into 0.
inline float clamp_unit(float v) { return v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v); }

// `to_float` maps a raw sample to the -1..1 scale, so one loop serves the three formats. The clamp
// comes after averaging and gain, so loud channels that cancel each other are not cut first.
template <class T, class ToFloat>
std::vector<float> downmix(std::span<const T> buffer, std::size_t channels, float gain, ToFloat to_float) {
    if (channels == 0) channels = 1;
    const std::size_t size = buffer.size();
    // Rounds up for a partial last frame: 5 samples in 2 channels give 2 + 1 = 3 frames.
    const std::size_t frames = size / channels + (size % channels != 0 ? 1 : 0);
    std::vector<float> out(frames);
    const T* data = buffer.data();
    if (channels == 1) {
        for (std::size_t f = 0; f < frames; ++f) out[f] = clamp_unit(to_float(data[f]) * gain);
        return out;
    }
    for (std::size_t f = 0; f < frames; ++f) {
        const std::size_t start = f * channels;
        // Only the last frame can be short, and rounding up guarantees it at least one sample, so
        // the division below never sees 0.
        const std::size_t count = std::min(channels, size - start);
        float sum = 0.0f;
        for (std::size_t j = 0; j < count; ++j) sum += to_float(data[start + j]);
        out[f] = clamp_unit(sum / static_cast<float>(count) * gain);
    }
    return out;
}

// p rounded down as an index; negative or not-a-number gives 0, beyond the range saturates.
inline std::uint64_t floor_index(double p) {
    if (!(p > 0.0)) return 0;
    // The constant is the largest double below 2^64; converting a value outside the integer's
    // range would be undefined.
    if (p >= 18446744073709549568.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(p);
}

}  // namespace

std::uint64_t chunk_samples_for(std::uint32_t target_sample_rate, std::uint32_t chunk_ms) {
    // Widened before multiplying, as a 32-bit product could wrap. 999 Hz for 1 ms divides down to
    // 0, which the clamp lifts to 1.
    const std::uint64_t n = static_cast<std::uint64_t>(target_sample_rate) * chunk_ms / 1000;
    return std::clamp<std::uint64_t>(n, 1, max_chunk_samples);
}

float clamp_live_gain_db(float gain_db) { return std::clamp(gain_db, -24.0f, 36.0f); }

std::vector<float> downmix_f32(std::span<const float> buffer, std::size_t channels, float gain) {
    return downmix(buffer, channels, gain, [](float s) { return s; });
}

std::vector<float> downmix_i16(std::span<const std::int16_t> buffer, std::size_t channels, float gain) {
    return downmix(buffer, channels, gain, [](std::int16_t s) { return static_cast<float>(s) / 32768.0f; });
}

std::vector<float> downmix_u16(std::span<const std::uint16_t> buffer, std::size_t channels, float gain) {
    return downmix(buffer, channels, gain,
                   [](std::uint16_t s) { return (static_cast<float>(s) - 32768.0f) / 32768.0f; });
}

std::int16_t quantise_sample(float x) {
    // Must come first: the clamp lets not-a-number through, and casting that to an integer is
    // undefined.
    if (std::isnan(x)) return 0;
    return static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
}

void push_f32_as_i16(std::span<const float> samples, std::vector<std::int16_t>& out) {
    const std::size_t base = out.size();
    out.resize(base + samples.size());
    std::int16_t* dst = out.data() + base;
    for (std::size_t i = 0; i < samples.size(); ++i) dst[i] = quantise_sample(samples[i]);
}

std::vector<std::uint8_t> samples_to_pcm16le(std::span<const std::int16_t> samples) {
    std::vector<std::uint8_t> out(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Going through unsigned keeps the bit pattern for splitting: -2 is 0xFFFE and is stored
        // as FE FF.
        const auto u = static_cast<std::uint16_t>(samples[i]);
        out[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
        out[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    }
    return out;
}

std::vector<std::int16_t> pcm16le_to_samples(std::span<const std::uint8_t> bytes) {
    std::vector<std::int16_t> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto u = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        out[i] = static_cast<std::int16_t>(u);
    }
    return out;
}

float chunk_level(std::span<const std::int16_t> samples) {
    if (samples.empty()) return 0.0f;
    float sum = 0.0f;
    for (std::int16_t s : samples) {
        const float v = static_cast<float>(s) / 32768.0f;
        sum += v * v;
    }
    const float rms = std::sqrt(sum / static_cast<float>(samples.size()));
    // A constant 1024 has an RMS of 1/32 and gives 0.25; the level reaches its ceiling at an RMS
    // of 1/8, or 4096.
    return std::clamp(rms * 8.0f, 0.0f, 1.0f);
}

CaptureState CaptureState::create(std::uint64_t channels, std::uint64_t chunk_samples,
                                  std::uint32_t input_sample_rate, std::uint32_t target_sample_rate,
                                  float gain_db) {
    CaptureState s;
    s.channels = std::max<std::uint64_t>(channels, 1);
    s.chunk_samples = std::clamp<std::uint64_t>(chunk_samples, 1, max_chunk_samples);
    s.input_sample_rate = input_sample_rate;
    s.target_sample_rate = target_sample_rate;
    s.gain_db = gain_db;
    s.pending_samples.reserve(static_cast<std::size_t>(s.chunk_samples * 2));
    return s;
}

// Worked out anew for each buffer, so a changed `gain_db` applies from the next one. 20 dB is a
// factor of 10.
float CaptureState::linear_gain() const { return std::pow(10.0f, gain_db / 20.0f); }

std::vector<AudioChunk> CaptureState::process_f32(std::span<const float> buffer) {
    if (buffer.empty()) return {};
    return finish(downmix_f32(buffer, static_cast<std::size_t>(channels), linear_gain()));
}

std::vector<AudioChunk> CaptureState::process_i16(std::span<const std::int16_t> buffer) {
    if (buffer.empty()) return {};
    return finish(downmix_i16(buffer, static_cast<std::size_t>(channels), linear_gain()));
}

std::vector<AudioChunk> CaptureState::process_u16(std::span<const std::uint16_t> buffer) {
    if (buffer.empty()) return {};
    return finish(downmix_u16(buffer, static_cast<std::size_t>(channels), linear_gain()));
}

std::vector<AudioChunk> CaptureState::finish(std::vector<float> mono) {
    if (input_sample_rate == target_sample_rate) {
        push_f32_as_i16(mono, pending_samples);
    } else {
        push_f32_as_i16(resample(mono), pending_samples);
    }

    std::vector<AudioChunk> chunks;
    // Clamped again because `chunk_samples` is a public field that can change after `create`; a
    // length of 0 would keep the loop below from ending.
    const auto n = static_cast<std::size_t>(std::clamp<std::uint64_t>(chunk_samples, 1, max_chunk_samples));
    std::size_t taken = 0;
    while (pending_samples.size() - taken >= n) {
        std::span<const std::int16_t> samples(pending_samples.data() + taken, n);
        chunks.push_back(AudioChunk{samples_to_pcm16le(samples), chunk_level(samples)});
        taken += n;
    }
    // Erasing once after the loop moves the remainder to the front a single time, however many
    // chunks were cut.
    if (taken > 0) pending_samples.erase(pending_samples.begin(), pending_samples.begin() + static_cast<std::ptrdiff_t>(taken));
    return chunks;
}

// `p` counts input samples from the front of `mono_buffer`. For 3:1 and 480 samples the last read
// is at 477 and `p` ends at 480; 479 samples are dropped, leaving one sample and position 1, which
// is the next buffer's first sample.
std::vector<float> CaptureState::resample(std::span<const float> samples) {
    mono_buffer.insert(mono_buffer.end(), samples.begin(), samples.end());
    const std::size_t n = mono_buffer.size();
    if (n <= 1) return {};

    const double step = static_cast<double>(input_sample_rate) / static_cast<double>(target_sample_rate);
    std::vector<float> out;
    double p = resample_position;
    std::uint64_t i = 0;
    if (step > 0.0) {
        const double estimate = (static_cast<double>(n) - p) / step + 1.0;
        // An infinite step (target rate 0) can make the estimate not-a-number, which fails both
        // tests and skips the reservation.
        if (estimate > 0.0 && estimate < 1e7) out.reserve(static_cast<std::size_t>(estimate));
        const float* b = mono_buffer.data();
        for (;;) {
            i = floor_index(p);
            // Each output needs a right-hand neighbour at `i + 1`, so reading stops before the
            // last sample, which waits for the next buffer.
            if (!(p < static_cast<double>(n - 1)) || i >= n - 1) break;
            const float f = static_cast<float>(p - static_cast<double>(i));
            out.push_back(b[i] + (b[i + 1] - b[i]) * f);
            p += step;
        }
    } else {
        // An input rate of 0 would never advance the read position: produce nothing and
        // keep only the newest sample.
        i = n - 1;
    }
    // When downsampling, `p` can lie past the buffer's end. The newest sample is kept all the same
    // and `p` keeps the excess, so no input position is skipped or read twice.
    const std::uint64_t k = std::min<std::uint64_t>(i, n - 1);
    if (k > 0) {
        mono_buffer.erase(mono_buffer.begin(), mono_buffer.begin() + static_cast<std::ptrdiff_t>(k));
        p -= static_cast<double>(k);
    }
    resample_position = p;
    return out;
}

}  // namespace halyard

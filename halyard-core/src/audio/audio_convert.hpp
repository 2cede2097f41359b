#pragma once
// Conversion of captured device buffers into fixed-length 16-bit mono chunks at the target
// rate: downmix with gain, linear resampling carried across buffers, quantising, cutting,
// and a level value per chunk. Pure computation; the capture wires it to the callback.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace halyard {

// One block of captured audio.
struct AudioChunk {
    // `chunk_samples` mono samples, signed 16-bit, low byte first.
    std::vector<std::uint8_t> pcm;
    // Loudness of the chunk, 0 to 1.
    float level = 0.0f;
};

// Upper bound on samples per chunk (8 MiB of PCM): a setting beyond it is capped so the
// state's reservation of two chunks stays allocatable.
inline constexpr std::uint64_t max_chunk_samples = std::uint64_t{1} << 22;

// max(1, target_rate * chunk_ms / 1000), in 64-bit arithmetic, capped at max_chunk_samples.
std::uint64_t chunk_samples_for(std::uint32_t target_sample_rate, std::uint32_t chunk_ms);

// Gain in dB as the live cell's value is applied: clamped to -24..36.
float clamp_live_gain_db(float gain_db);

// One mono float per frame: the frame's mean, times the linear gain, clamped to -1..1.
// A trailing partial frame is averaged over the samples it has; `channels` 0 counts as 1.
std::vector<float> downmix_f32(std::span<const float> buffer, std::size_t channels, float gain);
std::vector<float> downmix_i16(std::span<const std::int16_t> buffer, std::size_t channels, float gain);
std::vector<float> downmix_u16(std::span<const std::uint16_t> buffer, std::size_t channels, float gain);

// The float as a full-scale 16-bit sample: clamp to -1..1, times 32767, cut toward zero;
// not-a-number becomes 0.
std::int16_t quantise_sample(float x);
// Appends each float as `quantise_sample` does.
void push_f32_as_i16(std::span<const float> samples, std::vector<std::int16_t>& out);

std::vector<std::uint8_t> samples_to_pcm16le(std::span<const std::int16_t> samples);
// Two bytes per sample, low byte first; an odd last byte is ignored.
std::vector<std::int16_t> pcm16le_to_samples(std::span<const std::uint8_t> bytes);

// 8 x RMS of the samples (each / 32768), clamped to 0..1; 0 for no samples.
float chunk_level(std::span<const std::int16_t> samples);

// The conversion state of one input stream.
struct CaptureState {
    std::vector<float> mono_buffer;
    std::vector<std::int16_t> pending_samples;
    std::uint64_t channels = 1;
    std::uint64_t chunk_samples = 1;
    double resample_position = 0.0;
    std::uint32_t input_sample_rate = 0;
    std::uint32_t target_sample_rate = 0;
    float gain_db = 0.0f;

    // A fresh state: channels and chunk length taken as at least 1 (the chunk length also
    // capped at max_chunk_samples), room for two chunks reserved.
    static CaptureState create(std::uint64_t channels, std::uint64_t chunk_samples,
                               std::uint32_t input_sample_rate, std::uint32_t target_sample_rate,
                               float gain_db);

    // One buffer of interleaved samples to the finished chunks, oldest first.
    std::vector<AudioChunk> process_f32(std::span<const float> buffer);
    std::vector<AudioChunk> process_i16(std::span<const std::int16_t> buffer);
    std::vector<AudioChunk> process_u16(std::span<const std::uint16_t> buffer);

    // Mono floats at the input rate to mono floats at the target rate (linear interpolation,
    // read position carried across calls).
    std::vector<float> resample(std::span<const float> samples);

private:
    float linear_gain() const;
    std::vector<AudioChunk> finish(std::vector<float> mono);
};

}  // namespace halyard

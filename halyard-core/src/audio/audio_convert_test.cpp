/*
 * Checks the conversion from the single steps up to whole buffers: downmix, quantising, byte
 * packing, level and chunk length first, then the resampler alone, then `CaptureState` from input
 * buffer to finished chunks. Much of the weight lies on what is carried between calls, so many
 * tests feed one state several buffers and inspect its public fields afterwards. Exact comparisons
 * are used where the values have an exact float form or both sides take the same conversion;
 * elsewhere a small tolerance applies.
 */
#include "audio/audio_convert.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halyard {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::FloatNear;
using ::testing::Pointwise;

constexpr float float_nan = std::numeric_limits<float>::quiet_NaN();
constexpr float float_inf = std::numeric_limits<float>::infinity();

// Repeats the formula of `CaptureState::linear_gain`, which is private and so out of reach for the
// tests.
float db_to_linear(float db) { return std::pow(10.0f, db / 20.0f); }

// Each row runs its conversion while the table is built; the result owns its floats, so the
// temporary input may end with the call. In the partial-frame row the lone -16384 is divided by 1,
// not 2, and gives -0.5 rather than -0.25.
TEST(AudioDownmix, FormatsChannelsAndGain) {
    struct Case {
        std::string name;
        std::vector<float> got;
        std::vector<float> want;
    };
    const std::vector<Case> cases = {
        {"i16 stereo opposite halves cancel", downmix_i16(std::vector<std::int16_t>{16384, -16384}, 2, 1.0f), {0.0f}},
        {"i16 full scale", downmix_i16(std::vector<std::int16_t>{-32768, 32767}, 1, 1.0f), {-1.0f, 32767.0f / 32768.0f}},
        {"u16 midpoint and bottom", downmix_u16(std::vector<std::uint16_t>{32768, 0}, 1, 1.0f), {0.0f, -1.0f}},
        {"u16 stereo", downmix_u16(std::vector<std::uint16_t>{49152, 49152}, 2, 1.0f), {0.5f}},
        {"partial last frame averages what it has",
         downmix_i16(std::vector<std::int16_t>{8192, 8192, 16384, 0, -16384}, 2, 1.0f),
         {0.25f, 0.25f, -0.5f}},
        {"f32 three channels", downmix_f32(std::vector<float>{0.3f, 0.6f, 0.9f}, 3, 1.0f), {0.6f}},
        {"f32 beyond full scale is clamped after gain", downmix_f32(std::vector<float>{1.5f, -3.0f, 0.5f}, 1, 1.0f),
         {1.0f, -1.0f, 0.5f}},
        {"gain 6 dB", downmix_f32(std::vector<float>{0.25f, -0.25f}, 1, db_to_linear(6.0f)),
         {0.25f * 1.9952623f, -0.25f * 1.9952623f}},
        {"gain pushes into clamp", downmix_f32(std::vector<float>{0.6f}, 1, db_to_linear(6.0f)), {1.0f}},
        {"channels 0 counts as 1", downmix_f32(std::vector<float>{0.1f, 0.2f}, 0, 1.0f), {0.1f, 0.2f}},
        {"empty", downmix_f32(std::vector<float>{}, 2, 1.0f), {}},
    };
    for (const auto& c : cases) {
        // `Pointwise` also fails on differing lengths, so a missing or extra frame is caught too.
        EXPECT_THAT(c.got, Pointwise(FloatNear(1e-6f), c.want)) << c.name;
    }
}

// Not-a-number fails both comparisons of the downmix clamp and passes through, while the
// infinities are cut to full scale. Only the quantiser turns it into 0.
TEST(AudioDownmix, NotANumberSurvivesToQuantiserAndBecomesSilence) {
    auto mono = downmix_f32(std::vector<float>{float_nan, float_inf, -float_inf}, 1, 1.0f);
    ASSERT_EQ(mono.size(), 3u);
    EXPECT_TRUE(std::isnan(mono[0]));
    EXPECT_EQ(mono[1], 1.0f);
    EXPECT_EQ(mono[2], -1.0f);
    // +inf and -inf in one frame sum to not-a-number.
    auto mixed = downmix_f32(std::vector<float>{float_inf, -float_inf}, 2, 1.0f);
    std::vector<std::int16_t> q;
    push_f32_as_i16(mixed, q);
    EXPECT_THAT(q, ElementsAre(0));
}

TEST(AudioQuantise, Table) {
    struct Case {
        float in;
        std::int16_t out;
    };
    // Halves show the cut toward zero: 0.5 * 32767 is 16383.5 and gives 16383, and the negative
    // twin gives -16383, where rounding down would give -16384. The lowest result is -32767, so
    // -32768 is never produced.
    const Case cases[] = {
        {0.0f, 0},       {1.5f, 32767},   {1.0f, 32767},         {-1.0f, -32767}, {-7.0f, -32767},
        {0.5f, 16383},   {-0.5f, -16383}, {1.0f / 32767, 1},     {0.99999f / 32767, 0},
        {-0.99999f / 32767, 0},           {float_nan, 0},             {float_inf, 32767},   {-float_inf, -32767},
    };
    for (const auto& c : cases) EXPECT_EQ(quantise_sample(c.in), c.out) << c.in;

    // The 7 already in the vector must survive, since `finish` relies on appending behind the
    // samples still pending.
    std::vector<std::int16_t> out{7};
    push_f32_as_i16(std::vector<float>{0.5f, float_nan, -2.0f}, out);
    EXPECT_THAT(out, ElementsAre(7, 16383, 0, -32767));
}

TEST(AudioPcm, BytesAndSamples) {
    // The third byte has no partner and is left out; the first two read low byte first as 0x1234.
    EXPECT_THAT(pcm16le_to_samples(std::vector<std::uint8_t>{0x34, 0x12, 0xFF}), ElementsAre(0x1234));
    EXPECT_THAT(pcm16le_to_samples(std::vector<std::uint8_t>{0x00, 0x80}), ElementsAre(-32768));
    EXPECT_THAT(pcm16le_to_samples(std::vector<std::uint8_t>{0xFF, 0xFF, 0x01}), ElementsAre(-1));
    EXPECT_TRUE(pcm16le_to_samples(std::vector<std::uint8_t>{0x01}).empty());
    EXPECT_THAT(samples_to_pcm16le(std::vector<std::int16_t>{0x1234, -2, -32767}),
                ElementsAre(0x34, 0x12, 0xFE, 0xFF, 0x01, 0x80));
    // Holds every 16-bit value once, from -32768 up, so the round trip would expose any sign or
    // byte-order error.
    std::vector<std::int16_t> all(65536);
    std::iota(all.begin(), all.end(), std::numeric_limits<std::int16_t>::min());
    EXPECT_EQ(pcm16le_to_samples(samples_to_pcm16le(all)), all);
}

TEST(AudioLevel, Table) {
    struct Case {
        std::int16_t value;
        float level;
    };
    // For a constant chunk the RMS is the value's magnitude over 32768, so 512 gives 8 / 64 =
    // 0.125. From 4096 on the product is 1 or more and the clamp holds it at 1.
    const Case cases[] = {{0, 0.0f}, {512, 0.125f}, {1024, 0.25f}, {-1024, 0.25f}, {2048, 0.5f}, {4096, 1.0f},
                          {20000, 1.0f}, {-32768, 1.0f}};
    for (const auto& c : cases) {
        std::vector<std::int16_t> chunk(1600, c.value);
        EXPECT_FLOAT_EQ(chunk_level(chunk), c.level) << c.value;
    }
    // A square wave of +-1024 has the same RMS as a constant 1024.
    std::vector<std::int16_t> square(1600);
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i % 2) ? 1024 : -1024;
    EXPECT_FLOAT_EQ(chunk_level(square), 0.25f);
    EXPECT_EQ(chunk_level({}), 0.0f);
}

TEST(AudioChunkSamples, Table) {
    struct Case {
        std::uint32_t rate, ms;
        std::uint64_t samples;
    };
    // The rows cover plain division, results of 0 lifted to 1, and products that would wrap in 32
    // bits: 48000 * 4294967295 / 1000 is about 2 * 10^11, far above the cap of 4194304.
    const Case cases[] = {
        {16000, 100, 1600}, {16000, 0, 1}, {8000, 1, 8}, {44100, 10, 441}, {999, 1, 1}, {0, 100, 1},
        {48000, 4294967295u, max_chunk_samples}, {4294967295u, 4294967295u, max_chunk_samples},
    };
    for (const auto& c : cases) EXPECT_EQ(chunk_samples_for(c.rate, c.ms), c.samples) << c.rate << " " << c.ms;
    EXPECT_EQ(clamp_live_gain_db(50.0f), 36.0f);
    EXPECT_EQ(clamp_live_gain_db(-40.0f), -24.0f);
    EXPECT_EQ(clamp_live_gain_db(6.0f), 6.0f);
}

// Five samples with a chunk length of 4 give one chunk and leave one pending: 0.25 * 32767 is
// 8191.75, cut to 8191. The untouched buffer and position show that the resampler was not entered.
TEST(AudioResample, EqualRatesBypassTheResampler) {
    auto s = CaptureState::create(1, 4, 16000, 16000, 0.0f);
    auto chunks = s.process_f32(std::vector<float>{0.5f, -1.0f, 1.5f, 0.0f, 0.25f});
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_THAT(pcm16le_to_samples(chunks[0].pcm), ElementsAre(16383, -32767, 32767, 0));
    EXPECT_TRUE(s.mono_buffer.empty());
    EXPECT_EQ(s.resample_position, 0.0);
    EXPECT_THAT(s.pending_samples, ElementsAre(8191));
}

// The first buffer is read at 0, 3, up to 477, and sample 479 stays behind with position 1. Every
// later call then holds 481 samples and reads at 1, 4, up to 478, again 160 outputs, ending in the
// same state.
TEST(AudioResample, ThreeToOneCarriesOneSampleAndPosition) {
    auto s = CaptureState::create(1, 1600, 48000, 16000, 0.0f);
    std::vector<float> buf(480);
    for (int b = 0; b < 5; ++b) {
        // Small integers over 4096 are exact in a float, and so is a read at a whole position,
        // which allows the strict equality below.
        for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<float>(b * 480 + static_cast<int>(i)) / 4096.0f;
        auto out = s.resample(buf);
        ASSERT_EQ(out.size(), 160u) << "buffer " << b;
        // Every third input sample, continuing across buffers without a gap.
        for (std::size_t j = 0; j < out.size(); ++j)
            EXPECT_EQ(out[j], static_cast<float>(b * 480 + 3 * static_cast<int>(j)) / 4096.0f)
                << b << " " << j;
        EXPECT_EQ(s.mono_buffer.size(), 1u);
        EXPECT_EQ(s.resample_position, 1.0);
    }
}

TEST(AudioResample, InterpolatesBetweenSamples) {
    auto s = CaptureState::create(1, 16, 8000, 16000, 0.0f);
    // The step is 0.5, so reads fall at 0, 0.5, 1 and 1.5 and stop at 2, the last sample. That
    // sample is held back and comes out first in the next call, followed by its midpoint with -1.
    EXPECT_THAT(s.resample(std::vector<float>{0.0f, 1.0f, 0.0f}), ElementsAre(0.0f, 0.5f, 1.0f, 0.5f));
    EXPECT_THAT(s.mono_buffer, ElementsAre(0.0f));
    EXPECT_EQ(s.resample_position, 0.0);
    EXPECT_THAT(s.resample(std::vector<float>{-1.0f}), ElementsAre(0.0f, -0.5f));
    // One sample alone gives nothing and stays.
    auto t = CaptureState::create(1, 16, 8000, 16000, 0.0f);
    EXPECT_TRUE(t.resample(std::vector<float>{0.25f}).empty());
    EXPECT_THAT(t.mono_buffer, ElementsAre(0.25f));
}

// Splitting the input into buffers of any size gives the same output as one buffer.
TEST(AudioResample, BufferBoundariesDoNotChangeTheOutput) {
    struct Case {
        std::uint32_t in, out;
    };
    const Case rates[] = {{44100, 16000}, {48000, 16000}, {16000, 48000}, {22050, 16000}, {8000, 11025}};
    // Size 1 makes the first call return nothing and, when downsampling, leaves the read position
    // beyond the buffer for several calls; the larger sizes end at varying fractions of a step.
    const std::size_t sizes[] = {1, 2, 7, 441, 1000};
    std::vector<float> signal(4410);
    for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = std::sin(static_cast<float>(i) * 0.05f);
    for (const auto& r : rates) {
        // The chunk length of 1 plays no part, because `resample` is called directly and nothing
        // is cut.
        auto whole = CaptureState::create(1, 1, r.in, r.out, 0.0f);
        const auto want = whole.resample(signal);
        for (std::size_t size : sizes) {
            auto s = CaptureState::create(1, 1, r.in, r.out, 0.0f);
            std::vector<float> got;
            for (std::size_t off = 0; off < signal.size(); off += size) {
                const std::size_t len = std::min(size, signal.size() - off);
                auto part = s.resample(std::span<const float>(signal).subspan(off, len));
                got.insert(got.end(), part.begin(), part.end());
            }
            // Positions may differ in the last bits where the step has no exact binary form,
            // which can move the very last output across the end of the input.
            ASSERT_NEAR(static_cast<double>(got.size()), static_cast<double>(want.size()), 1.0)
                << r.in << "->" << r.out << " size " << size;
            // Only the shared length is compared, so the one output by which the runs may differ
            // does not fail the value check.
            const std::size_t common = std::min(got.size(), want.size());
            got.resize(common);
            EXPECT_THAT(got, Pointwise(FloatNear(1e-5f), std::vector<float>(want.begin(), want.begin() + common)))
                << r.in << "->" << r.out << " size " << size;
            // Consumed samples are erased on each call, so what is carried must stay small however
            // many buffers were fed.
            EXPECT_LE(s.mono_buffer.size(), 2u + r.in / r.out);
        }
        // The output length follows the rate ratio.
        const double expected = static_cast<double>(signal.size() - 1) * r.out / r.in;
        EXPECT_NEAR(static_cast<double>(want.size()), expected, 1.5) << r.in << "->" << r.out;
    }
}

TEST(AudioResample, DegenerateRatesNeitherHangNorGrow) {
    // Input rate 0: no output, and the buffer does not grow.
    auto zero_in = CaptureState::create(1, 4, 0, 16000, 0.0f);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(zero_in.process_f32(std::vector<float>(480, 0.5f)).empty());
    EXPECT_EQ(zero_in.mono_buffer.size(), 1u);
    EXPECT_TRUE(zero_in.pending_samples.empty());
    // Target rate 0: the first sample comes out once, then nothing.
    auto zero_out = CaptureState::create(1, 1000, 48000, 0, 0.0f);
    for (int i = 0; i < 3; ++i) zero_out.process_f32(std::vector<float>(480, 0.5f));
    EXPECT_EQ(zero_out.mono_buffer.size(), 1u);
    EXPECT_EQ(zero_out.pending_samples.size(), 1u);
}

// Buffers of 480 do not divide 1600, so chunks complete in the middle of buffers: after 4 (1920
// samples, 320 left), 7 (3360, 160 left) and 10 (4800, none left).
TEST(AudioChunking, ChunksFollowSamplesNotBuffers) {
    auto s = CaptureState::create(1, 1600, 16000, 16000, 0.0f);
    std::vector<std::int16_t> buf(480);
    std::size_t total = 0;
    std::vector<int> chunk_after;
    std::int16_t next = 0;
    std::vector<std::int16_t> emitted;
    for (int b = 1; b <= 10; ++b) {
        for (auto& v : buf) v = next++;
        auto chunks = s.process_i16(buf);
        total += buf.size();
        for (const auto& c : chunks) {
            ASSERT_EQ(c.pcm.size(), 3200u);
            auto samples = pcm16le_to_samples(c.pcm);
            emitted.insert(emitted.end(), samples.begin(), samples.end());
            chunk_after.push_back(b);
        }
        EXPECT_EQ(s.pending_samples.size(), total % 1600) << "after buffer " << b;
    }
    EXPECT_THAT(chunk_after, ElementsAre(4, 7, 10));
    // The samples come out in order with nothing lost at the boundaries.
    ASSERT_EQ(emitted.size(), 4800u);
    for (std::size_t i = 0; i < emitted.size(); ++i) {
        // Samples do not come back unchanged, since they are divided by 32768 and multiplied by
        // 32767: 1000 returns as 999. The expected value therefore takes the same path.
        const float x = static_cast<float>(static_cast<std::int16_t>(i)) / 32768.0f;
        ASSERT_EQ(emitted[i], quantise_sample(x)) << i;
    }
}

TEST(AudioChunking, OneBufferCanFinishSeveralChunks) {
    auto s = CaptureState::create(1, 1, 16000, 16000, 0.0f);
    auto chunks = s.process_f32(std::vector<float>{0.5f, 0.0f, -0.5f});
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_THAT(pcm16le_to_samples(chunks[0].pcm), ElementsAre(16383));
    EXPECT_THAT(pcm16le_to_samples(chunks[2].pcm), ElementsAre(-16383));
    EXPECT_EQ(chunks[1].level, 0.0f);
    // A single sample of 16383 has an RMS of about 0.5; times 8 that is near 4, clamped to 1.
    EXPECT_EQ(chunks[0].level, 1.0f);
}

TEST(AudioChunking, EmptyBufferChangesNothing) {
    auto s = CaptureState::create(2, 4, 48000, 16000, 0.0f);
    // Five values in two channels make three frames, the last a partial one. At 3:1 this leaves
    // one sample carried, one pending and position 1, so all three fields hold something an empty
    // buffer could disturb.
    s.process_f32(std::vector<float>{0.1f, 0.1f, 0.2f, 0.2f, 0.3f});
    const auto mono = s.mono_buffer;
    const auto pending = s.pending_samples;
    const auto pos = s.resample_position;
    EXPECT_TRUE(s.process_f32({}).empty());
    EXPECT_TRUE(s.process_i16({}).empty());
    EXPECT_TRUE(s.process_u16({}).empty());
    EXPECT_EQ(s.mono_buffer, mono);
    EXPECT_EQ(s.pending_samples, pending);
    EXPECT_EQ(s.resample_position, pos);
}

// Whole road for each format: 48 kHz stereo to 16 kHz mono, 10 ms chunks.
TEST(AudioChunking, EachFormatStereo48kTo16kMono) {
    constexpr std::size_t frames = 4800;  // 100 ms
    std::vector<float> f32(frames * 2);
    std::vector<std::int16_t> i16(frames * 2);
    std::vector<std::uint16_t> u16(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const float v = 0.25f;  // constant -> every output sample is 0.25 * 32767
        for (int c = 0; c < 2; ++c) {
            f32[2 * i + c] = v;
            i16[2 * i + c] = 8192;
            // Unsigned samples are centred on 32768, so this is 8192 above silence and equals 0.25
            // like the other two formats.
            u16[2 * i + c] = 32768 + 8192;
        }
    }
    // `feed` picks the format's process call, so the same checks run on all three. 4800 frames at
    // 3:1 give 1600 samples, which is ten chunks of 160 samples or 320 bytes with nothing pending.
    auto run = [&](auto&& feed) {
        auto s = CaptureState::create(2, chunk_samples_for(16000, 10), 48000, 16000, 0.0f);
        auto chunks = feed(s);
        EXPECT_EQ(chunks.size(), 10u);  // 1600 output samples
        for (const auto& c : chunks) {
            EXPECT_EQ(c.pcm.size(), 320u);
            EXPECT_THAT(pcm16le_to_samples(c.pcm), ::testing::Each(8191));
            // The unclamped product is just under 2, so the level expected here is 1.
            EXPECT_FLOAT_EQ(c.level, std::min(1.0f, 8.0f * 8191.0f / 32768.0f));
        }
        EXPECT_TRUE(s.pending_samples.empty());
        EXPECT_EQ(s.mono_buffer.size(), 1u);
    };
    run([&](CaptureState& s) { return s.process_f32(f32); });
    run([&](CaptureState& s) { return s.process_i16(i16); });
    run([&](CaptureState& s) { return s.process_u16(u16); });
}

TEST(AudioChunking, GainOfTheStateApplies) {
    auto s = CaptureState::create(1, 1, 16000, 16000, 6.0f);
    auto chunks = s.process_f32(std::vector<float>{0.25f});
    ASSERT_EQ(chunks.size(), 1u);
    // 6 dB is a factor of about 1.995, so the sample is near 0.499 and stays below the clamp.
    EXPECT_EQ(pcm16le_to_samples(chunks[0].pcm)[0], quantise_sample(std::min(1.0f, 0.25f * db_to_linear(6.0f))));
    // Without a live cell the configured gain is not clamped.
    auto loud = CaptureState::create(1, 1, 16000, 16000, -60.0f);
    auto quiet = loud.process_f32(std::vector<float>{1.0f});
    EXPECT_EQ(pcm16le_to_samples(quiet[0].pcm)[0], 32);  // 32767 * 0.001, cut toward zero
}

TEST(AudioChunking, HugeChunkSettingIsCapped) {
    // `create` reserves twice the chunk length, and doubling this value uncapped would overflow 64
    // bits. With the cap, 480 samples are far from filling a chunk, so none comes out.
    auto s = CaptureState::create(1, std::numeric_limits<std::uint64_t>::max(), 16000, 16000, 0.0f);
    EXPECT_EQ(s.chunk_samples, max_chunk_samples);
    EXPECT_GE(s.pending_samples.capacity(), 2 * max_chunk_samples);
    EXPECT_TRUE(s.process_f32(std::vector<float>(480, 0.1f)).empty());
    // Zeros are raised to 1, since a chunk length of 0 could never use up the pending samples.
    auto z = CaptureState::create(0, 0, 16000, 16000, 0.0f);
    EXPECT_EQ(z.chunk_samples, 1u);
    EXPECT_EQ(z.channels, 1u);
}

}  // namespace
}  // namespace halyard

/*
 * Checks the segmenter with synthetic chunks of constant amplitude, whose RMS is known in advance.
 * run() describes a stream as counts of loud and quiet chunks, feed() pushes it and records which
 * chunk closed each segment, and the tests compare those positions, durations and bytes. Most
 * cases use the default configuration, so changing a default length or threshold can shift the
 * expected numbers.
 */
#include "runtime/speech_segmenter.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace halyard {
namespace {

// A 100 ms chunk at 16 kHz of a constant sample value (RMS = |value| / 32768).
std::string chunk(std::int16_t value, std::size_t samples = 1600) {
    // Low byte first, matching the order chunk_rms() reads; the default 1600 samples make 3200
    // bytes.
    std::string out;
    out.reserve(samples * 2);
    for (std::size_t i = 0; i < samples; ++i) {
        const auto v = static_cast<std::uint16_t>(value);
        out += static_cast<char>(v & 0xff);
        out += static_cast<char>(v >> 8);
    }
    return out;
}
// The default threshold must lie between these two levels for the tests to hold. run() stores
// pointers to such strings, so they have to outlive the lists built from them.
const std::string speech = chunk(3000);  // RMS 0.0916
const std::string quiet = chunk(100);    // RMS 0.0031

SpeechSegmenter defaults() { return SpeechSegmenter(AppConfig{}); }

// Pushes the chunks; the index (from 1) and the segment of every close.
std::vector<std::pair<std::size_t, SpeechSegment>> feed(SpeechSegmenter& s, const std::vector<const std::string*>& chunks) {
    std::vector<std::pair<std::size_t, SpeechSegment>> out;
    for (std::size_t i = 0; i < chunks.size(); ++i)
        if (auto seg = s.push(*chunks[i])) out.emplace_back(i + 1, std::move(*seg));
    return out;
}
std::vector<const std::string*> run(std::initializer_list<std::pair<const std::string*, int>> parts) {
    std::vector<const std::string*> out;
    for (auto [c, n] : parts) out.insert(out.end(), n, c);
    return out;
}

TEST(SpeechSegmenter, Rms) {
    EXPECT_EQ(chunk_rms(""), 0.0f);
    EXPECT_EQ(chunk_rms("\x7f"), 0.0f);  // one byte: no complete sample
    // -32768 / 32768 is -1, so the negative extreme gives exactly full scale.
    EXPECT_FLOAT_EQ(chunk_rms(chunk(-32768, 4)), 1.0f);
    EXPECT_NEAR(chunk_rms(chunk(3000) + "\x01"), 3000.0f / 32768.0f, 1e-6);  // the odd byte is ignored
}

TEST(SpeechSegmenter, SettingsInMilliseconds) {
    EXPECT_EQ(defaults().min_segment_ms(), 1500u);
    EXPECT_EQ(defaults().max_segment_ms(), 5000u);
    EXPECT_EQ(seconds_to_ms_saturated(-1.0f), 0u);
    EXPECT_EQ(seconds_to_ms_saturated(std::numeric_limits<float>::quiet_NaN()), 0u);
    // 5e6 seconds are 5e9 ms, above the 32-bit maximum of 4294967295.
    EXPECT_EQ(seconds_to_ms_saturated(5e6f), 4294967295u);
    EXPECT_EQ(seconds_to_ms_saturated(std::numeric_limits<float>::infinity()), 4294967295u);
}

TEST(SpeechSegmenter, ClosesOnSilenceLengthOrMaximum) {
    struct Case {
        const char* name;
        std::vector<const std::string*> chunks;
        std::vector<std::pair<std::size_t, std::uint32_t>> closes;  // chunk index, duration_ms
    };
    // One speech chunk plus 14 quiet ones reach the 1500 ms minimum at chunk 15, long after the
    // silence limit was met; the quiet left over is then dropped. In the fifth case 500 ms of
    // quiet is too short to close, and the next speech chunk sets the count back to zero.
    const Case cases[] = {
        {"quiet before speech is dropped", run({{&quiet, 30}}), {}},
        {"20 speech, then quiet: closes on the 7th quiet chunk", run({{&speech, 20}, {&quiet, 10}}), {{27, 2700}}},
        {"one speech chunk waits for the minimum length", run({{&speech, 1}, {&quiet, 20}}), {{15, 1500}}},
        {"60 speech chunks: the maximum closes at 50", run({{&speech, 60}}), {{50, 5000}}},
        {"5 quiet chunks inside speech keep it open", run({{&speech, 10}, {&quiet, 5}, {&speech, 10}}), {}},
        {"quiet before speech is not counted", run({{&quiet, 5}, {&speech, 20}, {&quiet, 7}}), {{32, 2700}}},
    };
    for (const Case& c : cases) {
        SpeechSegmenter s = defaults();
        auto got = feed(s, c.chunks);
        ASSERT_EQ(got.size(), c.closes.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, c.closes[i].first) << c.name;
            EXPECT_EQ(got[i].second.duration_ms, c.closes[i].second) << c.name;
            // Each 100 ms of duration must match one whole chunk of bytes, so trailing quiet is
            // part of the audio too.
            EXPECT_EQ(got[i].second.pcm.size(), c.closes[i].second / 100 * speech.size()) << c.name;
        }
    }
}

TEST(SpeechSegmenter, SegmentCarriesItsAudioAndPeak) {
    SpeechSegmenter s = defaults();
    const std::string loud = chunk(6000);
    // The 3 leading quiet chunks are dropped, leaving 10 + 1 + 9 + 7 = 27 chunks, or 2700 ms. The
    // loud chunk therefore starts 10 chunks into the segment.
    auto got = feed(s, run({{&quiet, 3}, {&speech, 10}, {&loud, 1}, {&speech, 9}, {&quiet, 7}}));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second.duration_ms, 2700u);
    EXPECT_NEAR(got[0].second.peak_rms, 6000.0f / 32768.0f, 1e-6);
    EXPECT_EQ(got[0].second.pcm.substr(0, speech.size()), speech);
    EXPECT_EQ(got[0].second.pcm.substr(10 * speech.size(), loud.size()), loud);
    EXPECT_FALSE(s.in_speech());
    EXPECT_EQ(s.buffered_bytes(), 0u);
    // The 51st chunk of a long run opens the next segment.
    auto more = feed(s, run({{&speech, 51}}));
    ASSERT_EQ(more.size(), 1u);
    EXPECT_TRUE(s.in_speech());
    EXPECT_EQ(s.buffered_bytes(), speech.size());
}

TEST(SpeechSegmenter, ThresholdIsInclusiveAndOneByteIsQuiet) {
    const std::string at = chunk(1000);
    // The threshold comes from the same function push() uses, so both floats are identical and the
    // test hits exact equality.
    SpeechSegmenter s(100, 1500, 5000, 650, chunk_rms(at));
    EXPECT_FALSE(s.push(at));
    EXPECT_TRUE(s.in_speech());
    SpeechSegmenter t = defaults();
    // A single byte holds no complete sample, so its RMS is 0 and it is dropped as quiet before
    // speech.
    EXPECT_FALSE(t.push("\x7f"));
    EXPECT_FALSE(t.in_speech());
    EXPECT_EQ(t.buffered_bytes(), 0u);
}

// Ten chunks (1000 ms) miss the 1500 ms minimum and are discarded. The next 16 must then give 1600
// ms, not 2600, which shows that nothing was carried over. The final flush finds an empty buffer.
TEST(SpeechSegmenter, FlushKeepsOnlyLongEnoughSpeech) {
    SpeechSegmenter s = defaults();
    feed(s, run({{&speech, 10}}));
    EXPECT_FALSE(s.flush());
    EXPECT_EQ(s.buffered_bytes(), 0u);
    EXPECT_FALSE(s.in_speech());
    feed(s, run({{&speech, 16}}));
    auto last = s.flush();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->duration_ms, 1600u);
    EXPECT_EQ(last->pcm.size(), 16 * speech.size());
    EXPECT_FALSE(s.flush());
}

// A negative minimum becomes 0, so the 7th quiet chunk closes after one speech chunk: 8 chunks,
// 800 ms. The default minimum would hold the segment open until chunk 15.
TEST(SpeechSegmenter, NegativeMinimumLetsSilenceAloneDecide) {
    AppConfig config;
    config.whisper.min_segment_seconds = -1.0f;
    SpeechSegmenter s(config);
    EXPECT_EQ(s.min_segment_ms(), 0u);
    auto got = feed(s, run({{&speech, 1}, {&quiet, 7}}));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, 8u);
    EXPECT_EQ(got[0].second.duration_ms, 800u);
}

}  // namespace
}  // namespace halyard

/*
 * Exercises device choice, format choice, capture and device listing against a scripted backend,
 * so no sound hardware is needed. The choice and listing tests fill a FakeAudioBackend and call
 * one function on it. The capture tests share a fixture: a factory hands its backend to
 * AudioCapture::start, the test pushes samples in as a device would, and finished chunks come out
 * of the receiver. Because the fixture keeps its own pointer to the backend, it can still check
 * which streams were opened and closed after a capture has ended.
 */
#include "audio/audio.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/audio_fake_backend.hpp"
#include "testkit/log_capture.hpp"

namespace halyard {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeAudioBackend;
using testing::fake_device;
using testing::FakeDevice;

// Takes the format first, unlike the struct, so that the tables below read as format, channels,
// lowest and highest rate.
SupportedInputRange range(SampleFormat f, std::uint16_t ch, std::uint32_t lo, std::uint32_t hi) {
    return SupportedInputRange{ch, lo, hi, f};
}

const std::vector<SupportedInputRange> mono_f32 = {range(SampleFormat::F32, 1, 8000, 48000)};

// Sets no name, so the backend fails to name the device, while its ranges still make it usable for
// input.
FakeDevice unnamed_device() {
    FakeDevice d;
    d.ranges = mono_f32;
    return d;
}

// A device's position in the list is also its handle, so the order of the names decides the
// numbers used in the tests.
std::shared_ptr<FakeAudioBackend> backend_with(std::vector<std::string> names) {
    auto b = std::make_shared<FakeAudioBackend>();
    for (auto& n : names) b->devices.push_back(fake_device(std::move(n), mono_f32));
    return b;
}

// With an empty preference, only the ids, the default device and the list order can decide the
// choice.
AudioConfig config_without_preference() {
    AudioConfig c;
    c.preferred_device_name_contains.clear();
    return c;
}

// ---- device choice ----

struct DeviceCase {
    std::string name;
    // No value and an empty string differ: without a value the configured id is consulted, while
    // an empty string is a name part that every named device contains.
    std::optional<std::string> passed_id;
    std::string configured_id;
    std::string preferred;
    std::optional<AudioDeviceHandle> default_device;
    // Either the chosen device's name or the error message.
    std::string want;
};

// The cases fix the order of precedence: passed id, configured id, preferred name part, default
// device, first device. An explicit id that matches nothing is an error, while a preference that
// matches nothing falls through to the default.
TEST(AudioDeviceChoice, Table) {
    auto b = backend_with({"Desk Mic", "USB WIRELESS Microphone", "Room 2 Mic", "Line In", "Micro Écho", "Dev six",
                           "Dev seven", "Dev eight", "Dev nine"});
    // Inserting here moves the later devices up by one, so "Line In" goes from index 3 to 4, the
    // default handle in many of the cases.
    b->devices.insert(b->devices.begin() + 3, unnamed_device());  // index 3 cannot be named
    b->devices.push_back(fake_device("Hidden Default", mono_f32));
    // The device has handle 10 but is not listed. It can be reached as the default, yet passing
    // "10" as an id fails, because ids are looked up among listed devices.
    b->devices.back().listed = false;  // index 10, not an input device
    // List: 0 Desk Mic, 1 USB WIRELESS Microphone, 2 Room 2 Mic, 3 (unnamed), 4 Line In,
    //       5 Micro Écho, 6 Dev six, 7 Dev seven, 8 Dev eight, 9 Dev nine.
    const std::vector<DeviceCase> cases = {
        {"index", "2", "", "", std::nullopt, "Room 2 Mic"},
        {"index with plus", "+2", "", "", std::nullopt, "Room 2 Mic"},
        {"index past the end", "10", "", "", std::nullopt, "audio input device id not found: 10"},
        {"leading zeros", "007", "", "", std::nullopt, "Dev seven"},
        {"leading zeros past the end", "0012", "", "", std::nullopt, "audio input device id not found: 12"},
        {"index beyond 64 bits is a name part", "99999999999999999999", "", "", std::nullopt,
         "audio input device not found: 99999999999999999999"},
        {"minus is a name part", "-1", "", "", std::nullopt, "audio input device not found: -1"},
        {"lone plus is a name part", "+", "", "", std::nullopt, "audio input device not found: +"},
        {"trailing space is a name part", "2 ", "", "", std::nullopt, "Room 2 Mic"},
        {"index of an unnamed device", "3", "", "", std::nullopt, "Unknown input"},
        {"name part ignores case", "wireless", "", "", std::nullopt, "USB WIRELESS Microphone"},
        {"name part lower-cases non-ASCII", "ÉCHO", "", "", std::nullopt, "Micro Écho"},
        {"name part not found", "Studio", "", "", std::nullopt, "audio input device not found: Studio"},
        {"empty passed id takes the first named device", "", "", "", 4, "Desk Mic"},
        {"spaces passed are a name part", "   ", "", "", 4, "audio input device not found:    "},
        {"configured spaces are no id", std::nullopt, "   ", "", 4, "Line In"},
        {"configured id is trimmed", std::nullopt, " 1 ", "", std::nullopt, "USB WIRELESS Microphone"},
        {"configured name part", std::nullopt, "line", "", std::nullopt, "Line In"},
        {"configured name part not found", std::nullopt, "Studio", "", 4, "audio input device not found: Studio"},
        {"passed id wins over configured", "0", "line", "", std::nullopt, "Desk Mic"},
        {"preferred name part", std::nullopt, "", " Wireless Microphone ", 4, "USB WIRELESS Microphone"},
        {"preferred matching nothing falls back to default", std::nullopt, "", "Studio", 4, "Line In"},
        {"default outside the input list", std::nullopt, "", "", 10, "Hidden Default"},
        {"no default takes the first", std::nullopt, "", "", std::nullopt, "Desk Mic"},
    };
    // Two cases look alike but differ. "2 " with its trailing space is no index, yet it finds
    // "Room 2 Mic", which contains that very text. " 1 " as a configured id is trimmed first and
    // so selects by index.
    for (const auto& c : cases) {
        AudioConfig config;
        config.device_id = c.configured_id;
        config.preferred_device_name_contains = c.preferred;
        // The backend is shared by all cases, so the default is set anew each time and nothing
        // carries over from the case before.
        b->default_device = c.default_device;
        auto got = choose_input_device(*b, config, c.passed_id);
        EXPECT_EQ(got ? got->name : got.error().message(), c.want) << c.name;
    }
}

TEST(AudioDeviceChoice, UnnamedFirstDeviceIsPassedOverByNameButTakenAsFallback) {
    auto b = backend_with({"Mic"});
    // Putting the unnamed device in front moves "Mic" to handle 1.
    b->devices.insert(b->devices.begin(), unnamed_device());
    // An empty passed id searches by name, and a device without a name cannot match, so the search
    // goes on to handle 1.
    auto by_empty_name = choose_input_device(*b, config_without_preference(), std::string());
    ASSERT_TRUE(by_empty_name);
    EXPECT_EQ(by_empty_name->handle, 1u);
    // Without any id, preference or default the first device is taken whether it has a name or
    // not, and a placeholder name is reported for it.
    auto fallback = choose_input_device(*b, config_without_preference(), std::nullopt);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->handle, 0u);
    EXPECT_EQ(fallback->name, "Unknown input");
}

TEST(AudioDeviceChoice, ListFailures) {
    FakeAudioBackend b;
    b.list_error = "host is gone";
    // The backend's own message comes through unchanged.
    EXPECT_EQ(choose_input_device(b, AudioConfig{}, std::nullopt).error().message(), "host is gone");
    b.list_error.reset();
    EXPECT_EQ(choose_input_device(b, AudioConfig{}, std::nullopt).error().message(), "no audio input devices found");
    b.devices.push_back(fake_device("Not input", mono_f32));
    b.devices.back().listed = false;
    // The check for an empty list comes before the id is looked up; otherwise the message would be
    // that id 0 was not found.
    EXPECT_EQ(choose_input_device(b, AudioConfig{}, "0").error().message(), "no audio input devices found");
}

// A result without a value is not an error in itself: choose_input_device then treats the text as
// part of a name.
TEST(AudioDeviceIndex, Parse) {
    EXPECT_EQ(parse_device_index("0"), 0u);
    // The largest 64-bit number is still an index, here with the one plus sign that is allowed;
    // the next number overflows and is none.
    EXPECT_EQ(parse_device_index("+18446744073709551615"), 18446744073709551615u);
    EXPECT_EQ(parse_device_index("18446744073709551616"), std::nullopt);
    EXPECT_EQ(parse_device_index("++1"), std::nullopt);
    EXPECT_EQ(parse_device_index(" 1"), std::nullopt);
    EXPECT_EQ(parse_device_index("1a"), std::nullopt);
    EXPECT_EQ(parse_device_index(""), std::nullopt);
    // Only ASCII digits count, so a digit from another script, two bytes in UTF-8, is not read as
    // 1.
    EXPECT_EQ(parse_device_index("\xd9\xa1"), std::nullopt);  // ARABIC-INDIC DIGIT ONE
}

// ---- format choice ----

TEST(AudioFormatChoice, Table) {
    struct Case {
        std::string name;
        std::vector<SupportedInputRange> ranges;
        // Without a value the device offers no default, so a request that fits no range ends in an
        // error.
        std::optional<InputConfig> default_config;
        std::uint32_t rate;
        std::uint16_t channels;
        // Chosen channels, rate, format name; or the error message.
        std::string want;
    };
    // Stereo at 48000 differs from the 16000 asked for in every case, so the result shows whether
    // a range or the default was used.
    const InputConfig def{2, 48000, SampleFormat::F32};
    // The format is settled first, F32 before I16 before U16, even if a later range holds the
    // better format or has more channels than needed. Within a format the first range that holds
    // the rate and has enough channels wins, so stereo up to 16000 beats a later mono range up to
    // 96000. The stream then opens with the range's channel count and the requested rate.
    const std::vector<Case> cases = {
        {"range without the rate gives the default", {range(SampleFormat::F32, 2, 44100, 48000)}, def, 16000, 1,
         "2 48000 F32"},
        {"stereo range holding the rate", {range(SampleFormat::F32, 2, 8000, 48000)}, def, 16000, 1, "2 16000 F32"},
        {"f32 wins over an earlier i16",
         {range(SampleFormat::I16, 1, 8000, 48000), range(SampleFormat::F32, 4, 8000, 48000)}, def, 16000, 1,
         "4 16000 F32"},
        {"i16 before u16",
         {range(SampleFormat::U16, 1, 8000, 48000), range(SampleFormat::I16, 2, 8000, 48000)}, def, 16000, 1,
         "2 16000 I16"},
        {"u16 alone", {range(SampleFormat::U16, 1, 16000, 16000)}, def, 16000, 1, "1 16000 U16"},
        {"first fitting range of the format",
         {range(SampleFormat::F32, 1, 44100, 48000), range(SampleFormat::F32, 2, 8000, 16000),
          range(SampleFormat::F32, 1, 8000, 96000)},
         def, 16000, 1, "2 16000 F32"},
        {"minimum channel count skips narrow ranges",
         {range(SampleFormat::F32, 1, 8000, 48000), range(SampleFormat::F32, 2, 8000, 48000)}, def, 16000, 2,
         "2 16000 F32"},
        {"channels 0 counts as 1", {range(SampleFormat::F32, 1, 8000, 48000)}, def, 16000, 0, "1 16000 F32"},
        {"other formats are never chosen from ranges", {range(SampleFormat::I32, 2, 8000, 48000)},
         InputConfig{1, 44100, SampleFormat::I32}, 16000, 1, "1 44100 I32"},
        {"no fit and no default", {range(SampleFormat::F32, 1, 44100, 48000)}, std::nullopt, 16000, 1,
         "choosing input config for Mic"},
    };
    for (const auto& c : cases) {
        FakeAudioBackend b;
        b.devices.push_back(fake_device("Mic", c.ranges, c.default_config));
        AudioConfig config;
        config.sample_rate = c.rate;
        config.channels = c.channels;
        auto got = choose_stream_format(b, 0, "Mic", config);
        // Success and failure are both turned into one text, so a single column of the table
        // covers either.
        const std::string text = got ? fmt::format("{} {} {}", got->config.channels, got->config.sample_rate,
                                                   sample_format_name(got->format))
                                     : got.error().message();
        EXPECT_EQ(text, c.want) << c.name;
    }
}

TEST(AudioFormatChoice, ErrorsCarryTheirCauses) {
    FakeAudioBackend b;
    b.devices.push_back(fake_device("Mic", {}));
    // When the ranges cannot be read, the choice fails at once and the default configuration is
    // not tried, as the chain of two messages shows.
    b.devices[0].ranges = fail("ranges unavailable");
    auto e = choose_stream_format(b, 0, "Mic", AudioConfig{});
    ASSERT_FALSE(e);
    EXPECT_THAT(e.error().chain(), ElementsAre("choosing input config for Mic", "ranges unavailable"));

    // An empty list is not a failure, so the default is tried next. The chain runs from the
    // outermost message to the cause, with one more step for the missing default.
    b.devices[0].ranges = std::vector<SupportedInputRange>{};
    b.devices[0].default_config = fail("no default here");
    e = choose_stream_format(b, 0, "Mic", AudioConfig{});
    ASSERT_FALSE(e);
    EXPECT_THAT(e.error().chain(),
                ElementsAre("choosing input config for Mic", "device has no default input config", "no default here"));
}

// ---- capture over the scripted layer ----

AudioBackendFactory factory(std::shared_ptr<FakeAudioBackend> b) {
    // The lambda holds a share of the backend and returns that same object on each call, so the
    // test and the capture work on one backend.
    return [b]() -> Result<std::shared_ptr<AudioBackend>> { return std::shared_ptr<AudioBackend>(b); };
}

// Takes what is queued at this moment and stops at the first empty answer, so it also ends while
// the capture is still running.
std::vector<AudioChunk> drain(BoundedReceiver<AudioChunk>& rx) {
    std::vector<AudioChunk> out;
    while (auto c = rx.try_recv()) out.push_back(std::move(*c));
    return out;
}

// Offers two devices for the two main paths. "Mic" is first and accepts 16000 directly, so no
// resampling is needed. "Old Mic" has 16-bit samples at 48000 only, so its default configuration
// is used and the audio must be resampled.
class AudioCaptureTest : public ::testing::Test {
protected:
    AudioCaptureTest() {
        backend->devices.push_back(fake_device("Mic", {range(SampleFormat::F32, 2, 8000, 48000)}));
        backend->devices.push_back(
            fake_device("Old Mic", {range(SampleFormat::I16, 1, 48000, 48000)}, InputConfig{1, 48000, SampleFormat::I16}));
        config.preferred_device_name_contains.clear();
    }
    // An empty gain cell leaves the configured gain in force; a test that passes a LiveGain
    // overrides it.
    Result<AudioCapture> start(std::optional<std::string> id = std::nullopt, LiveGainCell gain = {}) {
        return AudioCapture::start(factory(backend), config, std::move(id), std::move(gain));
    }
    // A failed assertion here leaves only this helper, not the calling test. The samples live
    // until the backend has returned from delivering them.
    void deliver_f32(std::vector<float> samples) { ASSERT_TRUE(backend->deliver(std::span<const float>(samples))); }

    // Declared first, so it is in place before the backend exists and is destroyed last.
    testkit::LogCapture log{log_targets::audio};
    std::shared_ptr<FakeAudioBackend> backend = std::make_shared<FakeAudioBackend>();
    AudioConfig config;
};

TEST_F(AudioCaptureTest, StartsDeliversAndStops) {
    config.chunk_ms = 1;  // 16 samples
    auto capture = start();
    ASSERT_TRUE(capture) << capture.error().full();
    EXPECT_EQ(capture->device_name(), "Mic");
    EXPECT_EQ(capture->input_sample_rate(), 16000u);
    EXPECT_EQ(capture->target_sample_rate(), 16000u);
    auto built = backend->built();
    ASSERT_EQ(built.size(), 1u);
    // The stream is opened at the requested 16000, which lies inside the device's range, and with
    // the range's two channels; mixing down to mono is left to the capture.
    EXPECT_EQ(built[0].config, (StreamConfig{2, 16000}));
    EXPECT_EQ(built[0].format, SampleFormat::F32);
    EXPECT_EQ(built[0].timeout, std::chrono::milliseconds(250));
    EXPECT_THAT(log.lines(), ElementsAre("info started Vireo audio capture device=\"Mic\" input_sample_rate=16000 "
                                         "target_sample_rate=16000 channels=2"));

    auto rx = capture->take_receiver();
    ASSERT_TRUE(rx);
    // There is one receiver for each capture, so a second request gets an error and not a second
    // reader.
    EXPECT_EQ(capture->take_receiver().error().message(), "audio receiver was already taken");

    // 40 stereo frames of 0.5 / 0.0 -> 40 mono samples of 0.25: two chunks, 8 samples carried.
    std::vector<float> buf;
    for (int i = 0; i < 40; ++i) buf.insert(buf.end(), {0.5f, 0.0f});
    deliver_f32(buf);
    auto chunks = drain(*rx);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].pcm.size(), 32u);
    // Quantising cuts off the fraction: 0.25 times 32767 is 8191.75, which becomes 8191.
    EXPECT_THAT(pcm16le_to_samples(chunks[1].pcm), ::testing::Each(8191));
    // The level is not the bare amplitude: a steady 0.25 gives 1.0 here, while in the 16-bit test
    // below a steady 1024 of 32768, about 0.031, gives 0.25.
    EXPECT_FLOAT_EQ(chunks[0].level, 1.0f);

    // Queued chunks outlive the capture; then the queue ends.
    deliver_f32(buf);
    capture = fail("dropped");  // destroys the capture
    EXPECT_FALSE(backend->stream_open());
    EXPECT_EQ(backend->closed_count(), 1);
    // The 48 samples fill three chunks of 16 exactly, which shows that the carried samples were
    // neither lost nor sent twice.
    EXPECT_EQ(drain(*rx).size(), 3u);  // 8 carried + 40 = 48 samples
    EXPECT_TRUE(rx->senders_gone());
}

TEST_F(AudioCaptureTest, ChunkLengthFollowsTheSetting) {
    struct Case {
        std::uint32_t chunk_ms;
        std::size_t bytes;
    };
    // A length of 0 ms is raised to one sample, two bytes. 100 ms at 16000 Hz gives 1600 samples,
    // 3200 bytes.
    for (const Case c : {Case{0, 2}, Case{100, 3200}}) {
        config.chunk_ms = c.chunk_ms;
        auto capture = start();
        ASSERT_TRUE(capture);
        auto rx = capture->take_receiver();
        // 3200 interleaved values are 1600 stereo frames, just enough for one chunk of 100 ms.
        // With one sample per chunk they overfill the queue, so only the first chunk is examined.
        deliver_f32(std::vector<float>(2 * 1600, 0.1f));
        auto chunks = drain(*rx);
        ASSERT_FALSE(chunks.empty()) << c.chunk_ms;
        EXPECT_EQ(chunks.front().pcm.size(), c.bytes) << c.chunk_ms;
    }
}

TEST_F(AudioCaptureTest, LiveGainIsReadBeforeEveryBufferAndClamped) {
    config.chunk_ms = 0;  // one sample per chunk
    config.gain_db = -100.0f;  // replaced by the cell
    // Beyond the upper limit, so it acts as 36 dB.
    LiveGain gain(50.0f);
    auto capture = start(std::nullopt, gain);
    ASSERT_TRUE(capture);
    auto rx = capture->take_receiver();
    // Both channels carry the same value, so the mono mix equals it and only the gain can change
    // the result. The 0 for an empty list avoids indexing into nothing after the failed check.
    auto one = [&](float v) {
        deliver_f32({v, v});
        auto chunks = drain(*rx);
        EXPECT_EQ(chunks.size(), 1u);
        return chunks.empty() ? 0 : pcm16le_to_samples(chunks[0].pcm)[0];
    };
    // 36 dB is a factor of about 63.1, which lifts 0.01 to about 0.63, still below full scale; at
    // 50 dB the sample would have been cut off at 1.0.
    const float at36 = std::pow(10.0f, 36.0f / 20.0f);
    EXPECT_EQ(one(0.01f), quantise_sample(std::min(1.0f, 0.01f * at36)));
    // The capture shares this cell, so the new gain takes effect at the next buffer without a
    // restart. It is held at -24 dB, a factor of about 0.063.
    gain.store(-40.0f);
    EXPECT_EQ(one(0.5f), quantise_sample(0.5f * std::pow(10.0f, -24.0f / 20.0f)));
    gain.store(0.0f);
    EXPECT_EQ(one(0.5f), 16383);
}

TEST_F(AudioCaptureTest, FullQueueDropsAndRecovers) {
    config.chunk_ms = 0;
    auto capture = start();
    ASSERT_TRUE(capture);
    auto rx = capture->take_receiver();
    std::vector<float> buf;
    // Every frame has its own value, so the chunks that survive can be told apart later.
    for (int i = 0; i < 70; ++i) buf.insert(buf.end(), {static_cast<float>(i) / 100.0f, static_cast<float>(i) / 100.0f});
    EXPECT_EQ(capture->dropped_samples(), 0u);
    deliver_f32(buf);  // 70 chunks offered at once
    EXPECT_EQ(rx->size(), audio_chunk_queue_capacity);
    // Of 70 chunks 64 fit, and the other 6 are counted as dropped.
    EXPECT_EQ(capture->dropped_samples(), 6u);  // one sample a chunk
    // Frees exactly one place, so of the next two samples 0.9 is queued and 0.8 is lost.
    ASSERT_TRUE(rx->try_recv());
    deliver_f32({0.9f, 0.9f, 0.8f, 0.8f});  // one fits, one is dropped
    EXPECT_EQ(capture->dropped_samples(), 7u);
    auto chunks = drain(*rx);
    ASSERT_EQ(chunks.size(), 64u);
    // Sample 0 was taken out above, so index 62 holds sample 63. A full queue thus drops the
    // newest audio and keeps what was already waiting.
    EXPECT_EQ(pcm16le_to_samples(chunks[62].pcm)[0], quantise_sample(0.63f));  // the last of the first 64
    EXPECT_EQ(pcm16le_to_samples(chunks[63].pcm)[0], quantise_sample(0.9f));
    // Once there is room again, chunks are accepted as before and the count of dropped samples
    // stands still.
    deliver_f32({0.1f, 0.1f});
    EXPECT_EQ(drain(*rx).size(), 1u);
    EXPECT_EQ(capture->dropped_samples(), 7u);
}

TEST_F(AudioCaptureTest, ClosedQueueDropsEverythingButCaptureGoesOn) {
    auto capture = start();
    ASSERT_TRUE(capture);
    { auto rx = capture->take_receiver(); }
    // 4000 values are 2000 stereo frames, or 125 ms, so each delivery completes at least one chunk
    // of 100 ms and the capture really meets the closed queue.
    for (int i = 0; i < 5; ++i) deliver_f32(std::vector<float>(4000, 0.3f));
    EXPECT_TRUE(backend->stream_open());
    EXPECT_EQ(capture->dropped_samples(), 0u);  // nobody reads: nothing fell behind
}

TEST_F(AudioCaptureTest, DropWithoutTakingTheReceiver) {
    {
        auto capture = start();
        ASSERT_TRUE(capture);
        // Leaves chunks in a queue that nobody has asked for; destroying the capture must still
        // close the stream once and not wait for a reader.
        deliver_f32(std::vector<float>(4000, 0.3f));
    }
    EXPECT_FALSE(backend->stream_open());
    EXPECT_EQ(backend->closed_count(), 1);
}

TEST_F(AudioCaptureTest, I16DeviceResampledTo16k) {
    // "Old" is no index, so it selects the device by part of its name.
    auto capture = start("Old");
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->device_name(), "Old Mic");
    EXPECT_EQ(capture->input_sample_rate(), 48000u);
    EXPECT_EQ(capture->target_sample_rate(), 16000u);
    auto rx = capture->take_receiver();
    // The device is mono, so 4800 values are 4800 frames, and going from 48000 to 16000 leaves a
    // third of them, 1600.
    std::vector<std::int16_t> buf(4800, 1024);  // 100 ms at 48 kHz
    ASSERT_TRUE(backend->deliver(std::span<const std::int16_t>(buf)));
    ASSERT_TRUE(backend->deliver(std::span<const std::int16_t>(buf)));
    auto chunks = drain(*rx);
    ASSERT_EQ(chunks.size(), 2u);  // 1600 + 1600 resampled samples, 1600 per chunk
    // Looks at the second chunk, where the resampler already has a full buffer of the same value
    // behind it.
    EXPECT_NEAR(chunks[1].level, 0.25f, 0.001f);
}

TEST_F(AudioCaptureTest, StreamErrorsAreLoggedAndCaptureGoesOn) {
    config.chunk_ms = 0;
    auto capture = start();
    ASSERT_TRUE(capture);
    auto rx = capture->take_receiver();
    ASSERT_TRUE(backend->report_stream_error("buffer overrun"));
    // Only the last line is compared, since the log also holds the message from the start of the
    // capture.
    EXPECT_THAT(log.lines().back(), "warning audio input stream error device=\"Mic\" error=\"buffer overrun\"");
    // The error callback only logs: the stream stays open, and the next buffer still becomes a
    // chunk.
    deliver_f32({0.5f, 0.5f});
    EXPECT_EQ(drain(*rx).size(), 1u);
}

TEST_F(AudioCaptureTest, StartFailures) {
    struct Case {
        std::string name;
        // Changes a fresh backend and a copy of the configuration, so one case cannot affect the
        // next.
        std::function<void(FakeAudioBackend&, AudioConfig&)> setup;
        std::optional<std::string> id;
        std::string want;
        // How many streams must have been closed. Only when play fails does a stream already
        // exist, so only that case expects 1.
        int closed;
    };
    const std::vector<Case> cases = {
        {"list fails", [](auto& b, auto&) { b.list_error = "no host"; }, std::nullopt, "no host", 0},
        {"no devices", [](auto& b, auto&) { b.devices.clear(); }, std::nullopt, "no audio input devices found", 0},
        {"index", [](auto&, auto&) {}, "2", "audio input device id not found: 2", 0},
        {"name", [](auto&, auto&) {}, "Studio", "audio input device not found: Studio", 0},
        {"ranges", [](auto& b, auto&) { b.devices[0].ranges = fail("gone"); }, std::nullopt,
         "choosing input config for Mic", 0},
        {"format", [](auto& b, auto&) { b.devices[1].default_config = InputConfig{1, 44100, SampleFormat::I32}; },
         "1", "unsupported input sample format: I32", 0},
        {"format f64",
         [](auto& b, auto& c) {
             // The higher rate is needed to reach this format: 96000 lies outside the device's
             // range, so the default configuration is used, and its F64 is then refused.
             b.devices[0].default_config = InputConfig{2, 44100, SampleFormat::F64};
             c.sample_rate = 96000;
         },
         std::nullopt, "unsupported input sample format: F64", 0},
        {"build", [](auto& b, auto&) { b.build_error = "device busy"; }, std::nullopt, "device busy", 0},
        {"play", [](auto& b, auto&) { b.play_error = "cannot start"; }, std::nullopt, "cannot start", 1},
    };
    for (const auto& c : cases) {
        auto b = std::make_shared<FakeAudioBackend>();
        b->devices = backend->devices;
        AudioConfig cfg = config;
        c.setup(*b, cfg);
        auto got = AudioCapture::start(factory(b), cfg, c.id, {});
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().message(), c.want) << c.name;
        // choose_stream_format gives two messages for the failing ranges, but start passes on just
        // the first.
        EXPECT_EQ(got.error().chain().size(), 1u) << c.name << ": only the outermost message is reported";
        EXPECT_FALSE(b->stream_open()) << c.name;
        EXPECT_EQ(b->closed_count(), c.closed) << c.name;
    }
    // Here the factory itself fails, before there is any backend to ask for devices.
    auto no_layer = AudioCapture::start([]() -> Result<std::shared_ptr<AudioBackend>> { return fail("no audio layer"); },
                                        config, std::nullopt, {});
    ASSERT_FALSE(no_layer);
    EXPECT_EQ(no_layer.error().message(), "no audio layer");
    // An exception from the factory must not escape from start; it comes back as an ordinary error
    // that carries its text.
    auto throwing = AudioCapture::start(
        []() -> Result<std::shared_ptr<AudioBackend>> { throw std::runtime_error("boom"); }, config, std::nullopt, {});
    ASSERT_FALSE(throwing);
    EXPECT_EQ(throwing.error().message(), "audio capture failed: boom");
}

TEST_F(AudioCaptureTest, LateStartTimesOutAndClosesTheLateStream) {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    // Holds the capture inside the building of the stream until the timeout has been reported,
    // which makes the order of events certain without any sleeping. The condition is checked under
    // the mutex, so a release that comes before the wait is not missed.
    backend->on_build = [&] {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return released; });
    };
    CaptureStartOptions options;
    // With the build held back, no report can arrive in time, so a wait of zero always runs out.
    options.report_timeout = std::chrono::milliseconds(0);
    // Called once start has given up waiting; only now may the build go on, which makes the stream
    // late.
    options.on_report_timeout = [&] {
        {
            std::lock_guard lock(m);
            released = true;
        }
        cv.notify_all();
    };
    auto got = AudioCapture::start(factory(backend), config, std::nullopt, {}, options);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "audio capture did not start: timed out waiting on channel");
    // start returned after the thread had built, played and closed the late stream.
    EXPECT_EQ(backend->built().size(), 1u);
    // The late stream has no owner to hand it to, so it must be closed and not left recording.
    EXPECT_FALSE(backend->stream_open());
    EXPECT_EQ(backend->closed_count(), 1);
}

TEST_F(AudioCaptureTest, MovedCaptureStopsOnce) {
    auto capture = start();
    ASSERT_TRUE(capture);
    // The stream now belongs to moved; what is left in capture must have nothing more to stop.
    AudioCapture moved = std::move(*capture);
    EXPECT_EQ(moved.device_name(), "Mic");
    EXPECT_TRUE(moved.take_receiver());
    // Destroys the moved-from object. If it still took itself for the owner, the stream would
    // close here.
    capture = fail("gone");
    EXPECT_TRUE(backend->stream_open());
}

// ---- device list ----

TEST(AudioDeviceList, EntriesIdsAndDefault) {
    FakeAudioBackend b;
    // The entry for this device shows 8 channels and a rate of 96000, which both come from its
    // second range, so all ranges are looked at and not just the first.
    b.devices.push_back(fake_device("Headset", {range(SampleFormat::I16, 2, 8000, 48000),
                                                range(SampleFormat::F32, 8, 44100, 96000)}));
    b.devices.push_back(fake_device("Broken", {}));
    // Devices whose ranges cannot be read, or which have no channels, are left out without failing
    // the list. The others keep their positions as ids, hence 0, 2, 3 and 5, so that an id still
    // selects the same device when a capture starts.
    b.devices[1].ranges = fail("cannot read");
    // Has the same name as the first device on purpose. The default is recognised by name, so both
    // entries are marked.
    b.devices.push_back(fake_device("Headset", {range(SampleFormat::F32, 1, 16000, 16000)}));
    b.devices.push_back(unnamed_device());
    b.devices.push_back(fake_device("No channels", {range(SampleFormat::F32, 0, 8000, 48000)}));
    b.devices.push_back(fake_device("Last", mono_f32));
    b.default_device = 0;

    auto got = list_input_devices(b);
    ASSERT_TRUE(got);
    std::vector<Json> json;
    for (const auto& d : *got) json.push_back(d.to_json());
    EXPECT_EQ(dump_json(Json(json)),
              "[{\"id\":0,\"name\":\"Headset\",\"hostapi\":\"Fake\",\"max_input_channels\":8,"
              "\"default_samplerate\":96000.0,\"is_default_input\":true},"
              "{\"id\":2,\"name\":\"Headset\",\"hostapi\":\"Fake\",\"max_input_channels\":1,"
              "\"default_samplerate\":16000.0,\"is_default_input\":true},"
              "{\"id\":3,\"name\":\"Unknown input\",\"hostapi\":\"Fake\",\"max_input_channels\":1,"
              "\"default_samplerate\":48000.0,\"is_default_input\":false},"
              "{\"id\":5,\"name\":\"Last\",\"hostapi\":\"Fake\",\"max_input_channels\":1,"
              "\"default_samplerate\":48000.0,\"is_default_input\":false}]");

    b.default_device.reset();
    got = list_input_devices(b);
    ASSERT_TRUE(got);
    for (const auto& d : *got) EXPECT_FALSE(d.is_default_input) << d.id;

    // Entry 3 appears as "Unknown input", but that placeholder is not compared, so no entry is
    // marked.
    b.default_device = 3;  // unnamed default marks nothing
    got = list_input_devices(b);
    ASSERT_TRUE(got);
    for (const auto& d : *got) EXPECT_FALSE(d.is_default_input) << d.id;
}

TEST(AudioDeviceList, EmptyAndFailing) {
    FakeAudioBackend b;
    // An empty list is a success here, whereas choosing a device from an empty list is an error.
    auto empty = list_input_devices(b);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    b.list_error = "host unavailable";
    EXPECT_EQ(list_input_devices(b).error().message(), "host unavailable");
}

}  // namespace
}  // namespace halyard

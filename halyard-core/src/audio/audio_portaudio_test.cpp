// The real road: a private PulseAudio server with a virtual microphone, fed with synthetic
// speech in real time, recorded through PortAudio's ALSA "default" device.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio.hpp"
#include "testkit/virtual_mic.hpp"

namespace halyard {
namespace {

namespace fs = std::filesystem;

using testkit::VirtualMic;

int run(const std::string& command, const fs::path& log, std::string& output) {
    return testkit::run_command(command, log, output);
}

// Synthesises a sentence, starts a capture on the "default" device, gathers a few silent chunks,
// plays the sentence into the microphone, and then compares the levels before and during the
// speech.
TEST(AudioRealDevice, CapturesSpeechFromAVirtualMicrophone) {
    VirtualMic mic(fs::path(HALYARD_SOURCE_DIR) / "scripts" / "virtual-mic.sh");
    ASSERT_TRUE(mic.started()) << mic.error();

    const fs::path speech = mic.dir() / "speech.wav";
    const fs::path padded = mic.dir() / "padded.wav";
    std::string out;
    ASSERT_EQ(run("espeak-ng -s 170 -w '" + speech.string() + "' 'Good morning, and welcome to the conference.'",
                  mic.dir() / "espeak.log", out),
              0)
        << "espeak-ng failed: " << out;
    // Half a second of silence after the speech, so the recording ends quietly.
    ASSERT_EQ(run("sox '" + speech.string() + "' '" + padded.string() + "' pad 0 0.5", mic.dir() / "sox.log", out), 0)
        << "sox failed: " << out;

    auto devices = list_input_devices();
    ASSERT_TRUE(devices) << devices.error().full();
    // The iterator points into the list held by devices, which must therefore stay alive and
    // unchanged while def is used.
    auto def = std::find_if(devices->begin(), devices->end(), [](const auto& d) { return d.name == "default"; });
    ASSERT_NE(def, devices->end()) << "the ALSA default device is not listed";
    EXPECT_GT(def->max_input_channels, 0);
    EXPECT_EQ(def->hostapi, "Alsa");

    AudioConfig config;
    config.preferred_device_name_contains.clear();
    config.sample_rate = 16000;
    config.chunk_ms = 100;
    // The listed id is passed as decimal text, which selects the device by index. A gain of 0 dB
    // leaves the samples as they are.
    auto capture = AudioCapture::start(config, std::to_string(def->id), LiveGain(0.0f));
    ASSERT_TRUE(capture) << capture.error().full();
    EXPECT_EQ(capture->device_name(), "default");
    EXPECT_EQ(capture->target_sample_rate(), 16000u);
    EXPECT_GT(capture->input_sample_rate(), 0u);
    auto rx = capture->take_receiver();
    ASSERT_TRUE(rx);

    std::vector<AudioChunk> chunks;
    auto drain = [&] {
        while (auto c = rx->try_recv()) chunks.push_back(std::move(*c));
    };
    // Some silence before the speech.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits for three chunks, 300 ms of audio, and gives up after five seconds so that a dead
    // microphone fails the test instead of hanging it.
    while (chunks.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(chunks.size(), 3u) << "no audio arrives from the virtual microphone";
    const std::size_t before = chunks.size();

    // Nothing is drained during this call, so the chunks wait in the capture's queue. It holds 64
    // chunks, or 6.4 seconds at 100 ms each, enough for this short sentence.
    ASSERT_EQ(mic.play(padded, out), 0) << "paplay failed: " << out;
    drain();
    // Assigning an error destroys the capture and with it the sending side, so the second drain
    // gets all that is left.
    capture = fail("stopped");
    drain();
    ASSERT_TRUE(rx->senders_gone());

    std::vector<float> levels;
    for (const auto& c : chunks) {
        // 100 ms at 16000 Hz is 1600 samples of two bytes each.
        EXPECT_EQ(c.pcm.size(), 3200u);
        levels.push_back(c.level);
    }
    ASSERT_GT(chunks.size(), before + 10) << "the speech did not come through";
    const float max_level = *std::max_element(levels.begin(), levels.end());
    const auto loud = std::count_if(levels.begin(), levels.end(), [](float l) { return l > 0.1f; });
    // The levels are joined into one line so that a failed check shows the whole recording.
    std::string all;
    for (float l : levels) all += fmt::format("{:.3f} ", l);
    EXPECT_GT(max_level, 0.3f) << all;
    EXPECT_GE(loud, 8) << all;  // about two seconds of speech in 100 ms chunks
    // These chunks were received before playing began, so they must be close to silent.
    for (std::size_t i = 0; i < before; ++i) EXPECT_LT(levels[i], 0.02f) << "chunk " << i << ": " << all;
}

}  // namespace
}  // namespace halyard

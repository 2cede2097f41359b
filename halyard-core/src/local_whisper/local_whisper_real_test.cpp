// Against the real whisper-server (built by scripts/whisper-server.sh) with a random-weight
// model: the autostart arguments, the WAV form and the reply go through the real program.
// The texts it answers are nonsense words.

#include <gtest/gtest.h>

#include "async/async_runtime.hpp"
#include "local_whisper/local_whisper.hpp"
#include "testkit/real_whisper.hpp"
#include "testkit/test_util.hpp"

namespace halyard {
namespace {

namespace fs = std::filesystem;

// Half a second of a tone at 16 kHz.
std::string tone_pcm() {
    std::string pcm;
    for (int i = 0; i < 8000; ++i) {
        const auto v = static_cast<std::int16_t>(8000.0 * std::sin(i * 2 * 3.14159265 * 440.0 / 16000.0));
        pcm += static_cast<char>(v & 0xff);
        pcm += static_cast<char>((static_cast<std::uint16_t>(v) >> 8) & 0xff);
    }
    return pcm;
}

TEST(RealWhisperServer, AutostartsThenTranscribesASegmentAndAFile) {
    testkit::RealWhisper real;
    ASSERT_EQ(real.error(), "");
    const fs::path root = testing::fresh_temp_dir("halyard-real-client");
    WhisperConfig config;
    config.server_port = real.port();
    config.server_executable = real.launcher().string();
    config.model_path = real.model().string();
    config.language = "en";
    config.server_timeout_seconds = 60;
    AsyncRuntime async{2};
    const LocalWhisperClient client(root, config, PoolShare(async.blocking_pool(), 2));
    EXPECT_FALSE(async.block_on(client.server_is_up()));

    auto segment = async.block_on(client.transcribe_pcm(tone_pcm(), 16000, WhisperPass::transcribe));
    ASSERT_TRUE(segment) << segment.error().full();
    EXPECT_EQ(segment->language, "en");
    EXPECT_EQ(segment->text, "halyard");  // the model's one word, its line end cleaned away
    EXPECT_EQ(real.arguments(), fmt::format("--host\n127.0.0.1\n--port\n{}\n-m\n{}\n-l\nen\n-nt\n", real.port(),
                                            real.model().string()));
    const auto pid = real.pid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(async.block_on(client.server_is_up()));

    // The next call finds the server up and starts nothing.
    const fs::path file = root / "test-audio" / "tone.wav";
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(write_wav_file(file, tone_pcm(), 16000));
    auto whole = async.block_on(client.transcribe_file(file, WhisperPass::translate));
    ASSERT_TRUE(whole) << whole.error().full();
    EXPECT_EQ(whole->language, "en");
    EXPECT_EQ(real.pid(), pid);
    fs::remove_all(root);
}

}  // namespace
}  // namespace halyard

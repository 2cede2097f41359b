#include "local_whisper/local_whisper.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "testkit/test_util.hpp"

namespace halyard {
namespace {

namespace fs = std::filesystem;

using testing::fresh_temp_dir;
using testing::SavedEnv;

TEST(LocalWhisper, AvailabilityNeedsModelAndExecutable) {
    const fs::path root = fresh_temp_dir("halyard-whisper");
    fs::create_directories(root / "models" / "whisper");
    fs::create_directories(root / "bin");
    SavedEnv env({"PATH"});
    env.set("PATH", (root / "bin").string());

    WhisperConfig cfg;
    LocalWhisperClient client(root, cfg);
    EXPECT_EQ(client.base_url(), "http://127.0.0.1:8091");
    EXPECT_EQ(client.model_path(), root / "models/whisper/ggml-large-v3.bin");
    EXPECT_FALSE(client.is_available());

    std::ofstream(root / "models/whisper/ggml-large-v3.bin") << "model";
    EXPECT_FALSE(client.is_available());  // no executable on PATH yet
    std::ofstream(root / "bin" / "whisper-server") << "";
    EXPECT_TRUE(client.is_available());

    cfg.engine = "cli";  // looks for `executable` instead
    EXPECT_FALSE(LocalWhisperClient(root, cfg).is_available());
    cfg.model_path = "/definitely/not/here.bin";
    EXPECT_EQ(LocalWhisperClient(root, cfg).model_path(), fs::path("/definitely/not/here.bin"));
    fs::remove_all(root);
}

TEST(LocalWhisper, FindExecutableAddsNoExtensionAndSkipsFolders) {
    const fs::path root = fresh_temp_dir("halyard-exe");
    fs::create_directories(root / "a" / "tool");  // a folder named like the tool
    fs::create_directories(root / "b");
    std::ofstream(root / "b" / "tool") << "";
    std::ofstream(root / "b" / "other.exe") << "";
    SavedEnv env({"PATH"});
    env.set("PATH", (root / "a").string() + ":" + (root / "b").string());
    EXPECT_EQ(find_executable("tool"), root / "b" / "tool");
    EXPECT_FALSE(find_executable("other"));
    EXPECT_EQ(find_executable((root / "b" / "tool").string()), root / "b" / "tool");
    fs::remove_all(root);
}

}  // namespace
}  // namespace halyard

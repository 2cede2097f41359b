/*
 * Checks model paths, availability and executable lookup against real files in temporary folders.
 * Each test puts the process id in its folder name, so parallel runs do not collide, and points
 * PATH at that folder, so programs installed on the machine cannot change the outcome. The checks
 * are EXPECT ones, so a failed check still lets the test reach its cleanup.
 */
#include "local_whisper.hpp"

#include <fstream>

#include <gtest/gtest.h>

namespace halyard {
namespace {

namespace fs = std::filesystem;

// Keeps the name pointer, not a copy, so the name must outlive the object; the tests pass
// literals. An empty old_ means the variable was unset, which differs from set but empty.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // Copied before setenv, which may invalidate the pointer from getenv.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(LocalWhisper, AvailabilityNeedsModelAndExecutable) {
    const fs::path root = fs::temp_directory_path() / ("halyard-whisper-" + std::to_string(::getpid()));
    fs::create_directories(root / "models" / "whisper");
    fs::create_directories(root / "bin");
    ScopedEnv path("PATH", (root / "bin").string());

    WhisperConfig cfg;
    LocalWhisperClient client(root, cfg);
    EXPECT_EQ(client.base_url(), "http://127.0.0.1:8091");
    EXPECT_EQ(client.model_path(), root / "models/whisper/ggml-large-v3.bin");
    EXPECT_FALSE(client.is_available());

    std::ofstream(root / "models/whisper/ggml-large-v3.bin") << "model";
    EXPECT_FALSE(client.is_available());  // no executable on PATH yet
    // An empty file without execute permission is enough here.
    std::ofstream(root / "bin" / "whisper-server") << "";
    EXPECT_TRUE(client.is_available());

    // The model file is still there, so only the missing executable can make this false.
    cfg.engine = "cli";  // looks for `executable` instead
    EXPECT_FALSE(LocalWhisperClient(root, cfg).is_available());
    cfg.model_path = "/definitely/not/here.bin";
    EXPECT_EQ(LocalWhisperClient(root, cfg).model_path(), fs::path("/definitely/not/here.bin"));
    fs::remove_all(root);
}

TEST(LocalWhisper, FindExecutableAddsNoExtensionAndSkipsFolders) {
    const fs::path root = fs::temp_directory_path() / ("halyard-exe-" + std::to_string(::getpid()));
    fs::create_directories(root / "a" / "tool");  // a folder named like the tool
    fs::create_directories(root / "b");
    std::ofstream(root / "b" / "tool") << "";
    std::ofstream(root / "b" / "other.exe") << "";
    // Folder a comes first, so its subfolder named tool must be passed over to reach the file in
    // b.
    ScopedEnv path("PATH", (root / "a").string() + ":" + (root / "b").string());
    EXPECT_EQ(find_executable("tool"), root / "b" / "tool");
    EXPECT_FALSE(find_executable("other"));
    EXPECT_EQ(find_executable((root / "b" / "tool").string()), root / "b" / "tool");
    fs::remove_all(root);
}

}  // namespace
}  // namespace halyard

#pragma once
// Test fixtures: fresh temporary folders, a saved environment restored afterwards (all
// tests share one process), and a fresh project tree for the configuration tests.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace halyard::testing {

namespace fs = std::filesystem;

inline std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_all(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// The entries of a folder in the order the system lists them; none for a missing folder.
inline std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) out.push_back(entry.path());
    return out;
}

// Polls every 50 ms until `done` holds; false at the limit, which only bounds a broken run.
inline bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A new, empty folder under the system's temporary folder.
inline fs::path fresh_temp_dir(const std::string& prefix) {
    std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
    return fs::path(tmpl);
}

// Saves the named variables now and puts them back (or removes them) on destruction.
class SavedEnv {
public:
    explicit SavedEnv(std::vector<std::string> names) {
        for (auto& n : names) add(n);
    }
    SavedEnv(const SavedEnv&) = delete;
    SavedEnv& operator=(const SavedEnv&) = delete;
    ~SavedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    void add(const std::string& name) {
        if (saved_.count(name)) return;
        const char* v = std::getenv(name.c_str());
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    void set(const std::string& name, const std::string& value) {
        add(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        add(name);
        ::unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Trusts a test's throw-away authority the way a venue trusts its proxy's root: through
// SSL_CERT_FILE, put back when this goes. An empty name (a peer without TLS) changes nothing.
class TrustedAuthority {
public:
    explicit TrustedAuthority(const std::string& ca_file) {
        if (!ca_file.empty()) env_.set("SSL_CERT_FILE", ca_file);
    }

private:
    SavedEnv env_{{}};
};

// A fresh project folder with an empty default.toml, and the configuration variables
// cleared for the test.
class ConfigTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "halyard-config-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        for (const char* n : {"HALYARD_CONFIG_DIR", "DEEPL_AUTH_KEY", "OPENAI_API_KEY", "HALYARD_RELAY_TOKEN"})
            env.unset(n);
        write_all(root / "vireo" / "config" / "default.toml", "");
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root, ec);
    }

    fs::path root;
    SavedEnv env{{}};
};

}  // namespace halyard::testing

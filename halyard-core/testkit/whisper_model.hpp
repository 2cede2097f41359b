#pragma once
// A tiny whisper.cpp model file (the legacy ggml layout) with pseudo-random weights, for
// tests against the real whisper-server: the server loads it and answers every request,
// with words of its own invented vocabulary. It recognises nothing; it exercises the
// protocol, the start-up arguments, the WAV form and the plumbing.

#include <cstdint>
#include <filesystem>

#include "base/error.hpp"

namespace halyard::testkit {

// Writes the model (about 9 MB); the same seed gives the same file.
Status write_random_whisper_model(const std::filesystem::path& path, std::uint64_t seed = 1);

}  // namespace halyard::testkit

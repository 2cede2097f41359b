#pragma once
// The writers of the project's local settings: one section of the local TOML file
// rewritten with every other section and key kept, and one variable of the local dotenv
// file (owner-only, as it holds secrets). A file is replaced whole and atomically, and only
// by text that the program's own reader takes back as the values it was written from (for
// the dotenv file: the saved key as written, every other key as before). In the dotenv file
// the key's lines are the ones the reader takes as that variable: the first is replaced,
// the others removed, every other line kept. A refusal names the line in the way, never a
// value. Blocking file work: call off the io threads. The writers hold no lock: callers
// that may overlap order their writes (the session runtime's settings files lock).

#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "config/config.hpp"

namespace halyard {

Result<std::filesystem::path> save_relay_config(const std::filesystem::path& project_root, const RelayConfig& relay);
Result<std::filesystem::path> save_condense_config(const std::filesystem::path& project_root,
                                                   const CaptionCondenseConfig& condense);
Result<std::filesystem::path> save_logs_config(const std::filesystem::path& project_root,
                                               const TranslationLogsConfig& logs);
Result<std::filesystem::path> set_local_env_var(const std::filesystem::path& project_root, std::string_view key,
                                                std::string_view value);

}  // namespace halyard

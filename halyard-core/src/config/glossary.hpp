#pragma once
// The operator's local terminology list: one source term, a tab and the target term per
// line. Only read and shown; it changes no translation.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace halyard {

struct GlossaryEntry {
    std::string source;
    std::string target;
    bool operator==(const GlossaryEntry&) const = default;
};

struct GlossaryInfo {
    std::string active_glossary_id;
    std::string local_path;
    std::uint64_t entry_count = 0;
    std::vector<GlossaryEntry> entries;
    std::string tsv;
    std::string source_lang;
    std::string target_lang;
    std::string name;

    // The record as compact JSON text, written directly: every status answer carries it.
    void write_json(std::string& out) const;
};

std::optional<GlossaryEntry> parse_glossary_line(std::string_view line);
std::vector<GlossaryEntry> parse_glossary_tsv(std::string_view text);
// The glossary file: its configured path joined onto the project root.
std::filesystem::path local_glossary_path(const std::filesystem::path& project_root, const GlossaryConfig& glossary);
// The glossary file is read on every status answer and carried in it: it is read only up
// to this bound, and a longer file is shown without entries.
inline constexpr std::size_t max_glossary_file_bytes = 1u << 20;

// The file's text; empty when it is missing, unreadable, not UTF-8 or longer than
// `max_glossary_file_bytes`. A file too long is warned about once, until it is short again.
std::string read_glossary_text(const std::filesystem::path& path);
// The record of a glossary text read from the file shown as `path_text`.
GlossaryInfo glossary_info(std::string tsv, std::string path_text, const GlossaryConfig& glossary,
                           const std::string& active_glossary_id);
// Reads the file anew on every call; an unreadable file gives a record without entries.
GlossaryInfo load_local_glossary(const std::filesystem::path& project_root, const GlossaryConfig& glossary,
                                 const std::string& active_glossary_id);

}  // namespace halyard

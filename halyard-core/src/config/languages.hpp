#pragma once
// The built-in language tables (recognition sources and translation targets) and the
// language-code helpers: canonical forms, table lookups, the option lists of the panel.
// Constant data and pure functions; usable from any thread.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace halyard {

struct LanguageOption {
    std::string code;
    std::string label;
    bool operator==(const LanguageOption&) const = default;
};

// One entry of a built-in language table: code and English display name.
struct LanguageEntry {
    std::string_view code;
    std::string_view name;
};

// In table order; the order shows in the option lists.
extern const std::array<LanguageEntry, 38> SOURCE_LANGUAGES;
extern const std::array<LanguageEntry, 42> TARGET_LANGUAGES;

// The table's own form of a listed code (compared trimmed and lower-cased), else the
// canonical form of the code; nothing for a malformed code.
std::optional<std::string> lookup_language_code(std::string_view code, std::span<const LanguageEntry> table);
// "EN_us" -> "en-US"; nothing when malformed.
std::optional<std::string> canonical_language_code(std::string_view code);
Result<std::string> normalize_source_language(std::string_view code);
Result<std::string> normalize_target_language(std::string_view code);
// The part before the first "-", lower-cased; not trimmed.
std::string base_language(std::string_view code);
std::vector<LanguageOption> source_language_options();
std::vector<LanguageOption> target_language_options();

}  // namespace halyard

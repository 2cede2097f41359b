/*
 * Holds the language tables and turns a code typed in any case into one fixed spelling. A lookup
 * first compares the trimmed, lower-cased code with the table and returns the table's spelling; if
 * nothing matches, the code is split at its dashes, checked and recased by rule. An unlisted but
 * well-formed code therefore passes, and the two normalising functions fail only for a malformed
 * one. The functions share nothing but the constant tables.
 */
#include "config/languages.hpp"

#include "base/text.hpp"

namespace halyard {

// The size is part of the type: an entry too many does not compile, but one too few leaves an
// empty entry at the end, which an empty code would then match in the lookup.
const std::array<LanguageEntry, 38> SOURCE_LANGUAGES{{
    {"ar", "Arabic"},     {"bn", "Bengali"},    {"bg", "Bulgarian"},        {"cs", "Czech"},
    {"da", "Danish"},     {"de", "German"},     {"el", "Greek"},            {"en", "English"},
    {"es", "Spanish"},    {"et", "Estonian"},   {"fi", "Finnish"},          {"fr", "French"},
    {"he", "Hebrew"},     {"hr", "Croatian"},   {"hu", "Hungarian"},        {"ga", "Irish"},
    {"id", "Indonesian"}, {"it", "Italian"},    {"ja", "Japanese"},         {"ko", "Korean"},
    {"lt", "Lithuanian"}, {"lv", "Latvian"},    {"mt", "Maltese"},          {"nb", "Norwegian Bokmal"},
    {"nl", "Dutch"},      {"pl", "Polish"},     {"pt", "Portuguese"},       {"ro", "Romanian"},
    {"ru", "Russian"},    {"sk", "Slovak"},     {"sl", "Slovenian"},        {"sv", "Swedish"},
    {"th", "Thai"},       {"tl", "Tagalog"},    {"tr", "Turkish"},          {"uk", "Ukrainian"},
    {"vi", "Vietnamese"}, {"zh", "Chinese"},
}};

// English and Portuguese are listed here only with a region. A plain "EN" finds no entry and comes
// out of the canonical form as "en".
const std::array<LanguageEntry, 42> TARGET_LANGUAGES{{
    {"ar", "Arabic"},
    {"bn", "Bengali"},
    {"bg", "Bulgarian"},
    {"cs", "Czech"},
    {"da", "Danish"},
    {"de", "German"},
    {"el", "Greek"},
    {"en-GB", "English (British)"},
    {"en-US", "English (American)"},
    {"es", "Spanish"},
    {"et", "Estonian"},
    {"fi", "Finnish"},
    {"fr", "French"},
    {"he", "Hebrew"},
    {"hr", "Croatian"},
    {"hu", "Hungarian"},
    {"ga", "Irish"},
    {"id", "Indonesian"},
    {"it", "Italian"},
    {"ja", "Japanese"},
    {"ko", "Korean"},
    {"lt", "Lithuanian"},
    {"lv", "Latvian"},
    {"mt", "Maltese"},
    {"nb", "Norwegian Bokmal"},
    {"nl", "Dutch"},
    {"pl", "Polish"},
    {"pt-BR", "Portuguese (Brazilian)"},
    {"pt-PT", "Portuguese (European)"},
    {"ro", "Romanian"},
    {"ru", "Russian"},
    {"sk", "Slovak"},
    {"sl", "Slovenian"},
    {"sv", "Swedish"},
    {"th", "Thai"},
    {"tl", "Tagalog"},
    {"tr", "Turkish"},
    {"uk", "Ukrainian"},
    {"vi", "Vietnamese"},
    {"zh", "Chinese"},
    {"zh-HANS", "Chinese (Simplified)"},
    {"zh-HANT", "Chinese (Traditional)"},
}};

namespace {

// Plain ranges instead of the locale's character classes: the bytes of a letter such as "ü" count
// as neither letter nor digit, so such a code is refused.
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Copies the views into strings of their own, so the caller's list does not depend on the table.
std::vector<LanguageOption> options_of(std::span<const LanguageEntry> table) {
    std::vector<LanguageOption> out;
    out.reserve(table.size());
    for (const auto& e : table) out.push_back({std::string(e.code), std::string(e.name)});
    return out;
}

}  // namespace

std::optional<std::string> canonical_language_code(std::string_view code) {
    const std::string_view trimmed = trim(code);
    if (trimmed.empty()) return std::nullopt;
    std::string text(trimmed);
    for (auto& c : text)
        if (c == '_') c = '-';

    std::vector<std::string> subtags;
    std::size_t start = 0;
    // Empty parts are kept on purpose for the check below: "en-" gives "en" and "", "en--us" gives
    // "en", "" and "us", and both are refused there.
    for (;;) {
        const auto dash = text.find('-', start);
        subtags.push_back(text.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
        if (dash == std::string::npos) break;
        start = dash + 1;
    }
    for (const auto& tag : subtags) {
        if (tag.empty()) return std::nullopt;
        for (char c : tag)
            if (!is_ascii_letter(c) && !is_ascii_digit(c)) return std::nullopt;
    }
    std::string out = ascii_lower(subtags.front());
    // The length limit holds for the first part only: "e" and "abcdefghi" are refused, while later
    // parts may have any length from one character up.
    if (out.size() < 2 || out.size() > 8) return std::nullopt;
    for (std::size_t i = 1; i < subtags.size(); ++i) {
        out += '-';
        bool digits = true;
        for (char c : subtags[i]) digits = digits && is_ascii_digit(c);
        // Later parts are upper-cased whatever they mean: "sr-latn-rs" becomes "sr-LATN-RS". Parts
        // made of digits, as in "es-419", are copied.
        out += digits ? subtags[i] : ascii_upper(subtags[i]);
    }
    return out;
}

std::optional<std::string> lookup_language_code(std::string_view code, std::span<const LanguageEntry> table) {
    // Underscores are not replaced before the comparison: "zh_hant" misses the table and gets its
    // "zh-HANT" from the canonical form, the same spelling the table has.
    const std::string wanted = unicode_lower(trim(code));
    for (const auto& e : table)
        if (unicode_lower(e.code) == wanted) return std::string(e.code);
    return canonical_language_code(code);
}

Result<std::string> normalize_source_language(std::string_view code) {
    // The error quotes the code as it was passed in, blanks included.
    if (auto found = lookup_language_code(code, SOURCE_LANGUAGES)) return *found;
    return fail("Unsupported source language: {}", code);
}

Result<std::string> normalize_target_language(std::string_view code) {
    if (auto found = lookup_language_code(code, TARGET_LANGUAGES)) return *found;
    return fail("Unsupported target language: {}", code);
}

std::string base_language(std::string_view code) {
    // Without a dash this is npos and substr takes the whole code; a leading dash gives an empty
    // result.
    const auto dash = code.find('-');
    return unicode_lower(code.substr(0, dash));
}

std::vector<LanguageOption> source_language_options() { return options_of(SOURCE_LANGUAGES); }
std::vector<LanguageOption> target_language_options() { return options_of(TARGET_LANGUAGES); }

}  // namespace halyard

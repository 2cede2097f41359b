#pragma once
// Text helpers. All text is UTF-8. Trimming, blank tests and word splitting follow the
// Unicode White_Space property; lengths count Unicode scalar values, never bytes.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace halyard {

bool is_white_space(char32_t c);

// Decodes the scalar at `pos` and advances `pos`; an invalid sequence yields U+FFFD and
// advances by one byte.
char32_t next_scalar(std::string_view s, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

bool is_valid_utf8(std::string_view s);
// Replaces every invalid sequence by U+FFFD.
std::string to_valid_utf8(std::string_view s);
// A path as text; parts that are not valid UTF-8 become U+FFFD.
std::string path_to_utf8_lossy(const std::filesystem::path& p);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
bool is_blank(std::string_view s);

std::size_t char_count(std::string_view s);
// Maximal runs of characters that are not white space.
std::vector<std::string_view> split_words(std::string_view s);
std::size_t word_count(std::string_view s);

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
// Full Unicode lower-casing (each scalar by the C.UTF-8 locale's mapping).
std::string unicode_lower(std::string_view s);
// Full Unicode upper-casing (each scalar by the C.UTF-8 locale's mapping; "ß" gives "SS").
std::string unicode_upper(std::string_view s);

// Appends every ASCII letter, digit, '-', '_' and '.' unchanged and '-' for any other
// character (one per scalar value).
void slug_filter(std::string_view in, std::string& out);
std::string slug_filter(std::string_view in);

// A text taken from an outside answer (an error body, a service's error message) as the
// program keeps and shows it: valid UTF-8 (invalid sequences become U+FFFD) of at most
// `outside_text_max_chars` characters. A longer text is cut on a character boundary and ends
// in `outside_text_cut_mark`, the mark counted in.
inline constexpr std::size_t outside_text_max_chars = 1000;
inline constexpr std::string_view outside_text_cut_mark = "… [truncated]";
std::string cut_outside_text(std::string_view text);

// `"` `&` `'` `<` `>` as character references; everything else unchanged.
std::string escape_html(std::string_view text);

// Wall-clock time as fractional UNIX seconds (whole seconds plus nanoseconds / 1e9); 0 when
// the clock reads before 1970.
double unix_now_seconds();

}  // namespace halyard

#pragma once
// Joining segment texts into one caption text and laying it out in display lines: the
// text passes of the caption state, shared with the overlay stream. Pure functions.
//
// Texts are UTF-8; trimming and word splitting follow Unicode white space and line widths
// count Unicode scalar values.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "captions/segment_list.hpp"

namespace halyard {

// Words: maximal runs of characters that are not Unicode white space.
std::vector<std::string_view> collect_words(std::string_view text);
// Segment texts joined with single spaces (none before ",.?!%):;" or a leading space),
// then every run of white space collapsed to one space and both ends trimmed.
std::string join_segment_texts(const std::vector<CaptionSegment>& segments);
// Two texts joined with one space unless the first ends with a space or line feed or the
// second starts with one of " ,.?!%):;". White space is kept as it is.
std::string join_with_spacing(std::string_view first, std::string_view second);
// The words laid greedily into lines of at most `width` characters (a longer word alone
// on its line), of which the last `line_limit` are joined with "\n".
std::string wrap_tail_lines(std::string_view text, std::size_t line_limit, std::size_t width);

// The same joining and layout a piece at a time, for texts kept as they grow (FinalText).

// Where joining segment texts stands after some pieces: what the next piece is joined by.
struct JoinState {
    bool joined_empty = true;   // nothing appended to the concatenation yet
    bool ends_in_word = false;  // the concatenation ends inside a word
};

// Appends to `out` what joining the piece `t` adds to the joined text, which is non-empty
// when `have_text`. One pass over the pieces gives the words of their spaced concatenation
// joined by single spaces: a piece's first word continues the previous word when nothing
// separates them.
void join_piece(JoinState& st, std::string_view t, bool have_text, std::string& out);

// Appends to `starts` the byte offsets at which the greedy lines of `text` begin, laid out
// from `from`, which must be where a line begins (greedy lines depend only on that).
void lay_out_lines(std::string_view text, std::size_t from, std::size_t width, std::vector<std::size_t>& starts);

}  // namespace halyard

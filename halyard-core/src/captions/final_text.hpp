#pragma once
// The joined text of a list of final segments, kept as the segments arrive (final segments
// never change until a clear, so nothing written here is written again): the text, its
// JSON string form and, when wrapped at a display width, where its lines start. Held by
// its owner alone (the caption state); readers on other threads hold on to the shared
// prefixes that `json()` hands out.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "captions/segment_list.hpp"

namespace halyard {

class FinalText {
public:
    // No width: the text is never wrapped.
    explicit FinalText(std::optional<std::size_t> width = std::nullopt) : width_(width) {}

    // Joins one more segment text on, as `join_segment_texts` does.
    void append(std::string_view segment_text);
    void set_width(std::size_t width);

    std::string_view text() const { return text_.view(); }
    JsonTextCache json() const;
    // Byte offset of the first of the last `line_limit` lines of the text wrapped at the
    // width; 0 when it has no more lines than that, the end when the limit is 0.
    std::size_t tail_start(std::size_t line_limit) const;

private:
    void lay_out_from_last_line();

    GrowingText text_;
    GrowingText json_;
    bool json_valid_ = true;  // false once a piece was not valid UTF-8
    bool joined_empty_ = true;
    bool ends_in_word_ = false;
    std::optional<std::size_t> width_;
    std::vector<std::size_t> line_starts_;
};

}  // namespace halyard

#include "captions/final_text.hpp"

#include <string>

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "captions/caption_text.hpp"

namespace halyard {

void FinalText::append(std::string_view segment_text) {
    std::string piece;
    JoinState st{joined_empty_, ends_in_word_};
    join_piece(st, segment_text, !text_.empty(), piece);
    joined_empty_ = st.joined_empty;
    ends_in_word_ = st.ends_in_word;
    if (piece.empty()) return;
    text_.append(piece);
    // Valid UTF-8 escapes character by character, so the pieces' forms add up to the
    // text's; invalid bytes are written by the library writer from the whole text.
    if (json_valid_ && is_valid_utf8(piece)) {
        std::string escaped;
        write_json_string(escaped, piece);
        json_.append(std::string_view(escaped).substr(1, escaped.size() - 2));
    } else {
        json_valid_ = false;
    }
    if (width_) lay_out_from_last_line();
}

void FinalText::lay_out_from_last_line() {
    // Text added at the end moves no line but the last.
    std::size_t from = 0;
    if (!line_starts_.empty()) {
        from = line_starts_.back();
        line_starts_.pop_back();
    }
    lay_out_lines(text_.view(), from, *width_, line_starts_);
}

void FinalText::set_width(std::size_t width) {
    if (width_ == width) return;
    width_ = width;
    line_starts_.clear();
    lay_out_from_last_line();
}

JsonTextCache FinalText::json() const {
    if (!json_valid_) return {};
    return JsonTextCache(text_.share(), json_.share());
}

std::size_t FinalText::tail_start(std::size_t line_limit) const {
    if (line_limit == 0) return text_.size();  // nothing shows
    return line_starts_.size() > line_limit ? line_starts_[line_starts_.size() - line_limit] : 0;
}

}  // namespace halyard

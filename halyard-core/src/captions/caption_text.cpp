#include "captions/caption_text.hpp"

#include <deque>
#include <utility>

#include "base/text.hpp"
#include "captions/detail/text_scan.hpp"

namespace halyard {

using detail::for_each_word;
using detail::PlainText;
using detail::plain_text;

namespace {

// Characters before which no joining space is put.
inline bool joins_without_space(char c) {
    switch (c) {
        case ' ': case ',': case '.': case '?': case '!': case '%': case ')': case ':': case ';':
            return true;
        default:
            return false;
    }
}

// wrap_tail_lines for plain text: each line is the longest run of whole words of at most
// `width` characters (a longer word alone), found by jumping `width` characters ahead and
// stepping back to a space.
std::string wrap_plain(std::string_view text, bool ascii, std::size_t line_limit, std::size_t width) {
    const std::size_t n = text.size();
    std::deque<std::pair<std::size_t, std::size_t>> lines;  // the last lines, [start, end)
    std::size_t p = 0;
    while (p < n) {
        std::size_t e = detail::advance_chars(text, p, width, ascii);
        if (e < n && text[e] != ' ') {
            const std::size_t r = text.rfind(' ', e);
            if (r != std::string_view::npos && r > p) {
                e = r;
            } else {
                const std::size_t f = text.find(' ', p);
                e = f == std::string_view::npos ? n : f;
            }
        }
        lines.emplace_back(p, e);
        if (lines.size() > line_limit) lines.pop_front();
        p = e + 1;
    }
    std::string out;
    out.reserve(lines.back().second - lines.front().first);
    for (const auto& [a, b] : lines) {
        if (!out.empty()) out += '\n';
        out.append(text.data() + a, b - a);
    }
    return out;
}

// Greedy line layout: calls on_word(a, b, new_line) for each word [a, b) of `text`, with
// new_line set where the word begins a line (a line holds as many words as fit in `width`
// characters, a longer word alone).
template <class OnWord>
void lay_out_words(std::string_view text, std::size_t width, OnWord&& on_word) {
    std::size_t line_len = 0;
    bool any = false;
    for_each_word(text, [&](std::size_t a, std::size_t b, bool ascii) {
        const std::size_t len = detail::word_chars(text.substr(a, b - a), ascii);
        const bool new_line = !any || line_len + 1 + len > width;
        line_len = new_line ? len : line_len + 1 + len;
        any = true;
        on_word(a, b, new_line);
    });
}

}  // namespace

std::vector<std::string_view> collect_words(std::string_view text) {
    std::vector<std::string_view> words;
    for_each_word(text, [&](std::size_t a, std::size_t b, bool) { words.push_back(text.substr(a, b - a)); });
    return words;
}

void join_piece(JoinState& st, std::string_view t, bool have_text, std::string& out) {
    if (!st.joined_empty && (t.empty() || !joins_without_space(t.front()))) st.ends_in_word = false;
    if (t.empty()) return;
    st.joined_empty = false;
    if (plain_text(t).plain) {
        if (!st.ends_in_word && have_text) out += ' ';
        out.append(t);
        st.ends_in_word = true;
        return;
    }
    std::size_t last_end = 0;
    for_each_word(t, [&](std::size_t a, std::size_t b, bool) {
        if (!(a == 0 && st.ends_in_word) && have_text) out += ' ';
        out.append(t.data() + a, b - a);
        have_text = true;
        last_end = b;
    });
    st.ends_in_word = last_end == t.size();
}

std::string join_segment_texts(const std::vector<CaptionSegment>& segments) {
    std::size_t total = 0;
    for (const auto& s : segments) total += s.text.size() + 1;
    std::string out;
    out.reserve(total);
    JoinState st;
    for (const auto& seg : segments) join_piece(st, seg.text, !out.empty(), out);
    return out;
}

void lay_out_lines(std::string_view text, std::size_t from, std::size_t width, std::vector<std::size_t>& starts) {
    lay_out_words(text.substr(from), width, [&](std::size_t a, std::size_t, bool new_line) {
        if (new_line) starts.push_back(from + a);
    });
}

std::string join_with_spacing(std::string_view first, std::string_view second) {
    if (first.empty()) return std::string(second);
    if (second.empty()) return std::string(first);
    std::string out;
    out.reserve(first.size() + second.size() + 1);
    out.append(first);
    const bool no_space = first.back() == ' ' || first.back() == '\n' || joins_without_space(second.front());
    if (!no_space) out += ' ';
    out.append(second);
    return out;
}

std::string wrap_tail_lines(std::string_view text, std::size_t line_limit, std::size_t width) {
    if (text.empty() || line_limit == 0) return {};
    if (const PlainText pt = plain_text(text); pt.plain) return wrap_plain(text, pt.ascii, line_limit, width);
    // Greedy lines depend only on where a line starts: find the start of each of the last
    // `line_limit` lines in one pass, then lay out again from the first of them.
    std::deque<std::size_t> starts;  // byte offsets of the kept lines' first words
    lay_out_words(text, width, [&](std::size_t a, std::size_t, bool new_line) {
        if (!new_line) return;
        starts.push_back(a);
        if (starts.size() > line_limit) starts.pop_front();
    });
    if (starts.empty()) return {};
    const std::string_view tail = text.substr(starts.front());
    std::string out;
    out.reserve(tail.size());
    lay_out_words(tail, width, [&](std::size_t a, std::size_t b, bool new_line) {
        if (!out.empty()) out += new_line ? '\n' : ' ';
        out.append(tail.data() + a, b - a);
    });
    return out;
}

}  // namespace halyard

/*
 * Turns a connection's growing list of final caption segments into timed pages, and uses the
 * tentative text when no page is up. A call to `page` takes unseen segments into the pending text,
 * cuts that text into queued pages, retires an expired page, brings up the next one and reports
 * what to show and when to look again. The pending text, the page queue and the shown page are
 * shared state, so those steps depend on their order. `mark_sent` belongs after `page` and before
 * the next one, because it reads the page then showing. Condensation runs beside this:
 * `condense_request` copies the waiting words out, and `apply_condensed` later swaps the shorter
 * text in if those words are still at the front.
 */
#include "captions/overlay_stream.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include <openssl/evp.h>

#include "base/text.hpp"
#include "captions/caption_text.hpp"

namespace halyard {

namespace {

// Settings are moved into their ranges where they are read, never where they are stored.
// The float bounds ignore a NaN argument (fmax(NaN, lo) is lo), so a NaN setting lands on
// the lower bound instead of spreading into deadlines.
double clamp_f(double v, double lo, double hi) { return std::fmin(std::fmax(v, lo), hi); }

std::uint64_t clamp_u(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) {
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

// The earlier of two optional times.
std::optional<double> earliest(std::optional<double> a, std::optional<double> b) {
    // An absent time means no deadline, so it gives way to the other one; the result is absent
    // only when both are.
    if (!a) return b;
    if (!b) return a;
    return std::fmin(*a, *b);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    // A sum can overflow only when both operands have the same sign, so the sign of `b` alone
    // tells which end to stop at.
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
    return r;
}

// Seconds to whole milliseconds, halves away from zero, saturating.
std::int64_t round_ms(double seconds) {
    const double v = std::round(seconds * 1000.0);
    if (std::isnan(v)) return 0;
    // As a double this constant rounds up to 2^63, one past the largest int64, so `>=` also
    // catches the first value that the cast below could not represent.
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Looks at the very end of the word, so a closing quote or bracket after the full stop hides it.
// The ellipsis is several bytes long in UTF-8 and needs the suffix test instead of a case on the
// last byte.
bool ends_sentence(std::string_view word) {
    if (word.empty()) return false;
    switch (word.back()) {
        case '.': case '!': case '?': case ':': case ';':
            return true;
        default:
            return word.ends_with("\u2026");
    }
}

// Joins the half-open range [from, to); equal bounds give an empty string, and `to` must not
// exceed the word count.
std::string join_words(const std::vector<std::string_view>& words, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i != from) out += ' ';
        out.append(words[i]);
    }
    return out;
}

// Paging settings after clamping. `near_full` is the word count at which a page goes out without
// waiting for more text: two below `max_words`, so 10 when that is 12.
struct PageLimits {
    std::size_t max_words;
    std::size_t min_words;
    std::size_t line_limit;
    std::size_t line_width;
    std::size_t near_full;
};

PageLimits page_limits(const CaptionsConfig& s) {
    PageLimits l{};
    l.max_words = clamp_u(s.max_words_per_caption, 1, 24);
    // The upper bound is the already clamped `max_words`, so this has to come after it; otherwise
    // a page could be asked for more words than it may hold.
    l.min_words = clamp_u(s.min_words_per_caption, 1, l.max_words);
    l.line_limit = clamp_u(s.max_lines, 1, 4);
    l.line_width = clamp_u(s.max_chars_per_line, 16, 96);
    l.near_full = l.max_words >= 2 ? l.max_words - 2 : 0;
    return l;
}

// Display time grows by word between a shortest and a longest time. With 400 ms a word and limits
// of 1000 and 6000, 1 word gets 1000, 5 words get 2000 and 20 words get 6000.
std::uint64_t page_duration_ms(const CaptionsConfig& s, std::size_t words) {
    const std::uint64_t per_word = clamp_u(s.per_word_display_ms, 350, 550);
    const std::uint64_t shortest = std::max<std::uint64_t>(s.min_final_display_ms, 500);
    // A longest time set below the shortest is raised to it, so the range never turns inside out.
    const std::uint64_t longest = std::max(s.max_final_display_ms, shortest);
    const std::uint64_t n = std::max<std::uint64_t>(words, 1);
    // Past the longest time the product no longer matters (and might overflow).
    if (n > longest / per_word) return longest;
    return std::min(std::max(n * per_word, shortest), longest);
}

std::int64_t to_i64(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
}

double wall_clock_now() { return std::fmax(unix_now_seconds(), 0.0); }

}  // namespace

std::string normalize_whitespace(std::string_view text) {
    const auto words = collect_words(text);
    return join_words(words, 0, words.size());
}

std::string append_caption_text(std::string_view existing, std::string_view addition) {
    return join_with_spacing(existing, trim(addition));
}

// The key is already a cryptographic digest, so its leading bytes are spread evenly enough to
// serve as the hash without further mixing.
std::size_t OverlayStream::SegmentKeyHash::operator()(const SegmentKey& k) const {
    std::size_t h = 0;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
}

// SHA-256 of the four values in a form where an absent value never equals a present one,
// cut to 128 bits: two different segments share a key only by a digest collision.
OverlayStream::SegmentKey OverlayStream::key_of(const CaptionSegment& s) {
    // Besides the text, the form takes 36 bytes: four presence bytes, two 8-byte lengths and two
    // 8-byte times. The rest of the 48 leaves 12 for a language code before the string has to
    // grow.
    std::string bytes;
    bytes.reserve(s.text.size() + 48);
    auto add_text = [&bytes](const std::optional<std::string>& v) {
        bytes += v ? '\1' : '\0';
        if (!v) return;
        // The length goes in front of the characters so that the end of one value cannot be read
        // as the start of the next. Machine byte order is fine because the keys stay in this
        // process's memory.
        const std::uint64_t n = v->size();
        bytes.append(reinterpret_cast<const char*>(&n), sizeof n);
        bytes += *v;
    };
    auto add_int = [&bytes](const std::optional<std::int64_t>& v) {
        bytes += v ? '\1' : '\0';
        if (v) bytes.append(reinterpret_cast<const char*>(&*v), sizeof *v);
    };
    add_text(s.language);
    add_int(s.start_time);
    add_int(s.end_time);
    add_text(s.text);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    SegmentKey key{};
    std::memcpy(key.data(), digest.data(), key.size());
    return key;
}

// Compares just the first and last segment of the remembered prefix. With 5 walked and 7 given,
// matches at index 0 and 4 let the walk start at 5. Returning 0 when in doubt costs time but pages
// nothing twice, since `take_in` skips keys it has seen.
std::size_t OverlayStream::unseen_from(const SegmentList& finals) const {
    if (walked_count_ == 0 || finals.size() < walked_count_ || walked_ends_.size() != 2) return 0;
    if (finals[0] != walked_ends_[0] || finals[walked_count_ - 1] != walked_ends_[1]) return 0;
    return walked_count_;
}

void OverlayStream::take_in(const SegmentList& finals, std::size_t from, Unseen unseen, double now) {
    for (std::size_t i = from; i < finals.size(); ++i) {
        const CaptionSegment& seg = finals[i];
        // The insert stands first in the condition so that the key is recorded in `mark_seen` mode
        // too. A segment equal in all four values to an earlier one is skipped, even when it
        // stands at another place in the list.
        if (!seen_segments_.insert(key_of(seg)).second || unseen == Unseen::mark_seen) continue;
        pending_text_ = append_caption_text(pending_text_, seg.text);
        // Fresh speech joined to condensed text makes the mixture count as not condensed, and the
        // grace period starts over with each segment added.
        pending_condensed_ = false;
        pending_since_ = now;
    }
    if (from == finals.size()) return;  // nothing new: the recorded prefix still holds
    walked_count_ = finals.size();
    // `from` > 0 only when the first one is unchanged.
    if (from == 0 || walked_ends_.size() != 2) walked_ends_ = {finals[0], finals.back()};
    else walked_ends_[1] = finals.back();
}

OverlayStream::OverlayStream(CaptionsConfig settings) : settings_(std::move(settings)) {}

// The seen keys and the walked prefix must go together: a prefix that outlived the keys could make
// `unseen_from` skip segments that now have to be paged again. `primed_`, the tentative timing,
// the send record and the condensation cooldown are left alone.
void OverlayStream::reset_paging() {
    seen_segments_.clear();
    walked_count_ = 0;
    walked_ends_.clear();
    pending_text_.clear();
    pending_condensed_ = false;
    pending_since_.reset();
    pages_.clear();
    current_page_.reset();
}

// When the pending text will be cut even if nothing more arrives. It is derived from the current
// settings at each call, so a changed grace also applies to text already waiting.
std::optional<double> OverlayStream::pending_grace_end() const {
    if (!pending_since_ || is_blank(pending_text_)) return std::nullopt;
    return *pending_since_ + final_grace_seconds(pending_text_);
}

OverlayFrame OverlayStream::frame(CaptionSnapshot snapshot, double now_monotonic_s) {
    return frame(std::move(snapshot), now_monotonic_s, wall_clock_now());
}

OverlayInput OverlayInput::of(const CaptionSnapshot& snapshot) {
    return OverlayInput{&snapshot.final_target_segments, snapshot.final_target_en, snapshot.tentative_target_en,
                        snapshot.last_update_time};
}

void OverlayPaging::fill(CaptionSnapshot& snapshot) const {
    snapshot.display_text = display_text;
    snapshot.caption_backlog_ms = caption_backlog_ms;
    snapshot.caption_backlog_pages = caption_backlog_pages;
    snapshot.last_update_time = last_update_time;
    snapshot.clear_after_silence_ms = clear_after_silence_ms;
}

OverlayFrame OverlayStream::frame(CaptionSnapshot snapshot, double now_monotonic_s, double now_unix_s) {
    // The paging result owns its text, so the snapshot that the input pointed into can be
    // overwritten and moved afterwards.
    const OverlayPaging paging = page(OverlayInput::of(snapshot), now_monotonic_s, now_unix_s);
    paging.fill(snapshot);
    return OverlayFrame{std::move(snapshot), paging.deadline};
}

OverlayPaging OverlayStream::page(const OverlayInput& input, double now_monotonic_s, double now_unix_s) {
    // A null segment list is treated as an empty one.
    static const SegmentList no_segments;
    const SegmentList& finals = input.final_target_segments ? *input.final_target_segments : no_segments;
    OverlayFrameKind kind = OverlayFrameKind::paced;
    const bool has_finals = !finals.empty();
    if (has_finals && primed_) {
        take_in(finals, unseen_from(finals), Unseen::page, now_monotonic_s);
    } else if (has_finals) {
        // Text that existed before this connection opened is shown once, never paged.
        take_in(finals, 0, Unseen::mark_seen, now_monotonic_s);
        // From here on, new segments are paged. When the segments come without final text the
        // frame stays `paced`, and nothing of them is shown.
        primed_ = true;
        if (!is_blank(input.final_target_en)) kind = OverlayFrameKind::first;
    } else if (!is_blank(input.final_target_en)) {
        // Final text without segments cannot be paged, so `live_text` shows it directly; only the
        // first such frame skips the pacing.
        if (!primed_) {
            primed_ = true;
            kind = OverlayFrameKind::first;
        }
    } else {
        // Captions cleared or a session started.
        reset_paging();
        // An empty start also primes the stream, so the first segments that follow count as new
        // speech and are paged instead of merely marked seen.
        primed_ = true;
    }

    // Has to run after the new text is in and before the rotation below, so that a page cut now
    // can come up in this same call.
    page_out(now_monotonic_s);

    if (current_page_ && now_monotonic_s >= current_page_->shown_at + current_page_->page.duration_seconds)
        current_page_.reset();
    if (!current_page_ && !pages_.empty()) {
        // The page's time starts now rather than at the end of the previous page, so a late call
        // does not shorten it.
        current_page_ = ShownPage{std::move(pages_.front()), now_monotonic_s};
        pages_.pop_front();
    }

    OverlayPaging out;
    const std::optional<double> grace_end = pending_grace_end();
    if (current_page_) {
        out.display_text = current_page_->page.text;
        // The end of the grace period counts even while a page is up, because the pending text is
        // then cut and the backlog figures change.
        out.deadline = earliest(current_page_->shown_at + current_page_->page.duration_seconds, grace_end);
    } else {
        // The queue is empty here, since a waiting page would just have been brought up. This call
        // also advances the tentative timing, which stands still while a page is showing.
        auto [text, live_deadline] = live_text(input, kind, now_monotonic_s, now_unix_s);
        out.display_text = std::move(text);
        out.deadline = earliest(grace_end, live_deadline);
    }
    out.caption_backlog_ms = backlog_ms(now_monotonic_s);
    // Pending text counts as one page whatever its length: two queued pages, some pending text and
    // a shown page make 4.
    out.caption_backlog_pages = pages_.size() + (is_blank(pending_text_) ? 0 : 1) + (current_page_ ? 1 : 0);
    out.last_update_time = now_unix_s;
    out.clear_after_silence_ms = settings_.clear_after_silence_ms;
    return out;
}

// Each pass trims the pending text, cuts one page off its front or returns, so a long addition can
// yield several pages in one call.
void OverlayStream::page_out(double now) {
    const PageLimits lim = page_limits(settings_);
    for (;;) {
        const std::string_view trimmed = trim(pending_text_);
        if (trimmed.empty()) {
            pending_text_.clear();
            pending_condensed_ = false;
            pending_since_.reset();
            return;
        }
        if (trimmed.size() != pending_text_.size()) {
            // The trimmed view points into this string, so a copy is made first, and the pass
            // starts again with views into the new text.
            pending_text_ = std::string(trimmed);
            continue;
        }
        const bool grace_over = pending_since_ && now >= *pending_since_ + final_grace_seconds(pending_text_);
        const auto words = collect_words(pending_text_);
        const std::size_t n = words.size();

        // The most leading words (up to max_words) that fit the line limit.
        std::size_t k = 0;
        std::size_t lines = 0;
        std::size_t line_len = 0;
        // Simulates the line wrapping word by word. At width 16, words of 3, 5, 5 and 3 characters
        // fill a line to 3, 9 and 15; the fourth would reach 19 and opens line two, so with one
        // line allowed `k` stays 3. An overlong first word still counts as one line.
        for (std::size_t i = 0; i < n && i < lim.max_words; ++i) {
            const std::size_t len = char_count(words[i]);
            if (i == 0) {
                lines = 1;
                line_len = len;
            } else if (line_len + 1 + len <= lim.line_width) {
                line_len += 1 + len;
            } else {
                ++lines;
                line_len = len;
            }
            if (lines > lim.line_limit) break;
            k = i + 1;
        }
        // Taking at least one word makes each cut shorten the pending text, which is what ends the
        // loop.
        k = std::max<std::size_t>(k, 1);

        // Text that overflows a page is cut at once, as are two or more words ending a sentence.
        // Otherwise, with limits of 4 and 12 words, 10 words go at once, 6 wait for the grace to
        // end, and so do 3 or a lone "Yes."
        bool cut = false;
        if (k < n) cut = true;
        else if (k >= 2 && ends_sentence(words[n - 1])) cut = true;
        else if (n >= lim.min_words) cut = grace_over || n >= lim.near_full;
        else cut = grace_over;
        if (!cut) return;

        const bool condensed = pending_condensed_;
        // The words are views into `pending_text_`, so both strings must be built before it is
        // reassigned.
        std::string page_words = join_words(words, 0, k);
        std::string rest = join_words(words, k, n);
        pending_text_ = std::move(rest);
        if (pending_text_.empty()) {
            pending_condensed_ = false;
            pending_since_.reset();
        } else {
            // The remainder gets a full grace period of its own and keeps its condensed mark.
            pending_since_ = now;
        }
        // Wrapping and duration are fixed at this point; later settings changes do not touch pages
        // already queued.
        pages_.push_back(OverlayPage{wrap_tail_lines(page_words, settings_.max_lines, settings_.max_chars_per_line),
                                     static_cast<double>(page_duration_ms(settings_, k)) / 1000.0, condensed});
    }
}

// Short fragments wait longer for company. With 4 minimum words and graces of 900 and 2500 ms, "We
// agree" waits 2.5 s but "We agree." 0.9 s; a single word takes the longer wait even with a full
// stop. The short grace never falls below the base one.
double OverlayStream::final_grace_seconds(std::string_view text) const {
    const double base = static_cast<double>(clamp_u(settings_.final_page_grace_ms, 500, 3000));
    const double short_grace = static_cast<double>(clamp_u(settings_.short_final_grace_ms, 1500, 8000));
    const auto words = collect_words(text);
    const std::size_t n = words.size();
    if (n == 0) return base / 1000.0;
    const std::size_t min_words = page_limits(settings_).min_words;
    if (n < min_words && (n == 1 || !ends_sentence(words.back()))) return std::fmax(base, short_grace) / 1000.0;
    return base / 1000.0;
}

std::pair<std::string, std::optional<double>> OverlayStream::live_text(const CaptionSnapshot& snapshot,
                                                                       OverlayFrameKind kind, double now_monotonic_s,
                                                                       double now_unix_s) {
    return live_text(OverlayInput::of(snapshot), kind, now_monotonic_s, now_unix_s);
}

std::pair<std::string, std::optional<double>> OverlayStream::live_text(const OverlayInput& input,
                                                                       OverlayFrameKind kind, double now_monotonic_s,
                                                                       double now_unix_s) {
    const bool has_finals = input.final_target_segments && !input.final_target_segments->empty();
    const bool first = kind == OverlayFrameKind::first;
    std::string base;
    // Once segments exist their text reaches the screen through pages, so repeating it here would
    // show it twice; the first frame is the exception.
    if (has_finals ? first : (first || !is_blank(input.final_target_en)))
        base = std::string(input.final_target_en);

    const std::string tentative(input.tentative_target_en);
    bool shown = false;
    std::optional<double> stability_deadline;
    const bool offered = !tentative.empty() && settings_.display_tentative;
    if (offered && settings_.stable_tentative && settings_.tentative_delay_ms > 0) {
        const double delay = static_cast<double>(settings_.tentative_delay_ms) / 1000.0;
        // Tentative text must stay the same, over the same base, for the whole delay. With 400 ms,
        // text first seen at 10.0 appears at 10.4; if it changes at 10.3, the wait runs to 10.7.
        if (tentative_key_ && tentative_key_->first == base && tentative_key_->second == tentative &&
            tentative_since_) {
            if (now_monotonic_s - *tentative_since_ >= delay) shown = true;
            else stability_deadline = *tentative_since_ + delay;
        } else {
            tentative_key_ = std::make_pair(base, tentative);
            tentative_since_ = now_monotonic_s;
            stability_deadline = now_monotonic_s + delay;
        }
    } else if (offered) {
        tentative_key_ = std::make_pair(base, tentative);
        tentative_since_ = now_monotonic_s;
        shown = true;
    } else {
        // Forgetting the key makes the same text wait out the full delay again if it comes back.
        tentative_key_.reset();
        tentative_since_.reset();
    }

    std::string text;
    if (!base.empty()) {
        text = shown ? join_with_spacing(base, tentative) : base;
    } else if (shown && is_blank(pending_text_)) {
        // Tentative text with no base needs enough words, or at least two that end a sentence, and
        // is held back while final text is still pending.
        const auto words = collect_words(tentative);
        const std::size_t min_words = page_limits(settings_).min_words;
        if (words.size() >= min_words || (words.size() >= 2 && ends_sentence(words.back()))) text = tentative;
    }

    std::string wrapped = wrap_tail_lines(trim(text), settings_.max_lines, settings_.max_chars_per_line);
    // The half-second floor keeps a setting of zero from hiding text the moment it arrives.
    const double silence = std::fmax(static_cast<double>(settings_.clear_after_silence_ms) / 1000.0, 0.5);
    const double quiet = now_unix_s - input.last_update_time;
    // The stability deadline is returned even with nothing to show, so the caller knows when
    // withheld text becomes due.
    if (wrapped.empty()) return {std::string(), stability_deadline};
    // A quiet time that is not a number counts as silence.
    if (!(quiet < silence)) return {std::string(), stability_deadline};
    // The remaining silence is a duration, which carries it from the UNIX clock to the monotonic
    // one: with 5 s allowed, 2 s quiet and a monotonic time of 100, the text clears at 103.
    return {std::move(wrapped), earliest(stability_deadline, now_monotonic_s + (silence - quiet))};
}

std::int64_t OverlayStream::backlog_ms(double now) const {
    std::int64_t total = 0;
    if (current_page_)
        total = round_ms(std::fmax(current_page_->shown_at + current_page_->page.duration_seconds - now, 0.0));
    for (const auto& p : pages_) total = saturating_add(total, round_ms(p.duration_seconds));
    if (!is_blank(pending_text_))
        total = saturating_add(total, to_i64(page_duration_ms(settings_, word_count(pending_text_))));
    return total;
}

// Leaves out the shown page, which `backlog_ms` does count, because words already on screen can no
// longer be replaced. Queue first and pending text last keeps the spoken order that
// `apply_condensed` matches against.
std::string OverlayStream::backlog_text() const {
    std::string joined;
    auto add = [&joined](std::string_view piece) {
        if (!joined.empty()) joined += ' ';
        joined.append(piece);
    };
    for (const auto& p : pages_) {
        std::string flat = p.text;
        std::replace(flat.begin(), flat.end(), '\n', ' ');
        if (!is_blank(flat)) add(flat);
    }
    if (!is_blank(pending_text_)) add(pending_text_);
    return normalize_whitespace(joined);
}

double OverlayStream::next_frame_time(double now, OverlayFrameKind kind) const {
    if (kind == OverlayFrameKind::first) return now;
    // The lower bound keeps the division away from zero. At 10 Hz, a frame sent at 5.0 allows the
    // next at 5.1, or right away if that has passed.
    const double rate = clamp_f(settings_.overlay_refresh_hz, 0.5, 30.0);
    return std::fmax(last_sent_at_ + 1.0 / rate, now);
}

std::optional<DisplayedCaption> OverlayStream::mark_sent(CaptionSnapshot& frame, double now_monotonic_s) {
    return mark_sent(frame, now_monotonic_s, wall_clock_now());
}

std::optional<DisplayedCaption> OverlayStream::mark_sent(CaptionSnapshot& frame, double now_monotonic_s,
                                                         double now_unix_s) {
    // Only the two members that the other overload reads are copied in; the time it stamps is
    // copied back.
    OverlayPaging paging;
    paging.display_text = frame.display_text;
    paging.caption_backlog_ms = frame.caption_backlog_ms;
    auto shown = mark_sent(paging, frame.target_language, now_monotonic_s, now_unix_s);
    frame.last_update_time = paging.last_update_time;
    return shown;
}

std::optional<DisplayedCaption> OverlayStream::mark_sent(OverlayPaging& frame, std::string_view language,
                                                         double now_monotonic_s, double now_unix_s) {
    frame.last_update_time = now_unix_s;
    // Recorded before the blank check, so an empty frame counts for pacing too. The stored text is
    // as sent, while the returned one is trimmed.
    last_sent_text_ = frame.display_text;
    last_sent_at_ = now_monotonic_s;
    const std::string_view text = trim(frame.display_text);
    if (text.empty()) return std::nullopt;
    DisplayedCaption shown;
    shown.caption_backlog_ms = frame.caption_backlog_ms;
    shown.language = std::string(language);
    shown.text = std::string(text);
    // Taken from the stream's present state rather than from the frame, so another `page` call in
    // between could describe a different page.
    shown.page_active = current_page_.has_value();
    shown.condensed = current_page_ && current_page_->page.condensed;
    return shown;
}

std::optional<CondenseRequest> OverlayStream::condense_request(const CaptionCondenseConfig& condense,
                                                               std::string_view language, double now) {
    if (!condense.enabled) return std::nullopt;
    const double cooldown = clamp_f(condense.cooldown_seconds, 0.5, 120.0);
    if (last_condense_at_ && now < *last_condense_at_ + cooldown) return std::nullopt;

    const double trigger = clamp_f(condense.trigger_lag_seconds, 2.0, 120.0);
    const double backlog_seconds = static_cast<double>(std::max<std::int64_t>(backlog_ms(now), 0)) / 1000.0;
    if (backlog_seconds < trigger) return std::nullopt;

    const std::string backlog = backlog_text();
    const auto words = collect_words(backlog);
    const std::size_t n = words.size();
    const std::size_t min_in = clamp_u(condense.min_input_words, 8, 500);
    if (n < min_in) return std::nullopt;
    // The lower bound is `min_in`, so the cap cannot push the request below the minimum just
    // checked; `m` is therefore at least 8.
    const std::size_t m = std::min<std::size_t>(n, clamp_u(condense.max_input_words, min_in, 1000));

    const double ratio_cap = clamp_f(condense.max_ratio, 0.2, 0.95);
    const double target_lag = clamp_f(condense.target_lag_seconds, 1.0, trigger);
    // The share of words to keep if the lag is to shrink to the target. With 20 s of backlog, a
    // target of 10 s and 60 words, the ratio is 0.5 and the goal 30 words. The backlog has reached
    // the trigger of at least 2 s, so the divisor is not zero.
    const double ratio = clamp_f(target_lag / backlog_seconds, 0.15, ratio_cap);
    const auto scaled = static_cast<std::uint64_t>(std::floor(static_cast<double>(m) * ratio));
    // At least 6 words but two fewer than were sent; with `m` at 8 both limits meet at 6.
    const std::uint64_t target_words =
        std::min<std::uint64_t>(std::max<std::uint64_t>(scaled, 6), std::max<std::uint64_t>(m - 2, 1));
    if (target_words >= m) return std::nullopt;

    last_condense_at_ = now;
    return CondenseRequest{join_words(words, 0, m), std::string(language), target_words, backlog_seconds};
}

bool OverlayStream::apply_condensed(std::string_view request_text, std::string_view condensed_text, double now) {
    const auto request_words = collect_words(request_text);
    const std::size_t i = request_words.size();
    const std::string condensed = normalize_whitespace(condensed_text);
    if (i == 0 || condensed.empty() || word_count(condensed) >= i) return false;

    const std::string backlog = backlog_text();
    const auto words = collect_words(backlog);
    // Must precede the comparison, which takes its length from the request and would read past a
    // shorter backlog.
    if (words.size() < i) return false;
    // Pages shown or cut differently since the request no longer match.
    if (!std::equal(request_words.begin(), request_words.end(), words.begin())) return false;

    const std::string rest = join_words(words, i, words.size());
    // The queued pages' uncondensed words move back into the pending text behind the condensed
    // ones, so clearing the queue loses nothing. The shown page stays up, and the condensed mark
    // then covers the whole mixture.
    pending_text_ = append_caption_text(condensed, rest);
    pages_.clear();
    pending_condensed_ = true;
    if (!is_blank(pending_text_)) {
        const double grace = static_cast<double>(clamp_u(settings_.final_page_grace_ms, 500, 3000)) / 1000.0;
        // Backdated by the base grace so that the text does not wait it out again: with 1000 ms at
        // time 50 it counts as pending since 49. A short fragment may still wait for the rest of
        // its longer grace.
        pending_since_ = now - grace;
    } else {
        pending_since_.reset();
    }
    page_out(now);
    return true;
}

}  // namespace halyard

#pragma once
// The caption picture of the running session (`CaptionState`) and the snapshot that every
// caption consumer receives (`CaptionSnapshot`), with the text helpers both share with the
// overlay stream.
//
// Texts are UTF-8; trimming and word splitting follow Unicode white space and line widths
// count Unicode scalar values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_util.hpp"
#include "base/text.hpp"
#include "captions/segment_list.hpp"
#include "config/config.hpp"

namespace halyard {

struct SegmentTimestamp {
    std::optional<std::int64_t> start_time;
    std::optional<std::int64_t> end_time;

    bool operator==(const SegmentTimestamp&) const = default;
};

// The captions of one target language inside a snapshot.
struct CaptionLine {
    std::string language;
    std::string final_text;
    std::string tentative_text;
    std::string display_text;
    SegmentList final_segments;
    std::vector<SegmentTimestamp> segment_timestamps;
    // `final_text` as the caption state wrote it (see CaptionState).
    JsonTextCache final_text_json;

    bool operator==(const CaptionLine&) const = default;
};

// Ordered by the byte order of the language codes.
using CaptionTranslations = std::map<std::string, CaptionLine, std::less<>>;

// The members of a snapshot that an overlay frame fills in (see OverlayStream).
struct PagedMembers {
    std::string_view display_text;
    std::uint64_t caption_backlog_pages = 0;
    std::optional<std::int64_t> caption_backlog_ms;
    double last_update_time = 0.0;
    std::uint64_t clear_after_silence_ms = 0;
};

// The text that every overlay frame made from one snapshot, with one language as primary,
// shares: the frame's JSON text without the values of its paged members, and the places
// where those go. A frame is this text with its own values written in (`frame_pieces`), so
// a snapshot is written once for all the frames of a language.
struct OverlayFrameText {
    // The paged members in the order in which they stand in a frame.
    enum Member : std::size_t { display_text, last_update_time, caption_backlog_pages, caption_backlog_ms,
                                clear_after_silence_ms, member_count };
    std::string text;
    std::array<std::size_t, member_count> slots{};  // where each member's value goes, ascending
};

// The values of one frame's paged members as a frame holds them, back to back in the order
// of `OverlayFrameText::Member`.
struct PagedMembersText {
    explicit PagedMembersText(const PagedMembers& paged);

    std::string text;
    std::array<std::size_t, OverlayFrameText::member_count> ends{};
};

// A frame's text in order: the shared text up to the first slot, the first value, the
// shared text up to the next slot, and so on; the pieces point into both arguments.
using FramePieces = std::array<std::string_view, 2 * OverlayFrameText::member_count + 1>;
FramePieces frame_pieces(const OverlayFrameText& shared, const PagedMembersText& own);

// The serialisable picture of the caption state. A plain value: it owns everything it
// holds. Overlay frames are snapshots with the paged display text and backlog filled in.
// Several names end in "_pl"/"_en" for the consumers' sake only: they hold the source and
// the primary target text whatever the languages are.
struct CaptionSnapshot {
    std::string final_source_pl;
    std::string tentative_source_pl;
    std::string final_target_en;
    std::string tentative_target_en;
    std::string display_text;
    SegmentList final_target_segments;
    CaptionTranslations translations;
    std::vector<std::string> target_languages;
    std::string mode;
    std::string public_status;
    std::string operator_status;
    float mic_level = 0.0f;
    std::optional<std::int64_t> latency_ms;
    double last_update_time = 0.0;
    std::vector<SegmentTimestamp> segment_timestamps;
    std::uint64_t caption_backlog_pages = 0;
    std::optional<std::int64_t> caption_backlog_ms;
    std::uint64_t clear_after_silence_ms = 0;
    std::vector<std::string> errors;
    std::string source_language;
    std::string target_language;
    // `final_source_pl` and `final_target_en` as the caption state wrote them; the writer
    // uses them only while they match those members.
    JsonTextCache final_source_json;
    JsonTextCache final_target_json;

    bool operator==(const CaptionSnapshot&) const = default;

    // The same picture with another language as primary, matched after trimming and
    // ignoring ASCII case; unchanged when the language is blank, already primary or has
    // no line.
    CaptionSnapshot for_language(std::string_view language) const;

    // The JSON text every consumer receives: 21 members in field order (the snapshot of a
    // long session is large and is written once per published change).
    std::string to_json_text() const;
    void write_json(std::string& out) const;
    // The JSON text of an overlay frame made from this snapshot, written without copying
    // it: `primary` (one of its own translation lines, or none) stands for the primary
    // language as in `for_language`, and the paged members replace this snapshot's.
    void write_json(std::string& out, const CaptionLine* primary, const PagedMembers& paged) const;
    // The text those frames share, whatever their paged members.
    OverlayFrameText overlay_frame_text(const CaptionLine* primary) const;
};

// Text helpers shared with the overlay stream.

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
// Start and end times of the last `count` segments, oldest first.
std::vector<SegmentTimestamp> collect_recent_segments(const std::vector<CaptionSegment>& segments,
                                                      std::size_t count = 10);
std::vector<SegmentTimestamp> collect_recent_segments(const SegmentList& segments, std::size_t count = 10);

// List helpers of the caption state.
void push_unique_language(std::vector<std::string>& languages, std::string_view code);
std::vector<std::string> unique_languages(const std::vector<std::string>& codes);
bool contains_segment(const std::vector<CaptionSegment>& segments, const CaptionSegment& segment);
void push_segment(std::vector<CaptionSegment>& segments, CaptionSegment segment);
void push_text_segment(std::vector<CaptionSegment>& segments, std::string_view text, std::string_view language);
std::vector<CaptionSegment> single_segment(std::string_view text, std::string_view language);
std::vector<CaptionSegment> collect_transcript_segments(const Json& items, std::string_view language);

using SegmentMap = std::map<std::string, std::vector<CaptionSegment>, std::less<>>;
using FinalSegmentMap = std::map<std::string, SegmentList, std::less<>>;

// The joined text of a list of final segments, kept as the segments arrive (final segments
// never change until a clear, so nothing written here is written again): the text, its
// JSON string form and, when wrapped at a display width, where its lines start.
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

// Whether a recognised text pair concludes both sides or may still change.
enum class Finality { tentative, final };

// The caption state of the running session. Not thread-safe: its owner serialises every
// call. Every operation that changes what a consumer sees returns the fresh snapshot.
// Operations that move `last_update_time` take the current wall-clock time as their last
// argument (UNIX seconds), read from the system clock when left out.
class CaptionState {
public:
    static constexpr std::size_t max_errors = 20;
    // Target languages that realtime messages may add to those set by the constructor or
    // set_languages (a service spelling a configured one its own way, say); a target
    // update for a further language is ignored.
    static constexpr std::size_t max_gained_languages = 5;

    CaptionState(CaptionsConfig settings, std::string source_language,
                 const std::vector<std::string>& target_languages, double now = unix_now_seconds());

    CaptionSnapshot set_status(std::string operator_status, std::optional<std::string> public_status = std::nullopt,
                               double now = unix_now_seconds());
    // A recognised/translated text pair: a final pair concludes both sides, a tentative
    // pair replaces the current tentative text.
    CaptionSnapshot apply_text(std::string_view source_text, std::string_view target_text, Finality finality,
                               std::string_view source_language, std::string_view target_language,
                               double now = unix_now_seconds());
    // One JSON message of the realtime speech-translation service. A target update for a
    // language the captions do not have yet is applied only while fewer than
    // `max_gained_languages` languages (list entries or spellings) have been gained
    // beyond the set ones; otherwise it is ignored whole.
    CaptionSnapshot apply_voice_message(const Json& message, double now = unix_now_seconds());
    // True once after the first target update ignored since the last clear or
    // set_languages: the caller warns once a session.
    bool take_refused_language_notice();
    // Keeps the newest 20 messages; sets the operator status "error".
    CaptionSnapshot push_error(std::string message, double now = unix_now_seconds());
    // Clamped into 0..1 (NaN kept); does not move the update time.
    CaptionSnapshot set_mic_level(float level);
    CaptionSnapshot set_languages(std::string source_language, const std::vector<std::string>& target_languages,
                                  double now = unix_now_seconds());
    // Drops every segment; statuses, errors, languages, level and settings stay.
    CaptionSnapshot clear(double now = unix_now_seconds());
    void set_settings(CaptionsConfig settings);

    CaptionSnapshot snapshot() const;
    CaptionLine caption_line(std::string_view language) const;

    void set_mode(std::string mode) { mode_ = std::move(mode); }

    const CaptionsConfig& settings() const { return settings_; }
    const std::string& source_language() const { return source_language_; }
    const std::string& target_language() const { return target_language_; }
    const std::vector<std::string>& target_languages() const { return target_languages_; }
    const SegmentList& source_final_segments() const { return source_final_; }
    const std::vector<CaptionSegment>& source_tentative_segments() const { return source_tentative_; }
    const FinalSegmentMap& target_final_segments() const { return target_final_; }
    const SegmentMap& target_tentative_segments() const { return target_tentative_; }
    const std::string& mode() const { return mode_; }
    const std::string& public_status() const { return public_status_; }
    const std::string& operator_status() const { return operator_status_; }
    const std::vector<std::string>& errors() const { return errors_; }
    double last_update_time() const { return last_update_time_; }
    float mic_level() const { return mic_level_; }

private:
    void append_error(std::string message);
    void apply_source_update(const Json& update);
    void apply_target_update(const Json& update);
    // Whether a target update for `language` may be applied (see apply_voice_message).
    bool takes_target_language(std::string_view language) const;
    void push_final_source(CaptionSegment segment);
    // Files the segment under the language, which gets a list even when the segment is
    // blank or a repeat and is dropped.
    void push_final_target(const std::string& language, CaptionSegment segment);

    CaptionsConfig settings_;
    std::string source_language_;
    std::string target_language_;
    std::vector<std::string> target_languages_;
    // The first entries of `target_languages_` that were set, not gained.
    std::size_t set_language_count_ = 0;
    bool language_refused_ = false;       // since the last clear or set_languages
    bool refused_notice_pending_ = false;
    SegmentList source_final_;
    SegmentIndex source_final_index_;
    FinalText source_final_text_;
    std::vector<CaptionSegment> source_tentative_;
    FinalSegmentMap target_final_;
    // Beside every list in `target_final_`, under the same keys.
    std::map<std::string, SegmentIndex, std::less<>> target_final_index_;
    // The joined final text of every list in `target_final_`, under the same keys.
    std::map<std::string, FinalText, std::less<>> target_final_text_;
    SegmentMap target_tentative_;
    std::string mode_ = "idle";
    std::string public_status_ = "idle";
    std::string operator_status_ = "idle";
    std::vector<std::string> errors_;
    double last_update_time_ = 0.0;
    float mic_level_ = 0.0f;
};

}  // namespace halyard

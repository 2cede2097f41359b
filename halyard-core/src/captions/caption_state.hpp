#pragma once
// The caption picture of the running session: the final and tentative segments of the
// source and of every target language, the statuses, errors, languages and settings that a
// snapshot shows, and the reading of the realtime speech-translation service's messages
// into them. Not thread-safe: its owner serialises every call; the snapshots it returns
// are plain values.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_util.hpp"
#include "base/text.hpp"
#include "captions/caption_snapshot.hpp"
#include "captions/final_text.hpp"
#include "captions/segment_list.hpp"
#include "config/config.hpp"

namespace halyard {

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

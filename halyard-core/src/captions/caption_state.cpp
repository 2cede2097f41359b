/*
 * Collects recognised text pairs and realtime service messages into per-language caption segments
 * and renders them as snapshots. JSON items become segments through from_json. Concluded ones then
 * go through the push_final functions, which drop blanks and exact repeats and keep a segment
 * list, its index and its joined text in step. Tentative segments are replaced as a whole on each
 * update. Reading goes the other way: caption_line wraps the tail of the joined text plus any
 * tentative text, and snapshot builds one such line per known language code. Languages named by
 * service messages must first pass takes_target_language, which bounds what those messages can
 * add.
 */
#include "captions/caption_state.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "captions/caption_text.hpp"

namespace halyard {

namespace {

// Accepts JSON integers only. A fraction, a float such as 1e3, a string or null gives no value, so
// an item with an odd time still keeps its text. Non-negative numbers are parsed as unsigned,
// hence the two integer cases.
std::optional<std::int64_t> json_i64(const Json& v) {
    switch (v.type()) {
        case Json::value_t::number_integer:
            return v.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const auto u = v.get<std::uint64_t>();
            // 9223372036854775807 is the last value that fits; 9223372036854775808 still parses as
            // unsigned but would turn negative in the cast below.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

// ---- Transcript items and the lists of the state ----

CaptionSegment CaptionSegment::from_json(const Json& item, std::string_view default_language) {
    // Each member is taken only when it has the expected type; otherwise its default stays. An
    // item that is not an object ends up with empty text, which the callers in this code discard
    // as blank.
    CaptionSegment seg;
    seg.language = std::string(default_language);
    if (!item.is_object()) return seg;
    if (auto it = item.find("text"); it != item.end() && it->is_string()) seg.text = it->get<std::string>();
    if (auto it = item.find("language"); it != item.end() && it->is_string()) seg.language = it->get<std::string>();
    if (auto it = item.find("start_time"); it != item.end()) seg.start_time = json_i64(*it);
    if (auto it = item.find("end_time"); it != item.end()) seg.end_time = json_i64(*it);
    return seg;
}

// The first spelling wins and is stored trimmed: with "de" in the list, " DE " adds nothing, while
// "de-AT" is a new entry. Only ASCII letters are compared without case.
void push_unique_language(std::vector<std::string>& languages, std::string_view code) {
    const std::string_view trimmed = trim(code);
    if (trimmed.empty()) return;
    for (const auto& l : languages)
        if (ascii_iequals(l, trimmed)) return;
    languages.emplace_back(trimmed);
}

// Input order is kept, which matters because the first entry becomes the primary target language.
std::vector<std::string> unique_languages(const std::vector<std::string>& codes) {
    std::vector<std::string> out;
    for (const auto& c : codes) push_unique_language(out, c);
    return out;
}

// A linear search with full equality, so the same text with another time or language is a
// different segment. The growing final lists of CaptionState are searched through a SegmentIndex
// instead.
bool contains_segment(const std::vector<CaptionSegment>& segments, const CaptionSegment& segment) {
    return std::find(segments.begin(), segments.end(), segment) != segments.end();
}

void push_segment(std::vector<CaptionSegment>& segments, CaptionSegment segment) {
    if (is_blank(segment.text) || contains_segment(segments, segment)) return;
    segments.push_back(std::move(segment));
}

void push_text_segment(std::vector<CaptionSegment>& segments, std::string_view text, std::string_view language) {
    push_segment(segments, CaptionSegment{std::string(text), std::string(language), std::nullopt, std::nullopt});
}

// Blank text gives an empty list, not a list with a blank segment, so callers can rely on empty().
// Other text is stored untrimmed.
std::vector<CaptionSegment> single_segment(std::string_view text, std::string_view language) {
    if (is_blank(text)) return {};
    return {CaptionSegment{std::string(text), std::string(language), std::nullopt, std::nullopt}};
}

// Unlike push_segment, this drops blank items only; repeats within one array stay.
std::vector<CaptionSegment> collect_transcript_segments(const Json& items, std::string_view language) {
    std::vector<CaptionSegment> out;
    if (!items.is_array()) return out;
    for (const auto& item : items) {
        CaptionSegment seg = CaptionSegment::from_json(item, language);
        if (!is_blank(seg.text)) out.push_back(std::move(seg));
    }
    return out;
}

// ---- Caption state ----

CaptionState::CaptionState(CaptionsConfig settings, std::string source_language,
                           const std::vector<std::string>& target_languages, double now)
    : settings_(std::move(settings)),
      source_language_(std::move(source_language)),
      target_languages_(unique_languages(target_languages)),
      set_language_count_(target_languages_.size()),
      last_update_time_(now) {
    // The fallback becomes the primary language without joining the list, which stays empty.
    // Members are initialised in declaration order, so the list is already built when its size is
    // read for `set_language_count_`.
    target_language_ = target_languages_.empty() ? std::string("en-GB") : target_languages_.front();
}

CaptionSnapshot CaptionState::set_status(std::string operator_status, std::optional<std::string> public_status,
                                         double now) {
    operator_status_ = std::move(operator_status);
    // No value means "leave as it is"; an empty string would be stored.
    if (public_status) public_status_ = std::move(*public_status);
    last_update_time_ = now;
    return snapshot();
}

CaptionSnapshot CaptionState::apply_text(std::string_view source_text, std::string_view target_text,
                                         Finality finality, std::string_view source_language,
                                         std::string_view target_language, double now) {
    if (finality == Finality::final) {
        source_tentative_.clear();
        push_final_source(CaptionSegment{std::string(source_text), std::string(source_language), std::nullopt,
                                         std::nullopt});
        // Only this language's tentative text is concluded; the other languages keep theirs until
        // their own final pair arrives.
        if (auto it = target_tentative_.find(target_language); it != target_tentative_.end())
            target_tentative_.erase(it);
        push_final_target(std::string(target_language), CaptionSegment{std::string(target_text),
                                                                       std::string(target_language), std::nullopt,
                                                                       std::nullopt});
    } else {
        source_tentative_ = single_segment(source_text, source_language);
        // A blank target leaves an empty list under the key, so the language still gets a line in
        // the snapshot. apply_target_update removes the key in that case.
        target_tentative_.insert_or_assign(std::string(target_language), single_segment(target_text, target_language));
    }
    // The list gets the trimmed code while the maps keep the key as given: " it " yields the entry
    // "it" and the key " it ", two separate lines. An entry added here also takes up one of the
    // places counted by takes_target_language.
    push_unique_language(target_languages_, target_language);
    last_update_time_ = now;
    return snapshot();
}

void CaptionState::apply_source_update(const Json& u) {
    std::string language = source_language_;
    const bool is_object = u.is_object();
    if (is_object) {
        if (auto it = u.find("language"); it != u.end() && it->is_string()) language = it->get<std::string>();
        if (auto it = u.find("concluded"); it != u.end() && it->is_array())
            for (const auto& item : *it) push_final_source(CaptionSegment::from_json(item, language));
    }
    // Runs for every update, even a null one or one without "tentative", so old tentative text
    // does not outlive the next source update.
    source_tentative_.clear();
    if (is_object)
        if (auto it = u.find("tentative"); it != u.end() && it->is_array())
            source_tentative_ = collect_transcript_segments(*it, language);
}

// Known languages pass whatever the count. The subtraction below cannot wrap: the list is only
// replaced together with `set_language_count_` and otherwise only grows.
bool CaptionState::takes_target_language(std::string_view language) const {
    // Compares exactly, unlike push_unique_language, because each spelling is a map key of its
    // own: "DE" beside a listed "de" is one more caption line and has to count.
    auto listed = [&](std::string_view code) {
        return std::find(target_languages_.begin(), target_languages_.end(), code) != target_languages_.end();
    };
    if (listed(language) || target_final_.contains(language) || target_tentative_.contains(language)) return true;
    // Gained so far: list entries beyond the set ones, and keys (each a caption line) that
    // no list entry spells exactly.
    std::size_t gained = target_languages_.size() - set_language_count_;
    // With "en-US" and "de" set, a key "DE" makes one gained language; the new entries "x0" to
    // "x3" make five, and "x4" is then refused.
    for (const auto& [code, _] : target_final_)
        if (!listed(code)) ++gained;
    // A key present in both maps was already counted by the loop above.
    for (const auto& [code, _] : target_tentative_)
        if (!listed(code) && !target_final_.contains(code)) ++gained;
    return gained < max_gained_languages;
}

void CaptionState::apply_target_update(const Json& u) {
    std::string language = target_language_;
    const bool is_object = u.is_object();
    if (is_object)
        if (auto it = u.find("language"); it != u.end() && it->is_string()) language = it->get<std::string>();
    // Checked before anything is stored, so a refused update leaves no segments, key or list entry
    // behind.
    if (!takes_target_language(language)) {
        // Only the first refusal arms the notice. `language_refused_` stays set after the notice
        // is taken, which keeps later refusals quiet until clear or set_languages resets it.
        if (!language_refused_) refused_notice_pending_ = true;
        language_refused_ = true;
        return;
    }
    if (is_object) {
        if (auto it = u.find("concluded"); it != u.end() && it->is_array()) {
            for (const auto& item : *it) push_final_target(language, CaptionSegment::from_json(item, language));
        }
    }
    std::vector<CaptionSegment> tentative;
    if (is_object)
        if (auto it = u.find("tentative"); it != u.end() && it->is_array())
            tentative = collect_transcript_segments(*it, language);
    // An empty result removes the key, so a spelling that lived only in this map stops showing and
    // frees its place in the gained count.
    if (!tentative.empty()) target_tentative_.insert_or_assign(language, std::move(tentative));
    else if (auto it = target_tentative_.find(language); it != target_tentative_.end()) target_tentative_.erase(it);
    push_unique_language(target_languages_, language);
}

void CaptionState::push_final_source(CaptionSegment segment) {
    if (is_blank(segment.text) || source_final_index_.contains(source_final_, segment)) return;
    // The text is appended before the move below empties the segment, and the index is updated
    // last because it is handed the list with the new segment already in it.
    source_final_text_.append(segment.text);
    source_final_.push_back(std::move(segment));
    source_final_index_.add(source_final_);
}

void CaptionState::push_final_target(const std::string& language, CaptionSegment segment) {
    // All three entries are created before the blank check, so the maps hold the same keys even
    // when the segment is dropped.
    auto& list = target_final_.try_emplace(language).first->second;
    auto& text = target_final_text_.try_emplace(language, settings_.max_chars_per_line).first->second;
    auto& index = target_final_index_.try_emplace(language).first->second;
    if (is_blank(segment.text) || index.contains(list, segment)) return;
    text.append(segment.text);
    list.push_back(std::move(segment));
    index.add(list);
}

bool CaptionState::take_refused_language_notice() { return std::exchange(refused_notice_pending_, false); }

// One message may carry several members. They are read in a fixed order, so an error overrides the
// "stream ended" status. A message that is not an object only moves the update time.
CaptionSnapshot CaptionState::apply_voice_message(const Json& message, double now) {
    if (message.is_object()) {
        if (auto it = message.find("source_transcript_update"); it != message.end()) apply_source_update(*it);
        if (auto it = message.find("target_transcript_update"); it != message.end()) apply_target_update(*it);
        // Presence alone counts; the value may be null.
        if (message.contains("end_of_stream")) operator_status_ = "stream ended";
        if (auto it = message.find("error"); it != message.end()) {
            const Json& e = *it;
            std::optional<std::string_view> text;  // a view: only its cut form is kept
            if (e.is_object()) {
                auto m = e.find("error_message");
                // "reason_code" is consulted only when "error_message" is absent. If
                // "error_message" is there but not a string, the whole error is dumped instead.
                if (m == e.end()) m = e.find("reason_code");
                if (m != e.end() && m->is_string()) text = m->get_ref<const std::string&>();
            }
            // Sorting the keys makes the dumped text independent of the order in which they were
            // sent. Both forms are cut, so a huge error cannot fill the list.
            append_error(text ? cut_outside_text(*text) : cut_outside_text(dump_json(sorted_keys(e))));
            operator_status_ = "deepl error";
        }
    }
    last_update_time_ = now;
    return snapshot();
}

// Leaves the operator status to the callers, which set different ones.
void CaptionState::append_error(std::string message) {
    errors_.push_back(std::move(message));
    // Drops from the front: at 21 entries the range up to end - 20 holds just the oldest.
    if (errors_.size() > max_errors) errors_.erase(errors_.begin(), errors_.end() - max_errors);
}

CaptionSnapshot CaptionState::push_error(std::string message, double now) {
    append_error(std::move(message));
    operator_status_ = "error";
    last_update_time_ = now;
    return snapshot();
}

CaptionSnapshot CaptionState::set_mic_level(float level) {
    // NaN fails both comparisons and is kept as it is.
    if (level < 0.0f) level = 0.0f;
    else if (level > 1.0f) level = 1.0f;
    mic_level_ = level;
    return snapshot();
}

// Segments are kept, so a language dropped from the list still shows while the maps hold its key.
// An empty list leaves the earlier primary language in place.
CaptionSnapshot CaptionState::set_languages(std::string source_language,
                                            const std::vector<std::string>& target_languages, double now) {
    source_language_ = std::move(source_language);
    target_languages_ = unique_languages(target_languages);
    set_language_count_ = target_languages_.size();
    language_refused_ = false;
    if (!target_languages_.empty()) target_language_ = target_languages_.front();
    last_update_time_ = now;
    return snapshot();
}

CaptionSnapshot CaptionState::clear(double now) {
    source_final_.clear();
    // The index and the joined text describe the list and have to be emptied with it, here and for
    // the targets below.
    source_final_index_.clear();
    source_final_text_ = FinalText();
    source_tentative_.clear();
    target_final_.clear();
    target_final_index_.clear();
    target_final_text_.clear();
    target_tentative_.clear();
    // Gained list entries survive a clear and still count; spellings that were only map keys are
    // gone.
    language_refused_ = false;
    last_update_time_ = now;
    return snapshot();
}

void CaptionState::set_settings(CaptionsConfig settings) {
    settings_ = std::move(settings);
    // Existing texts were created with the earlier width; without this, tail_start would measure
    // lines by another width than caption_line wraps them with.
    for (auto& [_, text] : target_final_text_) text.set_width(settings_.max_chars_per_line);
}

CaptionLine CaptionState::caption_line(std::string_view language) const {
    static const SegmentList no_finals;
    static const std::vector<CaptionSegment> no_tentatives;
    auto fin = target_final_.find(language);
    auto fin_text = target_final_text_.find(language);
    auto ten = target_tentative_.find(language);
    const SegmentList& finals = fin != target_final_.end() ? fin->second : no_finals;
    const FinalText* final_text = fin_text != target_final_text_.end() ? &fin_text->second : nullptr;
    const auto& tentatives = ten != target_tentative_.end() ? ten->second : no_tentatives;

    CaptionLine line;
    line.language = std::string(language);
    const std::string_view final_view = final_text ? final_text->text() : std::string_view();
    line.final_text = std::string(final_view);
    line.tentative_text = join_segment_texts(tentatives);
    const std::size_t lines = settings_.max_lines;
    const std::size_t width = settings_.max_chars_per_line;
    // Only the last `lines` lines show: wrap from where the first of them starts.
    const std::string_view tail = final_view.substr(final_text ? final_text->tail_start(lines) : 0);
    // Tentative text is joined before wrapping, so it can continue the last final line and push
    // older lines out of view. With display_tentative off it is still reported in tentative_text.
    if (settings_.display_tentative && !line.tentative_text.empty())
        line.display_text = wrap_tail_lines(trim(join_with_spacing(tail, line.tentative_text)), lines, width);
    else
        line.display_text = wrap_tail_lines(tail, lines, width);
    line.final_segments = finals;
    line.segment_timestamps = collect_recent_segments(finals, 10);
    if (final_text) line.final_text_json = final_text->json();
    return line;
}

CaptionSnapshot CaptionState::snapshot() const {
    CaptionSnapshot s;
    s.final_source_pl = std::string(source_final_text_.text());
    s.final_source_json = source_final_text_.json();
    s.tentative_source_pl = join_segment_texts(source_tentative_);

    // Views into the members, valid because nothing changes them during this call.
    std::vector<std::string_view> codes;
    codes.reserve(target_languages_.size() + target_final_.size() + target_tentative_.size());
    for (const auto& l : target_languages_)
        if (!is_blank(l)) codes.push_back(l);
    for (const auto& [code, _] : target_final_)
        if (!is_blank(code)) codes.push_back(code);
    for (const auto& [code, _] : target_tentative_)
        if (!is_blank(code)) codes.push_back(code);
    // Sorting brings equal codes together for unique and gives the ascending order that the end
    // hint below expects.
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    // Guarantees at least one translation, so begin() below can be dereferenced.
    if (codes.empty()) codes.push_back(target_language_);
    for (const auto code : codes) s.translations.emplace_hint(s.translations.end(), code, caption_line(code));

    auto primary = s.translations.find(target_language_);
    // The primary language may have no line: with no languages set and one pair in "de", the codes
    // hold only "de" while the primary is "en-GB". The first line then stands in.
    if (primary == s.translations.end()) primary = s.translations.begin();
    s.take_primary_line(primary->second);

    s.target_languages = target_languages_;
    s.mode = mode_;
    s.public_status = public_status_;
    s.operator_status = operator_status_;
    s.mic_level = mic_level_;
    // The state holds no latency or backlog figures, so these fields are given empty or zero
    // values.
    s.latency_ms = std::nullopt;
    s.last_update_time = last_update_time_;
    s.caption_backlog_pages = 0;
    s.caption_backlog_ms = std::nullopt;
    s.clear_after_silence_ms = settings_.clear_after_silence_ms;
    s.errors = errors_;
    s.source_language = source_language_;
    s.target_language = target_language_;
    return s;
}

}  // namespace halyard

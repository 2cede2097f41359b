/*
 * Keeps a caption session's records in memory and turns them into one JSON file when the session
 * ends. A start resolves the log folder, creates it and picks a free name, but makes no file yet.
 * While the session is open, snapshots, shown captions and condensations are appended to it.
 * Ending takes the session out of the log, stamps the stop time, serialises the records and
 * creates the file exclusively, moving on to numbered names if the chosen one is taken. Only a
 * file flushed to disk along with its folder yields a path, which then becomes the last path in
 * the status.
 */
#include "captions/translation_log.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/detail/disk_call_hook.hpp"
#include "base/file_util.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "base/user_profile.hpp"

namespace halyard {

namespace fs = std::filesystem;

namespace {

Json time_json(double t) { return Json(t); }

Json target_texts_json(const std::vector<std::pair<std::string, TargetTexts>>& targets) {
    Json out = Json::object();
    for (const auto& [code, t] : targets) {
        Json o = Json::object();
        o["final_text"] = t.final_text;
        o["tentative_text"] = t.tentative_text;
        o["display_text"] = t.display_text;
        out[code] = std::move(o);
    }
    return out;
}

// Sorting by code makes the result independent of the order in which the snapshot yields its
// translations, so equal texts give equal keys in record_snapshot.
std::vector<std::pair<std::string, TargetTexts>> targets_of(const CaptionSnapshot& s) {
    std::vector<std::pair<std::string, TargetTexts>> out;
    for (const auto& [code, line] : s.translations)
        out.emplace_back(code, TargetTexts{line.final_text, line.tentative_text, line.display_text});
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// Never negative: a clock before 1970 reads as 0, which keeps the cast to an unsigned number in
// open_translation_log_session defined.
double clock_seconds() {
    const double now = unix_now_seconds();
    return now > 0.0 ? now : 0.0;
}

// Trims hyphens off both ends of the filtered mode. "-demo-" has its first other character at 1
// and its last at 4, so four characters, "demo", remain. A mode that leaves nothing but hyphens,
// such as "---", becomes "session", so the file name always has a slug.
std::string mode_slug(const std::string& mode) {
    std::string slug = slug_filter(mode);
    const auto first = slug.find_first_not_of('-');
    if (first == std::string::npos) return "session";
    const auto last = slug.find_last_not_of('-');
    return slug.substr(first, last - first + 1);
}

// Index 0 is the plain name; second 1700000000, slug "demo" and index 2 give
// "lumora-1700000000-demo-2.json".
fs::path candidate_name(const fs::path& folder, std::uint64_t seconds, const std::string& slug, unsigned i) {
    const std::string suffix = i == 0 ? std::string() : fmt::format("-{}", i);
    return folder / fmt::format("lumora-{}-{}{}.json", seconds, slug, suffix);
}

// Looks at the entry itself, not at what a link points to, so a dangling link counts as taken. Any
// lookup error reads as a free name; the exclusive create in write_new_file has the last word.
bool entry_exists(const fs::path& p) {
    std::error_code ec;
    (void)fs::symlink_status(p, ec);
    return !ec;
}

}  // namespace

namespace {

// The default folder as text: "Documents/Lumora Logs" joined onto the user's profile folder,
// or onto the working folder only when the environment names none, so logs never land in a
// checkout by default. Joined as text, as the path's own joining would join it: the status
// record asks for it on every request.
std::string default_logs_directory_text() {
    std::string base = user_profile_folder().value_or(std::string());
    if (base.empty()) {
        std::error_code ec;
        base = fs::current_path(ec).native();
        // Without a readable working folder the base is ".", so base.back() below is never called
        // on an empty string.
        if (ec || base.empty()) base.assign(1, '.');
    }
    // A profile folder that already ends in a separator must not get a second one: "/users/u/" and
    // "/users/u" give the same text.
    if (base.back() != '/') base += '/';
    base += "Documents/Lumora Logs";
    return base;
}

}  // namespace

fs::path default_logs_directory() { return fs::path(default_logs_directory_text()); }

// The blank case is answered here without building a path. It has to keep agreeing with the blank
// case of effective_logs_directory, or the status would show another folder than the one written
// to.
std::string effective_logs_directory_text(const std::string& configured) {
    if (is_blank(configured)) return to_valid_utf8(default_logs_directory_text());
    return path_to_utf8_lossy(effective_logs_directory(configured));
}

// Trims the setting, then expands only "~" and a leading "~/". Other forms, such as "~bob/x" or
// "rel/dir", are taken literally, and so are the tilde forms when HOME is unset.
fs::path effective_logs_directory(const std::string& configured) {
    const std::string trimmed(trim(configured));
    if (trimmed.empty()) return default_logs_directory();
    const char* home = std::getenv("HOME");
    if (trimmed == "~") return home ? fs::path(home) : fs::path("~");
    // Both characters are cut off because joining "/captions" onto the home path would discard the
    // home path. With HOME at /home/h, "~/captions" gives /home/h/captions.
    if (trimmed.starts_with("~/")) return home ? fs::path(home) / trimmed.substr(2) : fs::path(trimmed);
    return fs::path(trimmed);
}

// Appends to `out` without clearing it. The commas and keys sit in the literals, so a new field
// needs its own leading comma, and free text must go through write_json_string to be escaped.
void TranslationLogStatus::write_json(std::string& out) const {
    const auto text_or_null = [&out](const std::optional<std::string>& v) {
        if (v) write_json_string(out, *v);
        else out += "null";
    };
    out += enabled ? "{\"enabled\":true" : "{\"enabled\":false";
    out += ",\"directory\":";
    write_json_string(out, directory);
    out += ",\"effective_directory\":";
    write_json_string(out, effective_directory);
    out += debug_text_events ? ",\"debug_text_events\":true" : ",\"debug_text_events\":false";
    out += active ? ",\"active\":true" : ",\"active\":false";
    out += ",\"current_path\":";
    text_or_null(current_path);
    out += ",\"last_path\":";
    text_or_null(last_path);
    out += '}';
}

// Adds an event only when the key differs from that of the event before it. Only the latest key is
// kept, so texts that go A, B, A give three events. Values outside the key, such as the microphone
// level, cause no event by themselves.
void TranslationLogSession::record_snapshot(const CaptionSnapshot& s) {
    if (!debug_text_events) return;
    const auto targets = targets_of(s);
    std::vector<std::string> parts{s.mode, s.public_status, s.operator_status, s.final_source_pl, s.tentative_source_pl,
                                   join(s.errors, "|")};
    for (const auto& [code, t] : targets) {
        parts.push_back(code);
        parts.push_back(t.final_text);
        parts.push_back(t.tentative_text);
        parts.push_back(t.display_text);
    }
    // The separator keeps field borders in the key: "a" and "bc" would otherwise give the same key
    // as "ab" and "c".
    std::string key = join(parts, "\x1F");
    if (last_text_event_key && *last_text_event_key == key) return;
    last_text_event_key = std::move(key);
    text_events.push_back(TextEvent{clock_seconds(), s.mode, s.public_status, s.operator_status, s.source_language,
                                    s.final_source_pl, s.tentative_source_pl, s.target_language, targets, s.errors});
}

// Builds the whole document from the current records and changes nothing, so write can call it
// again after correcting the log path. The order of the assignments is the order of keys in the
// file, which the tests check.
Json TranslationLogSession::to_json() const {
    Json root = Json::object();
    root["schema_version"] = schema_version;

    Json h = Json::object();
    h["mode"] = header.mode;
    h["started_at_unix"] = time_json(header.started_at_unix);
    // Null until write stamps the stop time.
    h["stopped_at_unix"] = header.stopped_at_unix ? time_json(*header.stopped_at_unix) : Json(nullptr);
    h["source_language"] = header.source_language;
    h["target_languages"] = header.target_languages;
    h["log_path"] = header.log_path;
    // The limits are copied one by one, so a field added to CaptionsConfig reaches the file only
    // if a line is added here.
    const auto& c = header.caption_settings;
    Json cs = Json::object();
    cs["max_lines"] = c.max_lines;
    cs["max_chars_per_line"] = c.max_chars_per_line;
    cs["min_words_per_caption"] = c.min_words_per_caption;
    cs["max_words_per_caption"] = c.max_words_per_caption;
    cs["per_word_display_ms"] = c.per_word_display_ms;
    cs["min_final_display_ms"] = c.min_final_display_ms;
    cs["max_final_display_ms"] = c.max_final_display_ms;
    cs["clear_after_silence_ms"] = c.clear_after_silence_ms;
    h["caption_settings"] = std::move(cs);
    Json cond = Json::object();
    cond["enabled"] = header.condense_settings.enabled;
    cond["trigger_lag_seconds"] = header.condense_settings.trigger_lag_seconds;
    cond["target_lag_seconds"] = header.condense_settings.target_lag_seconds;
    cond["model"] = header.condense_settings.model;
    h["condense_settings"] = std::move(cond);
    h["log_settings"] = Json::object({{"debug_text_events", header.log_settings.debug_text_events}});
    root["session"] = std::move(h);

    Json fr = Json::object();
    fr["source_language"] = final_result.source_language;
    fr["source_text"] = final_result.source_text;
    fr["targets"] = target_texts_json(final_result.targets);
    root["final_result"] = std::move(fr);

    // The key is left out altogether when there are no events, as is the case with debug events
    // off. The two lists further down are written even when empty.
    if (!text_events.empty()) {
        Json events = Json::array();
        for (const auto& e : text_events) {
            Json o = Json::object();
            o["at_unix"] = time_json(e.at_unix);
            o["mode"] = e.mode;
            o["public_status"] = e.public_status;
            o["operator_status"] = e.operator_status;
            o["source_language"] = e.source_language;
            o["source_final"] = e.source_final;
            o["source_tentative"] = e.source_tentative;
            o["target_language"] = e.target_language;
            o["targets"] = target_texts_json(e.targets);
            o["errors"] = e.errors;
            events.push_back(std::move(o));
        }
        root["text_events"] = std::move(events);
    }

    Json shown = Json::array();
    for (const auto& d : displayed_captions) {
        Json o = Json::object();
        o["at_unix"] = time_json(d.at_unix);
        o["language"] = d.language;
        o["text"] = d.text;
        o["llm_condensed"] = d.llm_condensed;
        o["caption_backlog_ms"] = d.caption_backlog_ms ? Json(*d.caption_backlog_ms) : Json(nullptr);
        shown.push_back(std::move(o));
    }
    root["displayed_captions"] = std::move(shown);

    Json condensed = Json::array();
    for (const auto& l : llm_condensations) {
        Json o = Json::object();
        o["at_unix"] = time_json(l.at_unix);
        o["language"] = l.language;
        o["original_text"] = l.original_text;
        o["condensed_text"] = l.condensed_text;
        o["original_words"] = l.original_words;
        o["condensed_words"] = l.condensed_words;
        o["target_words"] = l.target_words;
        o["backlog_seconds"] = l.backlog_seconds;
        condensed.push_back(std::move(o));
    }
    root["llm_condensations"] = std::move(condensed);
    return root;
}

namespace {

enum class NewFile { written, name_taken };

// Creates `path` exclusively, writes `text` and flushes it to the disk. A name taken
// meanwhile is told as such, so that the caller can take another; a file that was not
// written and flushed whole is removed.
Result<NewFile> write_new_file(const fs::path& path, const std::string& text) {
    // The "x" makes the open fail with EEXIST if the name exists, so checking and creating are one
    // step and no other process can slip in between.
    std::FILE* f = std::fopen(path.c_str(), "wx");
    if (f == nullptr) {
        // The C standard does not require fopen to set errno, so a zero is reported as a general
        // I/O error instead of as success.
        const int err = errno != 0 ? errno : EIO;
        if (err == EEXIST) return NewFile::name_taken;
        return fail(os_error_text(err));
    }
    Status done;
    // The stream's buffer has to be handed to the system first, because flush_to_disk works on the
    // descriptor and cannot see bytes still held by the stream.
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0)
        done = fail(os_error_text(errno != 0 ? errno : EIO));
    else
        done = flush_to_disk(fileno(f));
    // The file is closed on failure too. A close error is reported only if nothing failed before
    // it, so the first cause is the one told.
    if (std::fclose(f) != 0 && done) done = fail(os_error_text(errno != 0 ? errno : EIO));
    if (!done) {
        // The exclusive open succeeded, so the name removed here is one that this call created.
        std::remove(path.c_str());
        return fail(std::move(done.error()));
    }
    return NewFile::written;
}

// Names to try, in order, when the chosen file has appeared meanwhile.
std::vector<fs::path> alternative_names(const fs::path& chosen) {
    // Builds on the stem of the chosen name, suffix included: "lumora-1700000000-demo-1.json" is
    // followed by "lumora-1700000000-demo-1-1.json", then "lumora-1700000000-demo-1-2.json", up to
    // 999.
    std::vector<fs::path> names;
    const std::string stem = chosen.stem().string();
    for (unsigned i = 1; i <= 999; ++i) names.push_back(chosen.parent_path() / fmt::format("{}-{}.json", stem, i));
    return names;
}

}  // namespace

Result<fs::path> TranslationLogSession::write(const CaptionSnapshot* final_snapshot) && {
    if (final_snapshot != nullptr) {
        // Goes through the same key check, so a final snapshot equal to the last event adds no
        // second one. The final result is set either way, with debug events off too; without a
        // snapshot it keeps what it held.
        record_snapshot(*final_snapshot);
        final_result = FinalResult{final_snapshot->source_language, final_snapshot->final_source_pl,
                                   targets_of(*final_snapshot)};
    }
    // Stamped before the first serialisation, so the stop time stays the same however many names
    // are tried.
    header.stopped_at_unix = clock_seconds();

    fs::path target = path;
    auto written = write_new_file(target, dump_json_pretty(to_json(), 2));
    if (written && *written == NewFile::name_taken) {
        for (const auto& alt : alternative_names(path)) {
            target = alt;
            // The log path is part of the document, so it is corrected and the text built anew for
            // each name; otherwise the file would name another file as itself.
            header.log_path = path_to_utf8_lossy(alt);
            written = write_new_file(target, dump_json_pretty(to_json(), 2));
            // Only a taken name leads on to the next one. Another error, such as a full disk, ends
            // the search and is reported.
            if (!written || *written != NewFile::name_taken) break;
        }
    }
    // Built after the search, so an error names the last path tried.
    const std::string context = fmt::format("writing translation log {}", path_to_utf8_lossy(target));
    if (!written) return fail(std::move(written.error()).context(context));
    // Reached when the chosen name and all 999 alternatives were taken.
    if (*written == NewFile::name_taken) return fail(Error(os_error_text(EEXIST)).context(context));
    // The new name lasts a power cut only once the folder is on the disk too. The file is
    // whole and stays where it is; the log still does not count as written.
    if (auto folder = flush_folder_to_disk(target.parent_path()); !folder)
        return fail(Error(fmt::format("its folder could not be flushed to disk: {}", folder.error().message()))
                        .context(context));
    return target;
}

Result<std::optional<TranslationLogSession>> open_translation_log_session(const AppConfig& config,
                                                                          const std::string& mode) {
    // Logs that are off are a success without a session, told before the disk is touched.
    if (!config.logs.enabled) return std::optional<TranslationLogSession>{};

    const fs::path folder = effective_logs_directory(config.logs.directory);
    detail::before_disk_call(detail::DiskCall::create_folder, folder);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return fail(Error(ec.message()).context(fmt::format("creating log directory {}", path_to_utf8_lossy(folder))));

    const double now = clock_seconds();
    // Names carry whole seconds: 1700000000.9 gives 1700000000. Sessions of one mode within the
    // same second therefore meet on a name, which the numbered candidates below resolve.
    const auto seconds = static_cast<std::uint64_t>(std::floor(now));
    const std::string slug = mode_slug(mode);
    fs::path chosen;
    bool found = false;
    for (unsigned i = 0; i < 1000; ++i) {
        fs::path candidate = candidate_name(folder, seconds, slug, i);
        if (!entry_exists(candidate)) {
            chosen = std::move(candidate);
            found = true;
            break;
        }
    }
    // With the plain name and suffixes 1 to 999 all taken, this name is used unchecked; if it
    // exists as well, write moves on to its alternatives.
    if (!found) chosen = folder / fmt::format("lumora-{}-{}-fallback.json", seconds, slug);

    TranslationLogSession s;
    s.header.mode = mode;
    s.header.started_at_unix = now;
    s.header.source_language = config.deepl.source_language;
    s.header.target_languages = effective_target_languages(config.deepl);
    // The header holds the path as display text, which may be lossy; s.path keeps the real one,
    // and that is what the file is created with.
    s.header.log_path = path_to_utf8_lossy(chosen);
    s.header.caption_settings = config.captions;
    s.header.condense_settings = {config.condense.enabled, config.condense.trigger_lag_seconds,
                                  config.condense.target_lag_seconds, config.openai.model};
    s.header.log_settings = {config.logs.debug_text_events};
    s.path = chosen;
    s.debug_text_events = config.logs.debug_text_events;
    return std::optional<TranslationLogSession>{std::move(s)};
}

// Ends the open session first, without a final snapshot. Its file must exist before the next name
// is chosen, since nothing else reserves a name: two starts in the same second would otherwise
// choose the same one. If that write fails, no new session is opened.
Result<std::optional<fs::path>> TranslationLog::start_session(const AppConfig& config, const std::string& mode) {
    if (auto previous = take_session()) {
        auto written = std::move(*previous).write(nullptr);
        if (!written) return fail(written.error());
        note_written(*written);
    }
    auto opened = open_translation_log_session(config, mode);
    if (!opened) return fail(opened.error());
    if (!*opened) return std::optional<fs::path>{};
    // Copied out before the session is moved into the log.
    fs::path path = (*opened)->path;
    open_session(std::move(**opened));
    return std::optional<fs::path>{std::move(path)};
}

// The session leaves the log before it is written, so the log is inactive afterwards whether or
// not the write succeeds. The last path changes only on success. With no session open the result
// is an empty success.
Result<std::optional<fs::path>> TranslationLog::finish_session(const CaptionSnapshot* final_snapshot) {
    auto session = take_session();
    if (!session) return std::optional<fs::path>{};
    auto written = std::move(*session).write(final_snapshot);
    if (!written) return fail(written.error());
    note_written(*written);
    return std::optional<fs::path>{*written};
}

std::optional<TranslationLogSession> TranslationLog::take_session() {
    std::optional<TranslationLogSession> taken = std::move(current_);
    // A moved-from optional still holds a value, so without the reset the log would go on counting
    // as active with an emptied session.
    current_.reset();
    return taken;
}

// Replaces an open session without writing it, so a caller takes the old one out first if its
// records are to be kept.
void TranslationLog::open_session(TranslationLogSession session) { current_ = std::move(session); }

void TranslationLog::note_written(const fs::path& path) { last_path_ = path; }

// The settings come from the caller and the paths from the log itself, so after a change of
// settings the current path may lie outside the effective directory shown.
TranslationLogStatus TranslationLog::status(const TranslationLogsConfig& logs) const {
    TranslationLogStatus st;
    st.enabled = logs.enabled;
    st.directory = logs.directory;
    st.effective_directory = effective_logs_directory_text(logs.directory);
    st.debug_text_events = logs.debug_text_events;
    st.active = current_.has_value();
    if (current_) st.current_path = path_to_utf8_lossy(current_->path);
    if (last_path_) st.last_path = path_to_utf8_lossy(*last_path_);
    return st;
}

void TranslationLog::record_displayed_caption(DisplayedCaption caption) {
    if (!current_) return;
    if (is_blank(caption.text)) return;
    // Built before the strings are moved into the record. The backlog is not part of the key: the
    // same caption shown again in a row with another backlog is still a repeat. "Hello", "World",
    // "Hello" gives three records.
    std::string key = fmt::format("{}:{}:{}", caption.language, caption.text, caption.condensed ? "true" : "false");
    if (current_->last_displayed_caption_key && *current_->last_displayed_caption_key == key) return;
    current_->last_displayed_caption_key = std::move(key);
    current_->displayed_captions.push_back(DisplayedCaptionRecord{clock_seconds(), std::move(caption.language),
                                                                  std::move(caption.text), caption.condensed,
                                                                  caption.caption_backlog_ms});
}

// Stores the trimmed result and counts its words after trimming, so a blank answer is recorded as
// empty text with 0 words. Repeats are kept, unlike with displayed captions.
void TranslationLog::record_condensation(const CondenseRequest& request, const std::string& condensed_text) {
    if (!current_) return;
    const std::string condensed(trim(condensed_text));
    current_->llm_condensations.push_back(LlmCondensation{clock_seconds(), request.language, request.text, condensed,
                                                          word_count(request.text), word_count(condensed),
                                                          request.target_words, request.backlog_seconds});
}

}  // namespace halyard

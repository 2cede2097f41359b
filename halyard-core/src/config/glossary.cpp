/*
 * Loads a glossary of tab-separated term pairs from disk and writes it out as JSON.
 * load_local_glossary builds the path, read_glossary_text returns the text, glossary_info parses
 * it into entries, and write_json turns the result into one object. A file that cannot be read, is
 * too long or is not valid UTF-8 becomes an empty text and so a glossary without entries, not an
 * error. The only shared state is the path last warned about.
 */
#include "config/glossary.hpp"

#include <algorithm>
#include <mutex>

#include "base/detail/disk_call_hook.hpp"
#include "base/file_util.hpp"
#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace halyard {

// The first tab divides the line and later tabs stay in the target: "a", tab, "b", tab, "c" gives
// the source "a" and a target that still holds the second tab. A line without a tab is skipped
// silently.
std::optional<GlossaryEntry> parse_glossary_line(std::string_view line) {
    const std::string_view t = trim(line);
    if (t.empty() || t.front() == '#') return std::nullopt;
    const auto tab = t.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    return GlossaryEntry{std::string(trim(t.substr(0, tab))), std::string(trim(t.substr(tab + 1)))};
}

std::vector<GlossaryEntry> parse_glossary_tsv(std::string_view text) {
    std::vector<GlossaryEntry> out;
    // Each line gives at most one entry, so the number of line ends plus one is enough room.
    out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    std::size_t start = 0;
    // With <= a text that is empty or ends in a line end still gets a last, empty line; it yields
    // no entry and leaves the loop through `last`.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        std::string_view line = text.substr(start, last ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto e = parse_glossary_line(line)) out.push_back(std::move(*e));
        if (last) break;
        start = end + 1;
    }
    return out;
}

namespace {

// The path last warned about as too long, guarded by the mutex.
std::mutex too_long_mutex;
std::string too_long_warned;

// Warns once for as long as the same file stays too long. Only one path is remembered, so two such
// files read in turn would each warn every time.
void note_glossary_length(const std::filesystem::path& path, bool too_long) {
    const std::string shown = path_to_utf8_lossy(path);
    std::lock_guard lock(too_long_mutex);
    if (!too_long) {
        // Once the file fits again its path is forgotten, so growing too long a second time gives
        // a new warning.
        if (too_long_warned == shown) too_long_warned.clear();
        return;
    }
    if (too_long_warned == shown) return;
    too_long_warned = shown;
    // Under the server's target, which the default log filter shows: the operator sees an
    // empty glossary and must be able to learn why.
    log_target(log_targets::server)
        ->warn("glossary file is larger than {} bytes and is shown without entries path={}", max_glossary_file_bytes,
               shown);
}

}  // namespace

std::string read_glossary_text(const std::filesystem::path& path) {
    detail::before_disk_call(detail::DiskCall::read_glossary, path);
    // One byte past the bound tells a file too long from one that fills it exactly.
    auto bytes = read_regular_file_bytes(path, max_glossary_file_bytes + 1);
    if (!bytes) return {};
    const bool too_long = bytes->size() > max_glossary_file_bytes;
    // Called for files that fit as well, since that is what resets the warning. A failed read
    // returns earlier and leaves the state as it was.
    note_glossary_length(path, too_long);
    if (too_long || !is_valid_utf8(*bytes)) return {};
    return std::move(*bytes);
}

std::filesystem::path local_glossary_path(const std::filesystem::path& project_root, const GlossaryConfig& glossary) {
    // If local_path is absolute, the / operator drops project_root and the result is local_path
    // alone.
    return project_root / glossary.local_path;
}

GlossaryInfo glossary_info(std::string tsv, std::string path_text, const GlossaryConfig& glossary,
                           const std::string& active_glossary_id) {
    GlossaryInfo info;
    info.active_glossary_id = active_glossary_id;
    info.local_path = std::move(path_text);
    info.tsv = std::move(tsv);
    // Parsed from info.tsv because the parameter has just been moved from; swapping these steps
    // would parse the wrong string.
    info.entries = parse_glossary_tsv(info.tsv);
    info.entry_count = info.entries.size();
    info.source_lang = glossary.source_lang;
    info.target_lang = glossary.target_lang;
    info.name = glossary.name;
    return info;
}

GlossaryInfo load_local_glossary(const std::filesystem::path& project_root, const GlossaryConfig& glossary,
                                 const std::string& active_glossary_id) {
    const std::filesystem::path path = local_glossary_path(project_root, glossary);
    return glossary_info(read_glossary_text(path), path_to_utf8_lossy(path), glossary, active_glossary_id);
}

// Appends to out without clearing it. The keys are fixed text written as they are, while each
// value goes through write_json_string for quoting and escaping.
void GlossaryInfo::write_json(std::string& out) const {
    // A text member after what comes before it ("{", "," or "]," and the key).
    const auto text = [&out](std::string_view before, std::string_view value) {
        out += before;
        write_json_string(out, value);
    };
    text("{\"active_glossary_id\":", active_glossary_id);
    text(",\"local_path\":", local_path);
    out += ",\"entry_count\":";
    write_json_uint(out, entry_count);
    out += ",\"entries\":[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The comma belongs to the start of every entry but the first, so an empty list gives []
        // and two entries give [{...},{...}].
        text(i ? ",{\"source\":" : "{\"source\":", entries[i].source);
        text(",\"target\":", entries[i].target);
        out += '}';
    }
    text("],\"tsv\":", tsv);
    text(",\"source_lang\":", source_lang);
    text(",\"target_lang\":", target_lang);
    text(",\"name\":", name);
    out += '}';
}

}  // namespace halyard

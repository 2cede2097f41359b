/*
 * Serves the language choices the panel can offer and applies the one picked. A selection goes
 * through fixed steps: select_languages turns the request into normalised codes or an error,
 * apply_language_selection copies those codes into the live config, and the caption state is then
 * given the display form. All checks end before the first write, so a refused request leaves
 * config and captions as they were. The options path is separate: it reads the DeepL settings,
 * builds an answer and changes no state.
 */
#include "api/language_handlers.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "api/session_handlers.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "runtime/runtime.hpp"

namespace halyard::routes {

namespace {

Json options_json(const std::vector<LanguageOption>& options) {
    Json out = Json::array();
    for (const auto& o : options) out.push_back(Json{{"code", o.code}, {"label", o.label}});
    return out;
}

Json options_answer(std::string_view source, const std::vector<LanguageOption>& sources,
                    const std::vector<LanguageOption>& targets) {
    return Json{{"source", source}, {"source_languages", options_json(sources)},
                {"target_languages", options_json(targets)}};
}

// Expects `base` already reduced by base_language; each target is reduced here, so en-GB matches a
// source of en.
bool any_target_matches_source(const std::vector<std::string>& targets, std::string_view base) {
    return std::any_of(targets.begin(), targets.end(), [&](const std::string& t) { return base_language(t) == base; });
}

}  // namespace

// The settings are taken by value, so they live in the coroutine's own frame across the wait. A
// key of white space only counts as no key and sends no request.
boost::asio::awaitable<Json> language_options_answer(DeepLConfig deepl, std::chrono::milliseconds timeout) {
    if (!trim(deepl.auth_key).empty()) {
        const Result<std::vector<DeepLLanguageV3Response>> list =
            co_await fetch_voice_languages(std::move(deepl), timeout);
        if (!list) {
            log_target(log_targets::server)->warn("DeepL language options fetch failed error={}", list.error().full());
        } else {
            const auto sources = voice_source_language_options(*list);
            const auto targets = voice_target_language_options(*list);
            // One empty side is enough to drop the service's list, as the panel could not form a
            // pair from it. No warning is logged then, because the fetch itself succeeded.
            if (!sources.empty() && !targets.empty()) co_return options_answer("deepl-voice-api", sources, targets);
        }
    }
    co_return options_answer("fallback", source_language_options(), target_language_options());
}

Awaitable language_options(SessionRuntime& runtime, const RequestContext&) {
    const AppConfig config = co_await runtime.current_config();
    const Json answer = co_await language_options_answer(config.deepl);
    co_return json_response(answer);
}

Result<LanguageSelection> select_languages(const LanguageRequest& request, std::string_view configured_source) {
    std::vector<std::string> requested;
    // A non-empty list wins over the single field. An empty list counts as absent, so [] together
    // with "de" selects de.
    if (request.target_languages && !request.target_languages->empty()) requested = *request.target_languages;
    else if (request.target_language) requested = {*request.target_language};
    else return fail("target language is required");

    LanguageSelection out;
    out.auto_mode = ascii_iequals(trim(request.source_language), "auto");
    const std::string_view configured = trim(configured_source);
    std::string_view given = request.source_language;
    // Auto mode still needs a concrete code for the settings: the configured one, or pl when that
    // is blank or itself "auto".
    if (out.auto_mode) given = configured.empty() || ascii_iequals(configured, "auto") ? "pl" : configured;
    auto source = normalize_source_language(given);
    if (!source) return fail(source.error());
    out.source_code = std::move(*source);

    for (const auto& text : requested) {
        auto code = normalize_target_language(text);
        if (!code) return fail(code.error());
        // Duplicates are sought after normalisation, so "de", "DE" and " de " become one entry and
        // the first position is kept.
        const bool seen = std::any_of(out.target_codes.begin(), out.target_codes.end(),
                                      [&](const std::string& c) { return ascii_iequals(c, *code); });
        if (!seen) out.target_codes.push_back(std::move(*code));
    }
    // Counted on distinct codes: six entries with one repeat still pass.
    if (out.target_codes.size() > 5) return fail("DeepL Voice supports up to 5 target languages per session");
    // Skipped in auto mode, where the source code comes from the settings and not from the
    // request.
    if (!out.auto_mode && any_target_matches_source(out.target_codes, base_language(out.source_code)))
        return fail("source and target languages must be different");
    out.display_source = out.auto_mode ? "auto" : out.source_code;
    return out;
}

// Needs at least one target, since front() of an empty vector is undefined; select_languages
// ensures it. Whisper and the glossary languages get base codes (en for en-US), while the glossary
// name keeps the full ones.
void apply_language_selection(AppConfig& config, const LanguageSelection& s) {
    const std::string source_base = base_language(s.source_code);
    const std::string& first_target = s.target_codes.front();
    config.deepl.source_language = s.source_code;
    config.deepl.source_language_mode = s.auto_mode ? "auto" : "fixed";
    config.deepl.target_language = first_target;
    config.deepl.target_languages = s.target_codes;
    config.whisper.language = source_base;
    config.glossary.source_lang = source_base;
    config.glossary.target_lang = base_language(first_target);
    // Codes are ASCII, so ASCII upper-casing is the whole of it.
    config.glossary.name = fmt::format("Lumora Live {}-{}", ascii_upper(s.source_code), ascii_upper(first_target));
}

Awaitable set_languages(SessionRuntime& runtime, const RequestContext&, LanguageRequest request) {
    const AppConfig config = co_await runtime.current_config();
    const Result<LanguageSelection> selection = select_languages(request, config.deepl.source_language);
    if (!selection) co_return error_response(selection.error());
    // Both lambdas refer to `selection` in this coroutine's frame, which stays alive while the
    // updates are awaited.
    auto store = [&selection](AppConfig& c) { apply_language_selection(c, *selection); };
    co_await runtime.update_config(std::move(store));
    // Two publishes under one hold of the caption lock: the new languages, then the text.
    auto change = [&runtime, &selection](CaptionState& c) {
        // This change is published by hand because the lambda can return only one; the returned
        // status change is the second publish.
        runtime.publish_state(c.set_languages(selection->display_source, selection->target_codes));
        return c.set_status(
            fmt::format("languages {} -> {}", selection->display_source, fmt::join(selection->target_codes, ", ")));
    };
    co_await runtime.update_captions(std::move(change));
    const StatusResponse status = co_await runtime.status();
    co_return status_response(status);
}

}  // namespace halyard::routes

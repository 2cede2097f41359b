/*
 * Fetches the voice language list from DeepL, decodes it strictly and turns it into picker
 * options. fetch_voice_languages sends one GET and hands a successful body to
 * parse_voice_languages, which reads the array entry by entry and gives up at the first bad one.
 * The two option functions then filter the decoded list without further I/O and keep its order.
 */
#include "deepl/voice_languages.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/json_util.hpp"
#include "base/text.hpp"
#include "net/http_client.hpp"

namespace halyard {

namespace {

// Duplicate keys are recorded by path, such as {"3", "features"}, so the index is needed as text
// to find those of this entry.
Result<DeepLLanguageV3Response> read_entry(const Json& item, std::size_t index,
                                           const std::vector<std::vector<std::string>>& duplicates) {
    const std::string where = std::to_string(index);
    DeepLLanguageV3Response entry;
    RecordReader r(item, "DeepLLanguageV3Response", &duplicates, {where});
    r.required("lang", entry.lang);
    r.required("name", entry.name);
    r.required("usable_as_source", entry.usable_as_source);
    r.required("usable_as_target", entry.usable_as_target);
    // The reads above return nothing to check; their failures surface here, so the entry is not
    // used before this test.
    if (auto s = r.finish(); !s) return fail(s.error());

    // The reader above was not asked for features, so a repeated one is looked for by hand.
    std::vector<std::string> feature_path{where, "features"};
    for (const auto& d : duplicates)
        if (d == feature_path) return fail("duplicate field `features`");
    // Absent means no features; null is a value of the wrong type (only a feature's own
    // fields may be null).
    const auto features = item.find("features");
    if (features == item.end()) return entry;
    if (!features->is_object())
        return fail("{}.features: invalid type: {}, expected a map", where, describe_json_value(*features));
    for (auto it = features->begin(); it != features->end(); ++it) {
        DeepLLanguageFeature feature;
        RecordReader fr(it.value(), "DeepLLanguageFeature", &duplicates, {where, "features", it.key()});
        fr.optional("status", feature.status);
        fr.optional("external", feature.external);
        if (auto s = fr.finish(); !s) return fail(s.error());
        entry.features[it.key()] = std::move(feature);
    }
    return entry;
}

std::string strip_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

Result<std::vector<DeepLLanguageV3Response>> parse_voice_languages(std::string_view body) {
    auto parsed = parse_json_strict(body, "DeepL");
    if (!parsed) return fail(std::move(parsed.error()).context("error decoding response body"));
    const Json& doc = parsed->value;
    if (!doc.is_array())
        return fail(Error(fmt::format("invalid type: {}, expected a sequence", describe_json_value(doc)))
                        .context("error decoding response body"));
    std::vector<DeepLLanguageV3Response> out;
    out.reserve(doc.size());
    for (std::size_t i = 0; i < doc.size(); ++i) {
        auto entry = read_entry(doc[i], i, parsed->duplicate_keys);
        // The cause is wrapped, so message() gives just the general text for a bad entry, as it
        // does for a body that is not JSON.
        if (!entry) return fail(std::move(entry.error()).context("error decoding response body"));
        out.push_back(std::move(*entry));
    }
    return out;
}

// The config is taken by value: the coroutine owns its copy and does not depend on the caller's
// while suspended.
boost::asio::awaitable<Result<std::vector<DeepLLanguageV3Response>>> fetch_voice_languages(
    DeepLConfig deepl, std::chrono::milliseconds timeout) {
    // A client of its own for this one request, bounded by its own time-out.
    HttpClientOptions options;
    options.timeout = timeout;
    const auto http = HttpClient::create(std::move(options));
    HttpRequest request = HttpRequest::get(fmt::format(
        "{}/v3/languages?resource=voice&include=beta&include=external", strip_trailing_slashes(deepl.api_base_url)));
    request.header("Authorization", fmt::format("DeepL-Auth-Key {}", trim(deepl.auth_key)));
    Result<HttpResponse> response = co_await http->send(std::move(request));
    if (!response) co_return fail(std::move(response.error()));
    // The status is tested before the body is read, so an error page is reported by its status and
    // not as bad JSON.
    if (auto s = response->error_for_status(); !s) co_return fail(std::move(s.error()));
    co_return parse_voice_languages(response->body);
}

std::vector<LanguageOption> voice_source_language_options(const std::vector<DeepLLanguageV3Response>& languages) {
    std::vector<LanguageOption> out;
    for (const auto& l : languages) {
        if (!l.usable_as_source) continue;
        // An empty feature map lets the entry through, but once features are listed, transcription
        // must be among them: {} is kept and {"voice":{}} is left out.
        if (!l.features.empty() && !l.features.contains("transcription")) continue;
        auto code = canonical_language_code(l.lang);
        if (!code) continue;
        out.push_back(LanguageOption{std::move(*code), l.name});
    }
    return out;
}

// Features play no part for targets, and repeats stay: two entries for "de" give two options.
std::vector<LanguageOption> voice_target_language_options(const std::vector<DeepLLanguageV3Response>& languages) {
    std::vector<LanguageOption> out;
    for (const auto& l : languages) {
        if (!l.usable_as_target) continue;
        auto code = canonical_language_code(l.lang);
        if (!code) continue;
        out.push_back(LanguageOption{std::move(*code), l.name});
    }
    return out;
}

}  // namespace halyard

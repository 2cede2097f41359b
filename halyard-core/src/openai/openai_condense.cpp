/*
 * Shortens a caption backlog with one HTTP POST and unwraps the answer in two stages.
 * condense_with_openai checks key and model, builds the body, sends it and reads the reply, which
 * is JSON whose output text is itself JSON holding the condensed text. Each step that fails ends
 * the call with its own message, laid as context over the underlying error where there is one. The
 * builders and parsers do no I/O and keep no changing state, so they can be called alone.
 */
#include "openai/openai_condense.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"

namespace halyard {

namespace {

// The target length as sent: within 6..240 words.
std::uint64_t sent_words(std::uint64_t target_words) { return std::clamp<std::uint64_t>(target_words, 6, 240); }

// Trims before stripping, so that slashes in front of trailing blanks are found too: " host/v1// "
// becomes "host/v1", ready for "/responses" to be appended. A blank URL gives an empty string.
std::string base_without_trailing_slashes(std::string_view url) {
    std::string_view base = trim(url);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base);
}

}  // namespace

const std::string& openai_condense_instructions() {
    static const std::string text =
        "You condense delayed live caption backlog. Preserve factual meaning, names, numbers, technical terms, "
        "causality, negations, and conclusions. Remove filler, repetitions, asides, and redundant detail. Keep the "
        "same language as the input. Return only JSON that matches the schema.";
    return text;
}

std::string openai_condense_user_text(const CondenseRequest& request) {
    return fmt::format(
        "Language: {}\nObserved caption backlog: {:.1f} seconds\nTarget maximum length: {} words\n\nText to "
        "condense:\n{}",
        request.language, request.backlog_seconds, sent_words(request.target_words), trim(request.text));
}

Json openai_condense_body(const std::string& model, const CondenseRequest& request) {
    const std::uint64_t words = sent_words(request.target_words);
    // Works from the clamped word count, which also keeps the product from overflowing. 25 words
    // give 5 * 25 + 80 = 205; 6 words give 110, raised to 120. The ceiling of 240 words gives
    // 1280, so the bound of 1400 takes effect only if that ceiling is raised.
    const std::uint64_t max_output_tokens = std::clamp<std::uint64_t>(5 * words + 80, 120, 1400);
    Json body = Json::object();
    body["input"] = Json::array({
        Json{{"content", openai_condense_instructions()}, {"role", "system"}},
        Json{{"content", openai_condense_user_text(request)}, {"role", "user"}},
    });
    body["max_output_tokens"] = max_output_tokens;
    body["model"] = std::string(trim(model));
    body["store"] = false;
    Json schema = Json::object();
    // A strict schema needs additionalProperties set to false and each property listed as
    // required, so a property added below goes into both places.
    schema["additionalProperties"] = false;
    schema["properties"] = Json{{"condensed_text", Json{{"type", "string"}}}};
    schema["required"] = Json::array({"condensed_text"});
    schema["type"] = "object";
    body["text"] = Json{{"format", Json{{"name", "caption_condensation"},
                                        {"schema", std::move(schema)},
                                        {"strict", true},
                                        {"type", "json_schema"}}}};
    return sorted_keys(body);
}

std::optional<std::string> extract_output_text(const Json& reply) {
    if (!reply.is_object()) return std::nullopt;
    if (auto it = reply.find("output_text"); it != reply.end() && it->is_string()) {
        const std::string& text = it->get_ref<const std::string&>();
        if (!is_blank(text)) return std::string(trim(text));
    }
    auto output = reply.find("output");
    if (output == reply.end() || !output->is_array()) return std::nullopt;
    std::string joined;
    bool any = false;
    for (const Json& item : *output) {
        if (!item.is_object()) continue;
        auto content = item.find("content");
        if (content == item.end() || !content->is_array()) continue;
        for (const Json& part : *content) {
            if (!part.is_object()) continue;
            auto type = part.find("type");
            if (type == part.end() || !type->is_string()) continue;
            const std::string& t = type->get_ref<const std::string&>();
            // Parts of another type, such as a refusal, are passed over, so their text never
            // reaches the JSON parser.
            if (t != "output_text" && t != "text") continue;
            auto text = part.find("text");
            if (text == part.end() || !text->is_string()) continue;
            const std::string& s = text->get_ref<const std::string&>();
            if (is_blank(s)) continue;
            // The flag is set only after a non-blank part, so skipped parts leave no stray line
            // break: "a", " ", "b" join to "a\nb".
            if (any) joined += '\n';
            joined.append(trim(s));
            any = true;
        }
    }
    if (!any) return std::nullopt;
    return joined;
}

Result<std::string> parse_condensed_text(std::string_view text) {
    // The whole trimmed text must be a single JSON value: words or a second object behind it make
    // the parse fail.
    auto parsed = parse_json_strict(trim(text), "OpenAI");
    if (!parsed) return fail(std::move(parsed.error()).context("OpenAI condensed output was not valid JSON"));
    const Json& value = parsed->value;
    if (value.is_object()) {
        if (auto it = value.find("condensed_text"); it != value.end() && it->is_string()) {
            const std::string_view condensed = trim(it->get_ref<const std::string&>());
            if (condensed.empty()) return fail("OpenAI returned empty condensed text");
            return std::string(condensed);
        }
    }
    return fail("OpenAI condensed output missed condensed_text");
}

// The request is taken by value and lives in the coroutine, but the client is only referenced, so
// it must outlive the await.
boost::asio::awaitable<Result<std::string>> condense_with_openai(const OpenAIClient& client, CondenseRequest request) {
    const std::string key(trim(client.config.auth_key));
    if (key.empty()) co_return fail("OpenAI API key is missing");
    const std::string model(trim(client.config.model));
    if (model.empty()) co_return fail("OpenAI model is missing");

    const std::string url = base_without_trailing_slashes(client.config.api_base_url) + "/responses";
    HttpRequest http_request = HttpRequest::post_json(url, dump_json(openai_condense_body(model, request)));
    http_request.header("Authorization", "Bearer " + key);
    auto sent = co_await client.http_client->send(std::move(http_request));
    if (!sent) co_return fail(sent.error().context("sending OpenAI condense request"));
    if (sent->status >= 400 && sent->status <= 599) {
        Status status = sent->error_for_status();
        // Falls back to the bare number should error_for_status report no error for a status in
        // this range.
        Error cause = status ? Error(fmt::format("HTTP status {}", sent->status)) : status.error();
        co_return fail(std::move(cause).context("OpenAI condense request failed"));
    }
    auto reply = sent->json("OpenAI");
    if (!reply) co_return fail(reply.error().context("parsing OpenAI condense response"));
    const std::optional<std::string> output = extract_output_text(*reply);
    if (!output) co_return fail("OpenAI response did not include output text");
    co_return parse_condensed_text(*output);
}

}  // namespace halyard

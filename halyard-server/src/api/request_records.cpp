/*
 * Turns JSON bodies and one query string into typed records, or into a refusal with a status and a
 * text. Each record is described by a table of fields, and read_json_record runs one generic
 * reader over that table, accepting an object or an array. A table row leads through read_member
 * to the read_value overload for the member's type, and a nested record comes back into the same
 * generic reader. A body that does not fit leaves this chain as a JsonBodyReader::Failure, which
 * is caught in one place and mapped to 400 or 422.
 */
#include "api/request_records.hpp"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/json_body_reader.hpp"
#include "runtime/start_request.hpp"

namespace halyard {

namespace {

// --- Record descriptions --------------------------------------------------------------

enum class Presence {
    required,   // absent: refused
    optional,   // absent or null: no value
    defaulted,  // absent: the default; may be left off the end of the array form
};

// One row of a record's table. Whether null is accepted follows from the member's type, through
// read_value, and not from presence, which only decides what an absent field means.
template <class T>
struct Field {
    std::string_view name;
    Presence presence;
    void (*read)(JsonBodyReader&, T&);
};

// A field's value: a kind the reader knows, null or a value for an optional field, and the
// managed session by its own table.
template <class T>
void read_value(JsonBodyReader& r, T& out) {
    r.read(out);
}

// Must be declared before the optional overload and read_member. Argument-dependent lookup does
// not search the unnamed namespace, so without this line those templates would pick the generic
// read_value for a managed session.
void read_value(JsonBodyReader& r, ManagedSessionInfo& out);

// Null clears the member. Otherwise the value is read into a local first, so out is changed only
// after the whole value was read.
template <class T>
void read_value(JsonBodyReader& r, std::optional<T>& out) {
    if (r.read_null()) {
        out.reset();
        return;
    }
    T value{};
    read_value(r, value);
    out = std::move(value);
}

// The member pointer is a template argument, so each instantiation is a plain function whose
// address fits Field::read.
template <class T, auto Member>
void read_member(JsonBodyReader& r, T& record) {
    read_value(r, record.*Member);
}

// Fills out from an object or an array and leaves absent fields as they were, which is how the
// defaults of a freshly built record survive. Rows are tried in table order, which is also the
// element order of the array form.
template <class T>
void read_record(JsonBodyReader& r, T& out, std::string_view record_name, std::span<const Field<T>> fields) {
    const int c = r.peek_ws();
    if (c == '{') {
        // enter and leave count this record as one level of the nesting limit, together with
        // whatever is nested in it.
        r.enter();
        r.advance();
        std::vector<bool> seen(fields.size(), false);
        for (bool first = true;; first = false) {
            if (!r.next_key(first)) break;
            std::string key;
            r.read(key);
            // An index equal to fields.size() stands for an unknown key.
            std::size_t index = fields.size();
            for (std::size_t k = 0; k < fields.size(); ++k) {
                if (fields[k].name == key) {
                    index = k;
                    break;
                }
            }
            // Checked before the colon and the value, so {"mode":"a","mode":"b"} is refused at
            // column 18, the end of the second key. Unknown keys are not tracked and may repeat.
            if (index < fields.size() && seen[index]) {
                r.peek_ws();
                r.fail_data(fmt::format("duplicate field `{}`", key));
            }
            // The key joins the error path only after the colon: a missing colon is reported
            // without a prefix, a wrong value as "mode: ...". A failure skips the pop, so the path
            // is still there for the message.
            r.parse_colon();
            r.push_key(key);
            if (index < fields.size()) {
                fields[index].read(r, out);
                seen[index] = true;
            } else {
                // A skipped value is still parsed, so bad syntax under an unknown key refuses the
                // body.
                r.ignore_value();
            }
            r.pop();
        }
        r.advance();  // '}'
        r.leave();
        // Runs after the closing brace is consumed, so {} reports column 2. With several required
        // fields absent, the first one in the table is named.
        for (std::size_t k = 0; k < fields.size(); ++k) {
            if (!seen[k] && fields[k].presence == Presence::required)
                r.fail_data(fmt::format("missing field `{}`", fields[k].name));
        }
        return;
    }
    if (c == '[') {
        r.enter();
        r.advance();
        bool ended = false;
        std::size_t given = 0;
        for (std::size_t k = 0; k < fields.size(); ++k) {
            // Asked only until the array ends; the bracket stays unread, and given keeps the
            // number of elements read so far.
            if (!ended && !r.next_element(k)) {
                ended = true;
                given = k;
            }
            // Past the end, defaulted fields are passed over and any other field refuses the
            // record, even an optional one. For TestCaptionRequest, ["a","b"] ends at k = 2 with
            // given = 2; final_segment is passed over, then final fails with "invalid length 2".
            if (ended) {
                if (fields[k].presence == Presence::defaulted) continue;
                r.advance();  // ']'
                r.fail_data(fmt::format("invalid length {}, expected struct {} with {} element{}", given, record_name,
                                        fields.size(), fields.size() == 1 ? "" : "s"));
            }
            r.push_index(k);
            fields[k].read(r, out);
            r.pop();
        }
        // A short array still has its bracket to consume. After a full one, end_array_record must
        // find the bracket next, and a surplus element is refused as trailing characters, with 400
        // and not 422.
        if (ended) r.advance();
        else r.end_array_record();
        r.leave();
        return;
    }
    // Neither an object nor an array. This also covers an empty body, which the reader reports as
    // a syntax fault at its end.
    r.invalid_type(fmt::format("struct {}", record_name));
}

// The name serves both as the JSON key and as the member, so renaming a struct member changes the
// accepted key too.
#define HALYARD_FIELD(Type, name, presence) Field<Type>{#name, Presence::presence, &read_member<Type, &Type::name>}

// Kept apart from RecordTraits because this record is read only as a field's value, never as a
// whole body.
const Field<ManagedSessionInfo> managed_session_fields[] = {
    HALYARD_FIELD(ManagedSessionInfo, session_id, required),
    HALYARD_FIELD(ManagedSessionInfo, license_token, required),
    HALYARD_FIELD(ManagedSessionInfo, voice_ws_url, optional),
    HALYARD_FIELD(ManagedSessionInfo, license_api_base_url, optional),
};

template <class T>
struct RecordTraits;

// The rows must follow the struct's declaration order: the array form is read by position, and
// nothing here checks the order. The table is a static local, so the returned span stays valid
// after the call.
#define HALYARD_RECORD(Type, ...)                                                  \
    template <>                                                                    \
    struct RecordTraits<Type> {                                                    \
        static constexpr std::string_view name = #Type;                           \
        static std::span<const Field<Type>> fields() {                             \
            static const Field<Type> table[] = {__VA_ARGS__};                      \
            return table;                                                          \
        }                                                                          \
    };

HALYARD_RECORD(StartRequest, HALYARD_FIELD(StartRequest, mode, required),
               HALYARD_FIELD(StartRequest, device_id, optional), HALYARD_FIELD(StartRequest, audio_file, optional),
               HALYARD_FIELD(StartRequest, managed_session, optional))
HALYARD_RECORD(FailoverRequest, HALYARD_FIELD(FailoverRequest, mode, required))
HALYARD_RECORD(AudioGainRequest, HALYARD_FIELD(AudioGainRequest, gain_db, required))
HALYARD_RECORD(AudioMonitorRequest, HALYARD_FIELD(AudioMonitorRequest, device_id, optional))
HALYARD_RECORD(LanguageRequest, HALYARD_FIELD(LanguageRequest, source_language, required),
               HALYARD_FIELD(LanguageRequest, target_language, optional),
               HALYARD_FIELD(LanguageRequest, target_languages, optional))
HALYARD_RECORD(TestCaptionRequest, HALYARD_FIELD(TestCaptionRequest, source, required),
               HALYARD_FIELD(TestCaptionRequest, target, required),
               HALYARD_FIELD(TestCaptionRequest, final_segment, defaulted),
               HALYARD_FIELD(TestCaptionRequest, final, optional))
HALYARD_RECORD(CaptionSettingsUpdate, HALYARD_FIELD(CaptionSettingsUpdate, overlay_refresh_hz, optional),
               HALYARD_FIELD(CaptionSettingsUpdate, tentative_delay_ms, optional),
               HALYARD_FIELD(CaptionSettingsUpdate, per_word_display_ms, optional),
               HALYARD_FIELD(CaptionSettingsUpdate, stable_tentative, optional),
               HALYARD_FIELD(CaptionSettingsUpdate, display_tentative, optional),
               HALYARD_FIELD(CaptionSettingsUpdate, clear_after_silence_ms, optional))
HALYARD_RECORD(CondenseSettingsUpdate, HALYARD_FIELD(CondenseSettingsUpdate, enabled, optional),
               HALYARD_FIELD(CondenseSettingsUpdate, trigger_lag_seconds, optional),
               HALYARD_FIELD(CondenseSettingsUpdate, target_lag_seconds, optional),
               HALYARD_FIELD(CondenseSettingsUpdate, cooldown_seconds, optional),
               HALYARD_FIELD(CondenseSettingsUpdate, timeout_seconds, optional),
               HALYARD_FIELD(CondenseSettingsUpdate, min_input_words, optional),
               HALYARD_FIELD(CondenseSettingsUpdate, max_input_words, optional),
               HALYARD_FIELD(CondenseSettingsUpdate, max_ratio, optional),
               HALYARD_FIELD(CondenseSettingsUpdate, openai_api_base_url, optional),
               HALYARD_FIELD(CondenseSettingsUpdate, openai_model, optional))
HALYARD_RECORD(RelaySettingsUpdate, HALYARD_FIELD(RelaySettingsUpdate, enabled, required),
               HALYARD_FIELD(RelaySettingsUpdate, base_url, required),
               HALYARD_FIELD(RelaySettingsUpdate, event_slug, required),
               HALYARD_FIELD(RelaySettingsUpdate, publish_interval_ms, optional),
               HALYARD_FIELD(RelaySettingsUpdate, publish_token, optional),
               HALYARD_FIELD(RelaySettingsUpdate, save_publish_token, optional),
               HALYARD_FIELD(RelaySettingsUpdate, tts_audio_allowed, optional))
HALYARD_RECORD(TranslationLogSettingsUpdate, HALYARD_FIELD(TranslationLogSettingsUpdate, enabled, required),
               HALYARD_FIELD(TranslationLogSettingsUpdate, directory, optional),
               HALYARD_FIELD(TranslationLogSettingsUpdate, debug_text_events, optional))
HALYARD_RECORD(DirectoryPickerRequest, HALYARD_FIELD(DirectoryPickerRequest, directory, optional))
HALYARD_RECORD(CopyTextRequest, HALYARD_FIELD(CopyTextRequest, text, required))
HALYARD_RECORD(OpenUrlRequest, HALYARD_FIELD(OpenUrlRequest, url, required))
HALYARD_RECORD(NativeOverlayStartRequest, HALYARD_FIELD(NativeOverlayStartRequest, screen, defaulted),
               HALYARD_FIELD(NativeOverlayStartRequest, all_screens, defaulted),
               HALYARD_FIELD(NativeOverlayStartRequest, language, defaulted),
               HALYARD_FIELD(NativeOverlayStartRequest, font_size, defaulted),
               HALYARD_FIELD(NativeOverlayStartRequest, bottom, defaulted),
               HALYARD_FIELD(NativeOverlayStartRequest, width, defaulted),
               HALYARD_FIELD(NativeOverlayStartRequest, debug_bg, defaulted))

void read_value(JsonBodyReader& r, ManagedSessionInfo& out) {
    // The name is written out by hand because it appears in messages such as "expected struct
    // ManagedSessionInfo".
    read_record<ManagedSessionInfo>(r, out, "ManagedSessionInfo", managed_session_fields);
}

// Broken JSON gives 400; any other fault, meaning readable JSON of the wrong shape, gives 422. The
// message is appended unchanged, with its field path and position.
Refusal refusal_of(const JsonBodyReader::Failure& f) {
    if (f.fault == JsonBodyReader::Fault::syntax)
        return Refusal{400, "Failed to parse the request body as JSON: " + f.message};
    return Refusal{422, "Failed to deserialize the JSON body into the target type: " + f.message};
}

}  // namespace

// Starts from a value-initialized record, so the struct's own initializers supply the defaults. On
// failure the partly filled record is dropped and only the refusal is returned.
template <class T>
Read<T> read_json_record(std::string_view body) {
    JsonBodyReader r(body);
    T out{};
    try {
        read_record<T>(r, out, RecordTraits<T>::name, RecordTraits<T>::fields());
        // Refuses anything but whitespace after the record, as in {"mode":"demo"} x. It has to
        // stay inside the try, since it fails by the same exception.
        r.end_document();
    } catch (const JsonBodyReader::Failure& f) {
        return std::unexpected(refusal_of(f));
    }
    return out;
}

// The template's body is visible only here, so a record without a line in this list fails to link
// in its callers. A new record needs its table above and its instantiation here.
template Read<StartRequest> read_json_record<StartRequest>(std::string_view);
template Read<FailoverRequest> read_json_record<FailoverRequest>(std::string_view);
template Read<AudioGainRequest> read_json_record<AudioGainRequest>(std::string_view);
template Read<AudioMonitorRequest> read_json_record<AudioMonitorRequest>(std::string_view);
template Read<LanguageRequest> read_json_record<LanguageRequest>(std::string_view);
template Read<TestCaptionRequest> read_json_record<TestCaptionRequest>(std::string_view);
template Read<CaptionSettingsUpdate> read_json_record<CaptionSettingsUpdate>(std::string_view);
template Read<CondenseSettingsUpdate> read_json_record<CondenseSettingsUpdate>(std::string_view);
template Read<RelaySettingsUpdate> read_json_record<RelaySettingsUpdate>(std::string_view);
template Read<TranslationLogSettingsUpdate> read_json_record<TranslationLogSettingsUpdate>(std::string_view);
template Read<DirectoryPickerRequest> read_json_record<DirectoryPickerRequest>(std::string_view);
template Read<CopyTextRequest> read_json_record<CopyTextRequest>(std::string_view);
template Read<OpenUrlRequest> read_json_record<OpenUrlRequest>(std::string_view);
template Read<NativeOverlayStartRequest> read_json_record<NativeOverlayStartRequest>(std::string_view);

// Keys are compared exactly and other keys are ignored. The optional tells an absent state from
// one given with an empty value.
Read<SignInStatusQuery> read_sign_in_status_query(std::string_view query) {
    std::optional<std::string> state;
    std::optional<std::string> error;
    for (auto& [key, value] : query_string_pairs(query)) {
        if (key != "state") continue;
        // For state=a&state=b the second pair finds the first value stored and refuses the query.
        if (state) {
            error = "duplicate field `state`";
            break;
        }
        state = std::move(value);
    }
    if (!error && !state) error = "missing field `state`";
    if (error) return std::unexpected(Refusal{400, "Failed to deserialize query string: " + *error});
    // Without an error, state is known to hold a value.
    return SignInStatusQuery{*state};
}

}  // namespace halyard

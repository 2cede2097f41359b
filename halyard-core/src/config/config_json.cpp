/*
 * Turns configuration records into JSON by walking their described fields: value_json recurses
 * from a record into its sections and ends at plain values. The whole configuration then passes
 * through sorted_keys, while the caption settings skip that step and keep declaration order.
 */
#include "config/config_json.hpp"

#include <cmath>
#include <type_traits>

#include "config/config_fields.hpp"

namespace halyard {
namespace {

Json value_json(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
// JSON has no NaN or infinity, hence null. The widened float shows its binary value: 0.015f prints
// as 0.014999999664723873.
Json value_json(float v) { return std::isfinite(v) ? Json(json_f32_widened(v)) : Json(nullptr); }
template <class T>
    requires(!std::is_floating_point_v<T> && !ConfigRecord<T>)
Json value_json(const T& v) {
    return Json(v);
}

template <ConfigRecord R>
Json value_json(const R& record) {
    Json out = Json::object();
    for_each_field(record, [&](auto field, const auto& value) {
        constexpr ConfigFieldKind kind = kind_of(field);
        // A runtime_only field matches neither branch, so its key is absent, not null.
        if constexpr (kind == ConfigFieldKind::setting) out[field.name] = value_json(value);
        // Whether it is set, never its text: a length above zero counts, blanks too.
        else if constexpr (kind == ConfigFieldKind::secret) out[field.name] = !value.empty();
    });
    return out;
}

}  // namespace

Json app_config_json(const AppConfig& config) {
    // A generic map: keys sorted at every level.
    return sorted_keys(value_json(config));
}

std::string app_config_json_text(const AppConfig& config) { return dump_json(app_config_json(config)); }

Json captions_config_json(const CaptionsConfig& captions) { return value_json(captions); }

void write_captions_config_json(const CaptionsConfig& captions, std::string& out) {
    out += dump_json(captions_config_json(captions));
}

}  // namespace halyard

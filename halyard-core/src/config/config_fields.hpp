#pragma once
// Walks the described configuration records (config.hpp): the one field list behind the
// TOML reading, the JSON form and the settings writers. For the config module's own use.
//
//   for_each_setting(record, [&](auto field, auto& value) {
//       use(field.name, value);  // field: the field's descriptor
//   });

#include <cstddef>
#include <string_view>
#include <type_traits>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include "config/config.hpp"

namespace halyard {

template <class R>
concept ConfigRecord = boost::describe::has_describe_members<R>::value;

template <ConfigRecord R>
using ConfigFields = boost::describe::describe_members<R, boost::describe::mod_public>;

template <class Field>
constexpr ConfigFieldKind kind_of(Field) {
    return config_field_kind<Field::pointer>;
}

// Calls f(field, value) for every field in declaration order; `record` may be const.
template <class R, class F>
    requires ConfigRecord<std::remove_const_t<R>>
void for_each_field(R& record, F&& f) {
    boost::mp11::mp_for_each<ConfigFields<std::remove_const_t<R>>>(
        [&](auto field) { f(field, record.*decltype(field)::pointer); });
}

// The same for the fields that are settings (the TOML keys).
template <class R, class F>
void for_each_setting(R& record, F&& f) {
    for_each_field(record, [&](auto field, auto& value) {
        if constexpr (kind_of(field) == ConfigFieldKind::setting) f(field, value);
    });
}

template <ConfigRecord R>
constexpr std::size_t setting_count() {
    std::size_t count = 0;
    boost::mp11::mp_for_each<ConfigFields<R>>([&](auto field) {
        if (kind_of(field) == ConfigFieldKind::setting) ++count;
    });
    return count;
}

// The name of the record's section in `AppConfig` (its TOML section and JSON key).
template <ConfigRecord R>
constexpr std::string_view section_key() {
    std::string_view key;
    boost::mp11::mp_for_each<ConfigFields<AppConfig>>([&](auto field) {
        using Section = std::remove_cvref_t<decltype(std::declval<AppConfig&>().*decltype(field)::pointer)>;
        if constexpr (std::is_same_v<Section, R>) key = field.name;
    });
    return key;
}

}  // namespace halyard

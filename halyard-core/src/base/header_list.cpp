/*
 * Splits a header value at its commas, quoted or not, and compares the trimmed elements with the
 * token until one matches.
 */
#include "base/header_list.hpp"

#include "base/text.hpp"

namespace halyard {

namespace {

// HTTP's optional white space: spaces and tabs only.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

bool header_has_token(std::string_view value, std::string_view token) {
    std::size_t pos = 0;
    // With `<=`, an empty last element is still compared; the step past the end stops the loop.
    while (pos <= value.size()) {
        std::size_t comma = value.find(',', pos);
        if (comma == std::string_view::npos) comma = value.size();
        if (ascii_iequals(trim_ows(value.substr(pos, comma - pos)), token)) return true;
        pos = comma + 1;
    }
    return false;
}

}  // namespace halyard

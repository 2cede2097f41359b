#include "base/float_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace halyard {

namespace {

// Fixed notation while the decimal point falls within (-4, 15] places of the first digit
// (0.0001 up to below 1e15), as the JSON library has always written floats: texts already
// written keep their shape, only their digits get shorter.
constexpr int min_fixed_point = -4;
constexpr int max_fixed_point = 15;

void append_exponent(std::string& out, int e) {
    out += e < 0 ? '-' : '+';
    const unsigned magnitude = static_cast<unsigned>(e < 0 ? -e : e);
    if (magnitude < 10) out += '0';  // at least two digits, as printf's %g
    char buf[8];
    const auto r = std::to_chars(buf, buf + sizeof buf, magnitude);
    out.append(buf, r.ptr);
}

}  // namespace

void append_float_text(std::string& out, double v) {
    if (std::signbit(v)) out += '-';
    if (v == 0) {
        out += "0.0";
        return;
    }
    // Scientific form of the shortest round trip: "d.ddde[+-]xx".
    char sci[40];
    const auto r = std::to_chars(sci, sci + sizeof sci, std::fabs(v), std::chars_format::scientific);
    const std::string_view text(sci, static_cast<std::size_t>(r.ptr - sci));
    const std::size_t e_at = text.find('e');
    char digit_buf[24];  // at most 17 significant digits
    std::size_t k = 0;
    for (const char c : text.substr(0, e_at))
        if (c != '.') digit_buf[k++] = c;
    const std::string_view digits(digit_buf, k);
    int exponent = 0;
    std::string_view exp_text = text.substr(e_at + 1);
    const bool negative_exponent = exp_text.front() == '-';
    if (exp_text.front() == '-' || exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    if (negative_exponent) exponent = -exponent;

    // value = 0.digits x 10^point
    const int n = static_cast<int>(k);
    const int point = exponent + 1;
    if (n <= point && point <= max_fixed_point) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
        out += ".0";
    } else if (0 < point && point <= max_fixed_point) {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (min_fixed_point < point && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out += digits.front();
        if (n > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        append_exponent(out, point - 1);
    }
}

}  // namespace halyard

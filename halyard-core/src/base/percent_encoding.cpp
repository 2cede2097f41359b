#include "base/percent_encoding.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace halyard {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_encode(std::string_view text) {
    // Boost.URL's unreserved set is exactly letters, digits and "-._~"; its default options
    // write upper-case hex and never turn a space into "+".
    return boost::urls::encode(text, boost::urls::unreserved_chars);
}

std::string percent_decode(std::string_view in, PlusSign plus) {
    // Boost.URL decodes only text that is validly encoded as a whole; browsers and clients
    // send stray '%' signs, which are kept as they are, so this decoder is lenient.
    std::string out;
    out.reserve(in.size());
    for (std::size_t k = 0; k < in.size(); ++k) {
        const char c = in[k];
        if (c == '+' && plus == PlusSign::space) {
            out += ' ';
        } else if (c == '%' && k + 2 < in.size() && hex_value(in[k + 1]) >= 0 && hex_value(in[k + 2]) >= 0) {
            out += static_cast<char>(hex_value(in[k + 1]) * 16 + hex_value(in[k + 2]));
            k += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace halyard

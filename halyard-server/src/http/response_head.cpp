/*
 * Collects the fields of an answer in a small list, where a later field replaces an earlier one of
 * the same name, then writes the status line and that list into one string. Content-Length is set
 * last, from the caller's number and not from the body, so a HEAD answer can announce a length it
 * does not send.
 */
#include "http/response_head.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

namespace halyard {

std::string response_head(const ServerResponse& response, unsigned version, AfterAnswer after,
                          std::size_t content_length) {
    const bool keep_alive = after == AfterAnswer::keep_alive;
    // The list holds views into the response, into literals and into the length buffer below, so
    // these must stay unchanged until the text is built.
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    fields.reserve(3 + response.headers.size());
    // A replaced field moves to the end and takes the spelling of the later name.
    const auto set = [&fields](std::string_view name, std::string_view value) {
        std::erase_if(fields, [&](const auto& f) { return boost::beast::iequals(f.first, name); });
        fields.emplace_back(name, value);
    };
    if (!response.content_type.empty()) set("Content-Type", response.content_type);
    for (const auto& [name, value] : response.headers) set(name, value);
    // HTTP/1.1 stays open unless told, HTTP/1.0 closes unless told.
    if (version >= 11 && !keep_alive) set("Connection", "close");
    if (version < 11 && keep_alive) set("Connection", "keep-alive");
    // A 64-bit number has at most 20 digits, so the conversion always fits.
    char length[24];
    const auto end = std::to_chars(length, length + sizeof length, content_length).ptr;
    set("Content-Length", std::string_view(length, static_cast<std::size_t>(end - length)));

    const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(response.status));
    std::string head;
    head.reserve(64 + response.content_type.size() + 32 * response.headers.size());
    head += "HTTP/";
    // Version 11 gives the digits 1 and 1, version 10 gives 1 and 0.
    head += static_cast<char>('0' + version / 10 % 10);
    head += '.';
    head += static_cast<char>('0' + version % 10);
    head += ' ';
    char code[8];
    head.append(code, std::to_chars(code, code + sizeof code, response.status).ptr);
    head += ' ';
    head.append(reason.data(), reason.size());
    head += "\r\n";
    for (const auto& [name, value] : fields) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    head += "\r\n";
    return head;
}

}  // namespace halyard

/*
 * Turns the raw path behind a mount prefix into an HTTP answer. The path is decoded and split into
 * names first, so a refused path gets its 404 before the file system is touched. The names are
 * then opened from the mount folder's descriptor, and the descriptor found serves both the type
 * check and the read. A folder is either redirected to its form with a trailing slash or replaced
 * by its index.html.
 */
#include "http/static_files.hpp"

#include <array>
#include <span>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "base/file_util.hpp"
#include "base/percent_encoding.hpp"
#include "base/text.hpp"
#include "http/open_beneath.hpp"

namespace halyard {

namespace fs = std::filesystem;

// Names are split after decoding, so an encoded slash separates them like a plain one:
// "/..%2Fsecret.txt" becomes "../secret.txt" and is refused at its first name.
std::optional<StaticRequestPath> static_request_path(std::string_view rest) {
    if (rest.empty()) rest = "/";
    // A rest such as "x", left over from "/static/operatorx", names a neighbour of the mount and
    // nothing inside it.
    if (rest.front() != '/') return std::nullopt;
    const std::string decoded = percent_decode(rest.substr(1), PlusSign::literal);
    if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos) return std::nullopt;

    StaticRequestPath out;
    out.wants_folder = decoded.empty();
    std::size_t pos = 0;
    while (pos < decoded.size()) {
        std::size_t slash = decoded.find('/', pos);
        if (slash == std::string::npos) slash = decoded.size();
        std::string seg = decoded.substr(pos, slash - pos);
        if (seg.empty() || seg == "." || seg == ".." || seg.find(':') != std::string::npos) return std::nullopt;
        out.names.push_back(std::move(seg));
        // True only for a slash that is the last character. In "sub/" the slash is at 3 and the
        // size is 4, so pos becomes 4 and the loop ends before an empty last name could be
        // refused.
        if (slash == decoded.size() - 1) out.wants_folder = true;
        pos = slash + 1;
    }
    return out;
}

std::string_view media_type_for(const fs::path& file) {
    // The size must match the entries: a spare slot would hold empty views and match a file
    // without an extension.
    static const std::array<std::pair<std::string_view, std::string_view>, 26> types{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".wav", "audio/wav"},
        {".mp3", "audio/mpeg"},
        {".ogg", "audio/ogg"},
        {".wasm", "application/wasm"},
        {".xml", "application/xml"},
        {".pdf", "application/pdf"},
        {".webmanifest", "application/manifest+json"},
    }};
    // Just the last extension counts, in lower case: "app.js.map" gives ".map" and "A.PNG" gives
    // ".png".
    const std::string ext = ascii_lower(file.extension().string());
    for (const auto& [e, type] : types) {
        if (e == ext) return type;
    }
    return "application/octet-stream";
}

ServerResponse serve_static(const StaticMount& mount, std::string_view rest, std::string_view request_path) {
    const auto wanted = static_request_path(rest);
    if (!wanted) return empty_response(404);
    // Every name is opened below the mount's own descriptor without following links, so
    // a link put in place at any moment cannot lead the read outside the folder.
    const auto folder = open_folder(mount.folder.string());
    if (!folder) return empty_response(404);
    const std::vector<std::string_view> names(wanted->names.begin(), wanted->names.end());
    auto found = open_beneath(folder->get(), names);
    if (!found) return empty_response(404);
    struct stat st {};
    // Asked of the open descriptor and not of a path, so the answer concerns the very file that is
    // read below.
    if (::fstat(found->get(), &st) != 0) return empty_response(404);
    std::string_view file_name = names.empty() ? std::string_view() : names.back();
    if (S_ISDIR(st.st_mode)) {
        if (!wanted->wants_folder) {
            ServerResponse r = empty_response(307);
            r.headers.emplace_back("Location", std::string(request_path) + "/");
            return r;
        }
        static constexpr std::string_view index_name = "index.html";
        auto index = open_beneath(found->get(), std::span(&index_name, 1));
        if (!index) return empty_response(404);
        found = std::move(index);
        // The index has taken the folder's place, so st is filled again; an index.html that is
        // itself a folder then ends as 404 at the next check.
        if (::fstat(found->get(), &st) != 0) return empty_response(404);
        file_name = index_name;
    } else if (wanted->wants_folder) {
        return empty_response(404);
    }
    if (!S_ISREG(st.st_mode)) return empty_response(404);
    auto content = read_descriptor_bytes(found->get());
    // The file was found and opened, so a failed read is a 500 and not a 404.
    if (!content) return empty_response(500);
    return ServerResponse{200, std::string(media_type_for(fs::path(std::string(file_name)))), std::move(*content), {}};
}

}  // namespace halyard

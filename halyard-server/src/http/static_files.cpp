#include "http/static_files.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace halyard {

namespace fs = std::filesystem;

namespace {

std::string percent_decode(std::string_view in) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(in.size());
    for (std::size_t k = 0; k < in.size(); ++k) {
        if (in[k] == '%' && k + 2 < in.size() && hex(in[k + 1]) >= 0 && hex(in[k + 2]) >= 0) {
            out += static_cast<char>(hex(in[k + 1]) * 16 + hex(in[k + 2]));
            k += 2;
        } else {
            out += in[k];
        }
    }
    return out;
}

// True when `inner` is `outer` or lies below it (both already resolved).
bool lies_within(const fs::path& outer, const fs::path& inner) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *o != *i) return false;
    }
    return true;
}

bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

StaticLookup resolve_static_path(const fs::path& folder, std::string_view rest, std::string_view request_path) {
    const StaticLookup none{};
    if (rest.empty()) rest = "/";
    if (rest.front() != '/') return none;
    const std::string decoded = percent_decode(rest.substr(1));
    if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos) return none;

    std::vector<std::string_view> segments;
    bool wants_folder = decoded.empty();
    std::size_t pos = 0;
    while (pos < decoded.size()) {
        std::size_t slash = decoded.find('/', pos);
        if (slash == std::string::npos) slash = decoded.size();
        const std::string_view seg = std::string_view(decoded).substr(pos, slash - pos);
        if (seg.empty() || seg == "." || seg == ".." || seg.find(':') != std::string_view::npos) return none;
        segments.push_back(seg);
        if (slash == decoded.size() - 1) wants_folder = true;
        pos = slash + 1;
    }

    std::error_code ec;
    const fs::path base = fs::weakly_canonical(folder, ec);
    if (ec) return none;
    fs::path target = base;
    for (const auto seg : segments) target /= fs::path(std::string(seg));
    const fs::path resolved = fs::weakly_canonical(target, ec);
    if (ec || !lies_within(base, resolved)) return none;

    if (fs::is_directory(resolved, ec)) {
        if (!wants_folder) return StaticLookup{StaticLookup::redirect, {}, std::string(request_path) + "/"};
        const fs::path index = resolved / "index.html";
        if (regular_file(index)) return StaticLookup{StaticLookup::file, index, {}};
        return none;
    }
    if (wants_folder) return none;
    if (regular_file(resolved)) return StaticLookup{StaticLookup::file, resolved, {}};
    return none;
}

std::string_view media_type_for(const fs::path& file) {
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
    const std::string ext = ascii_lower(file.extension().string());
    for (const auto& [e, type] : types) {
        if (e == ext) return type;
    }
    return "application/octet-stream";
}

ServerResponse serve_static(const StaticMount& mount, std::string_view rest, std::string_view request_path) {
    const StaticLookup found = resolve_static_path(mount.folder, rest, request_path);
    if (found.kind == StaticLookup::redirect) {
        ServerResponse r = empty_response(307);
        r.headers.emplace_back("Location", found.location);
        return r;
    }
    if (found.kind != StaticLookup::file) return empty_response(404);
    std::ifstream in(found.path, std::ios::binary);
    if (!in) return empty_response(404);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return empty_response(500);
    return ServerResponse{200, std::string(media_type_for(found.path)), std::move(content), {}};
}

}  // namespace halyard

#pragma once
// Static folders served by URL prefix. A request path is decoded once and never leaves
// its folder: "." and ".." segments, empty segments, backslashes, NUL and drive forms are
// refused, and the resolved file must lie inside the resolved folder.

#include <filesystem>
#include <string>
#include <string_view>

#include "http/http_types.hpp"

namespace halyard {

struct StaticMount {
    std::string prefix;             // e.g. "/static/operator", without trailing "/"
    std::filesystem::path folder;   // joined to the project root once, at start-up
};

struct StaticLookup {
    enum Kind { file, redirect, not_found } kind = not_found;
    std::filesystem::path path;  // kind file
    std::string location;        // kind redirect
};

// `rest` is the raw request path after the mount prefix: empty or beginning with "/".
// `request_path` is the whole raw path, used for the redirect of a folder named without
// its trailing "/".
StaticLookup resolve_static_path(const std::filesystem::path& folder, std::string_view rest,
                                 std::string_view request_path);

// The media type of a file by its extension; "application/octet-stream" when unknown.
std::string_view media_type_for(const std::filesystem::path& file);

// The answer for a GET or HEAD below the mount: the file (read now), a redirect, or 404
// with an empty body.
ServerResponse serve_static(const StaticMount& mount, std::string_view rest, std::string_view request_path);

}  // namespace halyard

#pragma once
// Static folders served by URL prefix. A request path is decoded once and never leaves
// its folder: "." and ".." segments, empty segments, backslashes, NUL and drive forms are
// refused, and every name is opened below the folder's descriptor without following any
// symbolic link (http/open_beneath.hpp). Called on the blocking pool: it reads files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_types.hpp"

namespace halyard {

struct StaticMount {
    std::string prefix;             // e.g. "/static/operator", without trailing "/"
    std::filesystem::path folder;   // joined to the project root once, at start-up
};

// A request path below a mount, decoded once and split into the names to open; none
// when it could name anything outside the folder ("." or ".." segments, empty segments,
// backslashes, NUL, drive forms).
struct StaticRequestPath {
    std::vector<std::string> names;
    bool wants_folder = false;  // empty, or ends in "/": a folder's index.html
};
// `rest` is the raw request path after the mount prefix: empty or beginning with "/".
std::optional<StaticRequestPath> static_request_path(std::string_view rest);

// The media type of a file by its extension; "application/octet-stream" when unknown.
std::string_view media_type_for(const std::filesystem::path& file);

// The answer for a GET or HEAD below the mount: the file (read now), a redirect of a
// folder named without its trailing "/" (`request_path` is the whole raw path), or 404
// with an empty body.
ServerResponse serve_static(const StaticMount& mount, std::string_view rest, std::string_view request_path);

}  // namespace halyard

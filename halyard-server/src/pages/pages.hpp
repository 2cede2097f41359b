#pragma once
// The pages of the server: the root redirect, the operator panel and the captions page
// (files of the project folder, read at every request), the overlay page built from its
// query, and the guess of the project folder from the current directory.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/http_types.hpp"
#include "http/request_input.hpp"

namespace halyard {

inline constexpr std::string_view operator_page_file = "frontend/operator-panel/index.html";
inline constexpr std::string_view captions_page_file = "frontend/captions-overlay/index.html";

// The whole file below the project root as text; the system's message when it cannot be
// read, "stream did not contain valid UTF-8" when it is not UTF-8.
Result<std::string> read_frontend_file(const std::filesystem::path& project_root, std::string_view relative);

ServerResponse root_redirect();
ServerResponse operator_page(const std::filesystem::path& project_root);
ServerResponse captions_page(const std::filesystem::path& project_root);

// The parameter read as an unsigned 32-bit decimal number ("+" allowed), else the default.
std::uint32_t query_u32(const QueryMap& query, std::string_view name, std::uint32_t fallback);
std::string desktop_overlay_html(const QueryMap& query);
ServerResponse desktop_overlay_page(const QueryMap& query);

// The current directory when it holds an entry "frontend", else its parent when that
// does; otherwise an error.
Result<std::filesystem::path> infer_project_root();

}  // namespace halyard

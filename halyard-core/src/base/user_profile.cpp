/*
 * Copies out the first non-empty value of two environment variables, since getenv's pointer may
 * not stay valid.
 */
#include "base/user_profile.hpp"

#include <cstdlib>

namespace halyard {

std::optional<std::string> user_profile_folder() {
    for (const char* name : {"USERPROFILE", "HOME"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return std::string(value);
    }
    return std::nullopt;
}

}  // namespace halyard

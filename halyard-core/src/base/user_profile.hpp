#pragma once
// The user's profile folder as the environment names it, the one rule for every default
// that lives below it (the translation logs, the folder dialog's fall-back).
//
// Threading: any thread; it only reads the environment.

#include <optional>
#include <string>

namespace halyard {

// USERPROFILE when it is set and not empty (as on Windows), else HOME when it is set and
// not empty; none when neither is. The text as the environment holds it.
std::optional<std::string> user_profile_folder();

}  // namespace halyard

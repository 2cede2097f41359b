#pragma once
// The page the browser shows at the end of a sign-in, built by the program itself. Pure
// functions, safe from any thread.

#include <string>
#include <string_view>

#include "sign_in/sign_in.hpp"

namespace halyard {

// A small HTML5 document with the outcome's title and message, both escaped.
std::string sign_in_result_page(const SignInResult& result);

}  // namespace halyard

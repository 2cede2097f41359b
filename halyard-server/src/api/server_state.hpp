#pragma once
// What every handler receives: built once by `serve`, never changed afterwards.

#include <filesystem>
#include <memory>

namespace halyard {

class SessionRuntime;
class DesktopIntegration;
class SignInState;

struct ServerState {
    std::shared_ptr<SessionRuntime> runtime;
    std::filesystem::path project_root;
    std::shared_ptr<DesktopIntegration> desktop;
    std::shared_ptr<SignInState> sign_in;
};

}  // namespace halyard

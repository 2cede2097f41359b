#pragma once
// The desktop application: the event loop on the main thread, the menu, and the set-up
// step that starts the local server and opens the operator window.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/program_quit.hpp"
#include "app/start_failure.hpp"
#include "base/error.hpp"
#include "desktop/desktop_bridge.hpp"
#include "desktop/quit_signals.hpp"

namespace halyard::desktop {

// What the server task tells the desktop, from any thread: that it listens, or that it
// has failed (with what the operator is to read of the failure).
struct ServerEvents {
    std::function<void()> listening;
    std::function<void(const StartFailure& failure)> failed;
};

// Starts the local server as a task that nobody waits for; it gets host, port, the project
// folder and the bridge, and is its bridge's only holder.
using ServerStarter = std::function<void(std::string host, std::uint16_t port, std::filesystem::path project_root,
                                         std::shared_ptr<DesktopBridge> bridge, ServerEvents events)>;

// Guesses the project folder from the current directory (the server's inference).
using ProjectRootGuess = std::function<Result<std::filesystem::path>()>;

// Builds the application and runs its event loop; returns only when building fails. The
// process ends from inside, with the event loop's exit code (1 after a failed set-up).
// The menu's Quit, closing the last window and the signals that `quit_signals` catches
// (installed by the caller before anything slow) ask `quit` (which keeps the runtime the
// server makes): the session is stopped first, so that its translation log is written,
// and the program then ends with 0; asked again meanwhile (not by a hangup), it ends at
// once.
Status run_desktop(int& argc, char** argv, ServerStarter start_server, ProjectRootGuess infer_project_root,
                   std::shared_ptr<ProgramQuit> quit, std::unique_ptr<QuitSignals> quit_signals);

}  // namespace halyard::desktop

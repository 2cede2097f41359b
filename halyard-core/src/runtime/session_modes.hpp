#pragma once
// The session modes a start request may name, in one table: the mode's name, whether it
// reads an audio file, and the starter of its task. Adding a mode is adding a row.
// The table is constant; it is read from any thread.

#include <memory>
#include <span>
#include <string_view>

#include "async/channel.hpp"
#include "async/task.hpp"

namespace halyard {

class SessionRuntime;
struct StartRequest;

enum class ModeInput {
    audio_device,  // the request's device (or the configured one)
    audio_file,    // the request must name a non-blank audio file
    none,
};

// Spawns the mode's task on the runtime's executor; it ends when `stop` fires. A reference,
// so that every row of the table names a starter by its type.
using ModeTaskStarter = TaskHandle (&)(const std::shared_ptr<SessionRuntime>& runtime, const StartRequest& request,
                                       StopReceiver stop);

struct SessionMode {
    std::string_view name;
    ModeInput input;
    ModeTaskStarter start_task;
};

// Every mode, in the order they are listed to the operator.
std::span<const SessionMode> session_modes();
// The mode of that exact name, or null.
const SessionMode* find_session_mode(std::string_view name);

}  // namespace halyard

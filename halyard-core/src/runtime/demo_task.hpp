#pragma once
// The demo session: a fixed caption script, played on the runtime's executor until the
// stop signal fires. Needs no audio and no service.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"

namespace halyard {

class SessionRuntime;

boost::asio::awaitable<void> run_demo(std::shared_ptr<SessionRuntime> runtime, StopReceiver stop);

}  // namespace halyard

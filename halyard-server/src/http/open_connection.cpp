/*
 * Keeps the current owner's close callback and whether the end has come, so that stop and hold
 * work in either order.
 */
#include "http/open_connection.hpp"

#include <utility>

namespace halyard {

OpenConnection::OpenConnection(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}

void OpenConnection::hold(std::function<void()> close) {
    close_ = std::move(close);
    if (serving_ == Serving::stopped && close_) close_();
}

void OpenConnection::let_go() { close_ = nullptr; }

void OpenConnection::stop() {
    serving_ = Serving::stopped;
    if (close_) close_();
}

}  // namespace halyard

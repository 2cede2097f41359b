#pragma once
// Runs window work on the GUI thread and hands the result back to the calling thread.
// A call made on the GUI thread itself runs at once, so it can never wait for itself.

#include <exception>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include "base/error.hpp"

namespace halyard::desktop {

template <class F>
auto run_on_gui(QObject* context, F&& f) -> Result<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if (QThread::currentThread() == context->thread()) {
        if constexpr (std::is_void_v<R>) {
            f();
            return {};
        } else {
            return f();
        }
    }
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    // When the event loop drops the call (the context is gone), the promise is destroyed
    // unfulfilled and the waiting thread gets a broken promise instead of waiting forever.
    const bool posted = QMetaObject::invokeMethod(
        context,
        [promise, fn = std::forward<F>(f)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    promise->set_value();
                } else {
                    promise->set_value(fn());
                }
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        },
        Qt::QueuedConnection);
    if (!posted) return fail("the desktop event loop is not running");
    try {
        if constexpr (std::is_void_v<R>) {
            future.get();
            return {};
        } else {
            return future.get();
        }
    } catch (const std::future_error&) {
        return fail("the desktop event loop is not running");
    } catch (const std::exception& e) {
        return fail(std::string("window operation failed: ") + e.what());
    } catch (...) {
        return fail("window operation failed");
    }
}

}  // namespace halyard::desktop

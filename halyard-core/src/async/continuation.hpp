#pragma once
// A completion-token adapter for an operation that a coroutine starts as the next step of
// its own work: when the operation completes at once (a read that finds its bytes already
// there), the coroutine resumes on the same worker right after its current step, instead of
// through the shared queue, which hands it to another worker and wakes that one first.
// Otherwise the operation behaves as with the token it wraps.
//
//     auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, as_continuation(use_tuple));
//
// Threading: as the wrapped token.

#include <type_traits>
#include <utility>

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>

namespace halyard {

template <class Token>
struct as_continuation_t {
    Token token;
};

template <class Token>
constexpr as_continuation_t<std::decay_t<Token>> as_continuation(Token&& token) {
    return {std::forward<Token>(token)};
}

namespace detail {

template <class Handler>
struct continuation_handler {
    Handler handler;

    template <class... Args>
    void operator()(Args&&... args) {
        std::move(handler)(std::forward<Args>(args)...);
    }
};

// Found through the handler's type: the library then queues an immediate completion on the
// thread that started the operation.
template <class Handler>
bool asio_handler_is_continuation(continuation_handler<Handler>*) {
    return true;
}

}  // namespace detail
}  // namespace halyard

template <class Token, class... Signatures>
struct boost::asio::async_result<halyard::as_continuation_t<Token>, Signatures...>
    : boost::asio::async_result<Token, Signatures...> {
    template <class Initiation>
    struct init_wrapper {
        Initiation initiation;

        template <class Handler, class... Args>
        void operator()(Handler&& handler, Args&&... args) {
            std::move(initiation)(
                halyard::detail::continuation_handler<std::decay_t<Handler>>{std::forward<Handler>(handler)},
                std::forward<Args>(args)...);
        }
    };

    template <class Initiation, class RawToken, class... Args>
    static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
        return boost::asio::async_result<Token, Signatures...>::initiate(
            init_wrapper<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)},
            std::forward<RawToken>(token).token, std::forward<Args>(args)...);
    }
};

// The wrapped handler's executor, allocator and cancellation slot serve unchanged.
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, halyard::detail::continuation_handler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
    static typename Associator<Handler, DefaultCandidate>::type get(
        const halyard::detail::continuation_handler<Handler>& h) noexcept {
        return Associator<Handler, DefaultCandidate>::get(h.handler);
    }
    static auto get(const halyard::detail::continuation_handler<Handler>& h, const DefaultCandidate& c) noexcept
        -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
        return Associator<Handler, DefaultCandidate>::get(h.handler, c);
    }
};

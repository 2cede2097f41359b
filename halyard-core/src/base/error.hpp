#pragma once
// The one error type: a message plus the chain of context messages wrapped around it.
// Whoever shows an error shows the outermost message (`message()`); `full()` adds the causes.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace halyard {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // Wraps this error in an outer context message.
    Error context(std::string outer) const& {
        Error e = *this;
        e.chain_.insert(e.chain_.begin(), std::move(outer));
        return e;
    }
    Error context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }

    // The outermost message.
    const std::string& message() const {
        static const std::string empty;
        return chain_.empty() ? empty : chain_.front();
    }
    // The innermost message: the original cause.
    const std::string& root_cause() const {
        static const std::string empty;
        return chain_.empty() ? empty : chain_.back();
    }
    // Outermost first.
    const std::vector<std::string>& chain() const { return chain_; }
    // "outer: cause: cause".
    std::string full() const {
        std::string out;
        for (const auto& m : chain_) {
            if (!out.empty()) out += ": ";
            out += m;
        }
        return out;
    }

    bool operator==(const Error&) const = default;

private:
    std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The causes of an error below a first line, for a terminal or a report: an empty line,
// "Caused by:" and one line per cause, indented by four blanks, or, when there are two or
// more, each numbered from 0 in five columns. Nothing when there are none.
inline std::string caused_by_lines(const std::vector<std::string>& causes) {
    if (causes.empty()) return {};
    std::string out = "\n\nCaused by:";
    if (causes.size() == 1) return out + "\n    " + causes.front();
    for (std::size_t i = 0; i < causes.size(); ++i) out += fmt::format("\n{:>5}: {}", i, causes[i]);
    return out;
}

// The detailed form of an error: its message, then its causes as `caused_by_lines` writes them.
inline std::string error_report(const Error& error) {
    const auto& chain = error.chain();
    if (chain.empty()) return {};
    return chain.front() + caused_by_lines({chain.begin() + 1, chain.end()});
}

// Adds an outer context message to a failed result; a success passes unchanged.
template <class T>
Result<T> with_context(Result<T> r, std::string outer) {
    if (!r) return std::unexpected<Error>(std::move(r.error()).context(std::move(outer)));
    return r;
}

}  // namespace halyard

/*
 * Plays three fixed caption pairs in an endless loop, showing each pair first as a shortened
 * tentative text and then in full as final text. tentative_prefix makes the short form, and
 * wait_or_stop both paces the steps and lets the stop signal end the loop during a pause. The
 * caption state is changed only through the runtime's update_captions.
 */
#include "runtime/demo_task.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "runtime/runtime.hpp"

namespace halyard {

namespace asio = boost::asio;

// ---- demo ----

namespace {

struct DemoPair {
    const char* source;
    const char* target;
};
constexpr DemoPair demo_script[] = {
    {"Dzien dobry, zaczynamy test napisow.", "Good morning, we are starting the caption test."},
    {"To jest system do tlumaczenia wystapienia na zywo.", "This is a system for translating a live talk."},
    {"W trybie produkcyjnym backend bedzie dzialal w Vireo.", "In production mode, the backend will run in Vireo."},
};

// The first max(8, floor(c / 2)) characters of the text.
std::string tentative_prefix(std::string_view text) {
    // The first source line has 36 characters, so n is 18 and the tentative text is "Dzien dobry,
    // zaczy".
    const std::size_t n = std::max<std::size_t>(8, char_count(text) / 2);
    std::size_t pos = 0;
    // Steps over whole characters, so the cut never splits a multi-byte one; the check on pos ends
    // the loop for texts shorter than n.
    for (std::size_t i = 0; i < n && pos < text.size(); ++i) next_scalar(text, pos);
    return std::string(text.substr(0, pos));
}

// True when the stop signal arrived before the time ran out.
asio::awaitable<bool> wait_or_stop(const StopReceiver& stop, std::chrono::steady_clock::duration d) {
    const std::size_t first = co_await first_ready(stop.ready(), sleep_for(d));
    co_return first == 0;
}

}  // namespace

asio::awaitable<void> run_demo(std::shared_ptr<SessionRuntime> runtime, StopReceiver stop) {
    co_await runtime->update_captions(
        [](CaptionState& c) { return c.set_status("demo running", std::string("running")); });
    for (std::uint64_t step = 0;; ++step) {
        // The divisor must equal the number of pairs in demo_script.
        const DemoPair& pair = demo_script[step % 3];
        // Read anew for each pair, so a changed language setting shows from the next pair on. The
        // two references below point into this local copy, which outlives both updates.
        const AppConfig config = co_await runtime->current_config();
        const std::string& source_lang = config.deepl.source_language;
        const std::string& target_lang = config.deepl.target_language;
        const std::string tentative_source = tentative_prefix(pair.source);
        const std::string tentative_target = tentative_prefix(pair.target);
        co_await runtime->update_captions([&](CaptionState& c) {
            return c.apply_text(tentative_source, tentative_target, Finality::tentative, source_lang, target_lang);
        });
        // The pauses of 800 ms and 2200 ms give each pair about three seconds.
        if (co_await wait_or_stop(stop, std::chrono::milliseconds(800))) co_return;
        co_await runtime->update_captions([&](CaptionState& c) {
            return c.apply_text(pair.source, pair.target, Finality::final, source_lang, target_lang);
        });
        if (co_await wait_or_stop(stop, std::chrono::milliseconds(2200))) co_return;
    }
}

}  // namespace halyard

#include "socket/overlay_loop.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/channel.hpp"
#include "async/task.hpp"
#include "runtime/runtime.hpp"
#include "socket/caption_connection.hpp"
#include "socket/frame_writer.hpp"
#include "socket/overlay_condense.hpp"
#include "socket/overlay_view.hpp"

namespace halyard {

namespace asio = boost::asio;

namespace {

// An overlay frame as the writer sends it: the text its snapshot's frames share and the
// view's own members, in their places, in one gathered write that copies neither.
SharedFramePtr overlay_frame(DueOverlayFrame due) {
    auto held = std::make_shared<const DueOverlayFrame>(std::move(due));
    const FramePieces pieces = held->pieces();
    static_assert(std::tuple_size_v<FramePieces> <= SharedFrame::max_pieces);
    return std::make_shared<const SharedFrame>(held, SharedFrame::Pieces(pieces.begin(), pieces.end()));
}

// What wakes an overlay view, besides a condensation's outcome: the next published
// snapshot (or the broadcast's lag notice or end), its deadline, or its page's end. The
// view waits for these alone, however many sources it has, rather than for the first of
// several waits begun afresh on every pass: a long session publishes ten times a second
// and more, to every view.
struct OverlayWake {
    enum class Kind { broadcast, deadline, page_ended };
    Kind kind = Kind::page_ended;
    std::optional<BroadcastRecv<SnapshotPtr>> update;  // with `broadcast`
};
using WakeSender = UnboundedSender<OverlayWake>;

// Hands the view the broadcast's snapshots one at a time: the next only once the view has
// taken the one before (`taken`), so that the view reads nothing while it sends, and falls
// behind the broadcast and skips what it lost, as it would reading the broadcast itself.
// It runs on the connection's strand beside the view, which owns both receivers: what
// waits holds neither, so that a shut-down that destroys the waits of a running session
// never ends a receiver under the lock of its own channel, and once the view has ended
// this touches them no more.
struct HandOver {
    asio::cancellation_signal stop;  // emitted by the view when it ends
    bool view_running = true;
    bool running = true;
};

asio::awaitable<void> hand_over_snapshots(BroadcastReceiver<SnapshotPtr>* updates,
                                          UnboundedReceiver<std::monostate>* taken, std::shared_ptr<HandOver> hand,
                                          WakeSender wakes) {
    struct Running {
        HandOver& hand;
        ~Running() { hand.running = false; }
    } running{*hand};
    for (;;) {
        co_await updates->ready();
        if (!hand->view_running) co_return;
        auto update = updates->try_recv();
        if (!update) continue;
        const bool closed = update->is_closed();
        if (!wakes.send(OverlayWake{OverlayWake::Kind::broadcast, std::move(*update)}) || closed) co_return;
        co_await taken->ready();
        if (!hand->view_running || !taken->try_recv()) co_return;
    }
}

// Reads and drops the page's frames; their end (or a read error, after which the stream
// is done) ends the view.
asio::awaitable<void> watch_page(std::shared_ptr<CaptionConnection> connection, WakeSender wakes) {
    co_await connection->drop_page_frames();
    wakes.send(OverlayWake{OverlayWake::Kind::page_ended, std::nullopt});
}

// The view's timer, on the connection's strand: set for the earlier of its two deadlines,
// it wakes the view when that comes.
class DeadlineAlarm {
public:
    DeadlineAlarm(const asio::any_io_executor& ex, WakeSender wakes) : timer_(ex), wakes_(std::move(wakes)) {}
    ~DeadlineAlarm() { timer_.cancel(); }

    // `wait` from now, for `deadline`; nothing when it is set for that one already.
    void set(std::optional<double> deadline, std::chrono::nanoseconds wait) {
        if (deadline == armed_) return;
        armed_ = deadline;
        timer_.cancel();  // a wait under way ends with operation_aborted and wakes nobody
        if (!deadline) return;
        timer_.expires_after(wait);
        timer_.async_wait([wakes = wakes_](boost::system::error_code ec) mutable {
            if (!ec) wakes.send(OverlayWake{OverlayWake::Kind::deadline, std::nullopt});
        });
    }
    // It rang: set it again at the next pass, whatever the deadlines then are.
    void rang() { armed_.reset(); }

private:
    asio::steady_timer timer_;
    WakeSender wakes_;
    std::optional<double> armed_;
};

}  // namespace

asio::awaitable<void> run_overlay_view(std::shared_ptr<CaptionConnection> connection,
                                       std::shared_ptr<SessionRuntime> runtime, std::optional<std::string> lang,
                                       std::chrono::milliseconds write_bound) {
    const AppConfig config = co_await runtime->current_config();
    OverlayViewState view(config.captions, std::move(lang));
    auto [wakes_in, wakes] = unbounded_channel<OverlayWake>();
    auto [taken_in, taken] = unbounded_channel<std::monostate>();
    const auto ex = co_await asio::this_coro::executor;
    auto updates = runtime->subscribe_updates();
    auto hand = std::make_shared<HandOver>();
    asio::co_spawn(ex, hand_over_snapshots(&updates, &taken, hand, wakes_in),
                   asio::bind_cancellation_slot(hand->stop.slot(), asio::detached));
    // Whichever way the view ends, the hand-over lets go of the receiver first.
    struct StopHandOver {
        HandOver& hand;
        ~StopHandOver() {
            hand.view_running = false;
            if (hand.running) hand.stop.emit(asio::cancellation_type::terminal);
        }
    } stop_hand_over{*hand};
    const auto started = std::chrono::steady_clock::now();
    // The connection's monotonic clock, in seconds since it opened.
    auto now_monotonic_s = [started] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    // Views that open while the captions stand as last published share that snapshot, and
    // with it the text of their first frames.
    view.latest = snapshot_for_language(co_await runtime->published_snapshot(), view.lang);
    auto [results, condensed] = unbounded_channel<CondenseOutcome>();
    const auto writer = connection->attach_writer(write_bound);
    DeadlineAlarm alarm(ex, wakes_in);
    prepare_overlay_frame(view, view.latest, OverlayFrameKind::first, now_monotonic_s());
    co_await maybe_start_condense(now_monotonic_s(), *runtime, view, results);
    asio::co_spawn(ex, watch_page(connection, wakes_in), asio::detached);

    std::size_t pass = 0;
    bool snapshot_taken = false;  // the hand-over waits to be told before it reads on
    for (;;) {
        // A frame that is due goes out.
        if (auto due = take_due_frame(view, now_monotonic_s())) {
            std::optional<DisplayedCaption> displayed = std::move(due->displayed);
            if (!co_await writer->send(overlay_frame(std::move(*due)))) break;
            if (displayed) runtime->log_displayed_caption(std::move(*displayed));
        }
        // Then the view waits for what comes first: a wake, or the outcome of a
        // condensation in flight (the order in which the two are looked at turns with every
        // pass, so that a flood on one starves neither).
        alarm.set(earliest_overlay_deadline(view.pending_deadline, view.view_deadline),
                  next_overlay_wait(now_monotonic_s(), view.pending_deadline, view.view_deadline));
        if (std::exchange(snapshot_taken, false)) taken_in.send(std::monostate{});
        bool outcome_ready = false;
        if (view.condense_in_flight) {
            const bool outcome_first = pass++ % 2 == 1;
            const std::size_t winner = outcome_first ? co_await first_ready(condensed.ready(), wakes.ready())
                                                     : co_await first_ready(wakes.ready(), condensed.ready());
            outcome_ready = (winner == 0) == outcome_first;
        } else {
            co_await wakes.ready();
        }
        if (outcome_ready) {
            auto outcome = condensed.try_recv();
            if (!outcome) {
                view.condense_in_flight = false;
                continue;
            }
            apply_condense_outcome(view, *runtime, std::move(*outcome), now_monotonic_s());
            continue;
        }
        auto wake = wakes.try_recv();
        if (!wake || wake->kind == OverlayWake::Kind::page_ended) break;
        if (wake->kind == OverlayWake::Kind::deadline) {
            alarm.rang();
            const double t = now_monotonic_s();
            if (view.view_deadline && t >= *view.view_deadline) {
                prepare_overlay_frame(view, view.latest, OverlayFrameKind::paced, t);
                co_await maybe_start_condense(now_monotonic_s(), *runtime, view, results);
            }
            continue;
        }
        auto& update = *wake->update;
        if (update.is_closed()) break;
        snapshot_taken = true;
        if (update.is_lagged()) continue;  // the skipped snapshots are lost
        const AppConfig live = co_await runtime->current_config();
        view.overlay.set_settings(live.captions);
        view.latest = snapshot_for_language(std::move(update.value()), view.lang);
        prepare_overlay_frame(view, view.latest, OverlayFrameKind::paced, now_monotonic_s());
        co_await maybe_start_condense(now_monotonic_s(), *runtime, view, results);
    }
    connection->close();
}

}  // namespace halyard

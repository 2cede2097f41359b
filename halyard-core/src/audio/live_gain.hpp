#pragma once
// The live microphone gain in dB: one 32-bit float cell shared by reference count.
// The gain endpoint stores into it and every capture callback loads from it before
// each buffer, without a lock; copies of a LiveGain share the same cell.

#include <atomic>
#include <memory>

namespace halyard {

class LiveGain {
public:
    explicit LiveGain(float db = 0.0f) : cell_(std::make_shared<std::atomic<float>>(db)) {}

    float load() const { return cell_->load(std::memory_order_relaxed); }
    void store(float db) const { cell_->store(db, std::memory_order_relaxed); }

    // True when both share one cell.
    bool same_cell(const LiveGain& other) const { return cell_ == other.cell_; }

private:
    static_assert(std::atomic<float>::is_always_lock_free, "the audio callback needs a lock-free gain cell");
    std::shared_ptr<std::atomic<float>> cell_;
};

}  // namespace halyard

/*
 * Checks that a copied LiveGain reads what another thread stores through its own copy, while one
 * built separately has its own cell.
 */
#include "audio/live_gain.hpp"

#include <thread>

#include <gtest/gtest.h>

using halyard::LiveGain;

TEST(LiveGain, CopiesShareOneCellAcrossThreads) {
    LiveGain gain(-3.5f);
    LiveGain for_capture = gain;
    EXPECT_TRUE(for_capture.same_cell(gain));
    EXPECT_FALSE(LiveGain(-3.5f).same_cell(gain));
    EXPECT_EQ(for_capture.load(), -3.5f);
    std::jthread endpoint([g = gain] { g.store(6.25f); });
    endpoint.join();
    EXPECT_EQ(for_capture.load(), 6.25f);
}

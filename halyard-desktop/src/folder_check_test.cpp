/*
 * Checks the answers a folder look-up can give and the limit on look-ups out at once. A held disk
 * call plays the disk that does not answer: the look-up's thread stays in it and keeps its place,
 * while the caller goes on after its bound.
 */
#include "desktop/folder_check.hpp"

#include <chrono>
#include <filesystem>
#include <ostream>

#include <gtest/gtest.h>

#include "testkit/disk_holds.hpp"
#include "testkit/test_util.hpp"

namespace halyard::desktop {

// GoogleTest finds this by argument-dependent lookup, so it has to be in the enum's own namespace;
// failures then print names.
void PrintTo(FolderAnswer answer, std::ostream* out) {
    switch (answer) {
        case FolderAnswer::answered: *out << "answered"; return;
        case FolderAnswer::no_answer: *out << "no_answer"; return;
        case FolderAnswer::not_checked: *out << "not_checked"; return;
    }
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halyard::testing::DiskCall;
using halyard::testing::DiskHolds;
using halyard::testing::fresh_temp_dir;
using halyard::testing::poll_until;
using halyard::testing::write_all;

// Ample for a disk that answers on a loaded machine; a held look-up never answers.
constexpr auto answering_bound = 10s;

TEST(FolderCheckTest, WhateverADiskThatAnswersHoldsThereCountsAsAnswered) {
    const fs::path dir = fresh_temp_dir("halyard-folder-check");
    write_all(dir / "a file", "x");
    const FolderCheck check;
    // For the missing paths the look-up ends with an error or a "not found", which still shows
    // that the disk answered.
    for (const fs::path& folder : {dir, dir / "a file", dir / "missing", dir / "missing" / "deeper"}) {
        SCOPED_TRACE(folder.string());
        EXPECT_EQ(check.check(folder, answering_bound), FolderAnswer::answered);
    }
    fs::remove_all(dir);
}

TEST(FolderCheckTest, ALookUpThatIsHeldIsLeftBehindAndItsPlaceComesBackWhenItEnds) {
    const FolderCheck check(1);
    DiskHolds holds;
    holds.hold(DiskCall::check_dialog_folder);
    EXPECT_EQ(check.check("/held", 10ms), FolderAnswer::no_answer);
    // The 10 ms may pass before the new thread has reached the disk call; without this wait the
    // count below could still be 0.
    ASSERT_TRUE(holds.wait_for_held(DiskCall::check_dialog_folder));
    // Its one place is still taken: the next folder is not looked at.
    EXPECT_EQ(check.check("/next", answering_bound), FolderAnswer::not_checked);
    EXPECT_EQ(holds.made(DiskCall::check_dialog_folder), 1u);

    holds.release();
    // The place is given back on the look-up's own thread, some time after the release, so early
    // tries may still get `not_checked`.
    EXPECT_TRUE(poll_until([&] { return check.check("/", answering_bound) == FolderAnswer::answered; }, 10s));
}

TEST(FolderCheckTest, OnlySoManyLookUpsWaitAtOnce) {
    const FolderCheck check(FolderCheck::default_max_out);
    DiskHolds holds;
    holds.hold(DiskCall::check_dialog_folder);
    // Each round leaves one look-up behind, so after four rounds all four places are taken and the
    // fifth folder is refused.
    for (std::size_t i = 0; i < FolderCheck::default_max_out; ++i)
        EXPECT_EQ(check.check("/held", 10ms), FolderAnswer::no_answer);
    ASSERT_TRUE(holds.wait_for_held(DiskCall::check_dialog_folder, FolderCheck::default_max_out));
    EXPECT_EQ(check.check("/one more", answering_bound), FolderAnswer::not_checked);
    EXPECT_EQ(holds.made(DiskCall::check_dialog_folder), FolderCheck::default_max_out);
}

}  // namespace
}  // namespace halyard::desktop

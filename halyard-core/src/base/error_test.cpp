/*
 * Pins the text of an error report: a single cause is only indented, while several are numbered
 * from 0, outermost first, ending with the root.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace halyard {
namespace {

TEST(ErrorReport, ShowsCausesIndentedOrNumbered) {
    EXPECT_EQ(error_report(Error("plain")), "plain");
    EXPECT_EQ(error_report(Error("cause").context("outer")), "outer\n\nCaused by:\n    cause");
    EXPECT_EQ(error_report(Error("root").context("middle").context("outer")),
              "outer\n\nCaused by:\n    0: middle\n    1: root");
    EXPECT_EQ(caused_by_lines({}), "");
}

}  // namespace
}  // namespace halyard

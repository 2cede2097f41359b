/*
 * Pins the route table to a literal list of methods and paths, so adding, dropping, moving or
 * renaming a route has to be done here as well.
 */
#include "api/routes.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace halyard {
namespace {

TEST(RouteTable, ThirtyFiveRoutesInOrder) {
    // Written out by hand rather than derived from the table, in the order of its rows. The
    // WebSocket route is listed as GET because its handshake is an HTTP GET request.
    const std::vector<std::pair<std::string_view, std::string_view>> expected = {
        {"GET", "/"},
        {"GET", "/operator"},
        {"GET", "/captions"},
        {"GET", "/api/status"},
        {"GET", "/api/audio/devices"},
        {"GET", "/api/audio/test-files"},
        {"GET", "/api/glossary/local"},
        {"GET", "/api/glossary/remote"},
        {"POST", "/api/glossary/sync"},
        {"POST", "/api/control/start"},
        {"POST", "/api/control/stop"},
        {"POST", "/api/control/failover"},
        {"POST", "/api/audio/gain"},
        {"POST", "/api/audio/monitor"},
        {"POST", "/api/config/relay"},
        {"POST", "/api/config/logging"},
        {"POST", "/api/system/pick-directory"},
        {"POST", "/api/system/copy-text"},
        {"POST", "/api/system/open-url"},
        {"POST", "/api/auth/supabase/start"},
        {"GET", "/api/auth/supabase/status"},
        {"GET", "/auth/callback"},
        {"POST", "/api/captions/settings"},
        {"POST", "/api/captions/condense"},
        {"GET", "/api/captions/snapshot"},
        {"POST", "/api/captions/clear"},
        {"POST", "/api/captions/test"},
        {"GET", "/api/languages/options"},
        {"POST", "/api/languages"},
        {"GET", "/desktop-overlay"},
        {"GET", "/api/native-overlay/status"},
        {"GET", "/api/native-overlay/screens"},
        {"POST", "/api/native-overlay/start"},
        {"POST", "/api/native-overlay/stop"},
        {"GET", "/ws/captions"},
    };
    const auto& table = route_table();
    // Ends the test on a different count: the loop runs to the table's size and would read past
    // the end of `expected` if the table were longer.
    ASSERT_EQ(table.size(), expected.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        // When two rows trade places the counts still match, and the printed index shows where the
        // lists part.
        EXPECT_EQ(table[i].method, expected[i].first) << i;
        EXPECT_EQ(table[i].path, expected[i].second) << i;
    }
}

}  // namespace
}  // namespace halyard

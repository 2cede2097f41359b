#include "http/http_types.hpp"

#include <gtest/gtest.h>

namespace halyard {
namespace {

TEST(HostCheck, NamesOfThisServerOnly) {
    const struct {
        std::string_view host;
        bool ok;
    } cases[] = {
        {"127.0.0.1:8876", true},  {"localhost:8876", true},     {"LocalHost:8876", true},
        {"[::1]:8876", true},      {"127.0.0.1:8877", false},    {"127.0.0.1", false},
        {"localhost", false},      {"evil.example:8876", false}, {"127.0.0.1.evil:8876", false},
        {"", false},               {"[::1]", false},             {"localhost:8876x", false},
        {"127.0.0.1:", false},     {"localhost:08876", true},    {"[::2]:8876", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(host_names_this_server(c.host, 8876, "127.0.0.1"), c.ok);
    }
    // Without a port the header stands for 80, so the name refused in the table passes here.
    EXPECT_TRUE(host_names_this_server("localhost", 80, "127.0.0.1"));
}

}  // namespace
}  // namespace halyard

#include "base/header_list.hpp"

#include <gtest/gtest.h>

namespace halyard {
namespace {

TEST(HeaderList, FindsATokenAmongCommaSeparatedElements) {
    const struct {
        std::string_view value;
        bool has_upgrade;
    } cases[] = {
        {"Upgrade", true},
        {"keep-alive, Upgrade", true},
        {"UPGRADE,keep-alive", true},
        {" \tupgrade\t ", true},
        {",,upgrade,", true},
        {"", false},
        {"keep-alive", false},
        {"upgrade-now", false},
        {"up grade", false},
        {"\"upgrade\"", false},
        // HTTP's white space is spaces and tabs; other white space is part of the element.
        {"upgrade\xC2\xA0", false},
        {"\vupgrade", false},
    };
    for (const auto& c : cases) EXPECT_EQ(header_has_token(c.value, "upgrade"), c.has_upgrade) << c.value;
}

}  // namespace
}  // namespace halyard

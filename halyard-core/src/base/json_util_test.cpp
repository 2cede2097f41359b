#include "base/json_util.hpp"

#include <string>

#include <gtest/gtest.h>

namespace halyard {
namespace {

// A value built in the program has no bound of its own: the writers and the key sorter walk
// one far deeper than a thread's stack would hold in recursion.
TEST(JsonWalks, AValueNestedFarBeyondAnyStackIsWrittenAndSorted) {
    constexpr std::size_t levels = 100000;  // an object and an array each: 200,000 deep
    Json deep;
    Json* at = &deep;
    for (std::size_t i = 0; i < levels; ++i) {
        *at = Json::object();
        (*at)["z"] = 0;
        Json& list = (*at)["a"] = Json::array();
        at = &list.emplace_back();
    }
    std::string in_order, sorted;
    for (std::size_t i = 0; i < levels; ++i) in_order += R"({"z":0,"a":[)";
    for (std::size_t i = 0; i < levels; ++i) sorted += R"({"a":[)";
    in_order += "null";
    sorted += "null";
    for (std::size_t i = 0; i < levels; ++i) in_order += "]}";
    for (std::size_t i = 0; i < levels; ++i) sorted += R"(],"z":0})";

    EXPECT_EQ(dump_json(deep), in_order);
    EXPECT_EQ(dump_json(sorted_keys(deep)), sorted);
    // The layout of one member a line reads back as the same document (the library's reader
    // does not recurse either). No indent: its blanks would grow with the square of the depth.
    const std::string pretty = dump_json_pretty(deep, 0);
    EXPECT_EQ(dump_json(Json::parse(pretty)), in_order);
}

}  // namespace
}  // namespace halyard

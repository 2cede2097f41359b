#include "base/json_util.hpp"

#include <string>

#include <gtest/gtest.h>

namespace halyard {
namespace {

std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::string nested_objects(std::size_t levels) {
    std::string out;
    for (std::size_t i = 0; i < levels; ++i) out += R"({"a":)";
    out += "1";
    out.append(levels, '}');
    return out;
}

// Both readers hold every text from outside to one depth, counted over objects and arrays
// alike, and refuse a deeper one while reading it, naming who sent it.
TEST(OutsideJson, TextsNestedDeeperThanTheBoundAreRefusedNamingTheSender) {
    struct Case {
        const char* name;
        std::string text;
        bool refused;
    };
    const Case cases[] = {
        {"arrays at the bound", nested_arrays(max_json_depth), false},
        {"arrays one beyond", nested_arrays(max_json_depth + 1), true},
        {"objects at the bound", nested_objects(max_json_depth), false},
        {"objects one beyond", nested_objects(max_json_depth + 1), true},
        {"a realtime error far beyond", R"({"error":)" + nested_arrays(200000) + "}", true},
        {"open and never closed", std::string(100000, '['), true},
        {"brackets inside a text do not count", "[\"" + std::string(1000, '[') + "\"]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plain = parse_json(c.text, "whisper-server");
        const auto strict = parse_json_strict(c.text, "whisper-server");
        ASSERT_EQ(plain.has_value(), !c.refused);
        ASSERT_EQ(strict.has_value(), !c.refused);
        if (!c.refused) continue;
        for (const JsonRefusal& r : {plain.error(), strict.error()}) {
            EXPECT_EQ(r.fault, JsonFault::too_deep);
            EXPECT_EQ(r.error.message(), "whisper-server sent JSON nested more than 128 levels deep");
            EXPECT_EQ(r.error.chain().size(), 1u);
        }
    }
}

// A text that is not JSON is a syntax refusal with the reader's message, never an exception
// (a number beyond any double is the library's out_of_range, not its parse_error).
TEST(OutsideJson, TextsThatAreNotJsonAreSyntaxRefusals) {
    const char* cases[] = {R"({"text":1e999})", R"({"text":)", "not json", "", R"({"a":1} x)"};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        auto plain = parse_json(text, "DeepL");
        auto strict = parse_json_strict(text, "DeepL");
        ASSERT_FALSE(plain);
        ASSERT_FALSE(strict);
        EXPECT_EQ(plain.error().fault, JsonFault::syntax);
        EXPECT_EQ(strict.error().fault, JsonFault::syntax);
        EXPECT_FALSE(plain.error().error.message().starts_with("[json.exception")) << plain.error().error.message();
        EXPECT_EQ(plain.error().error.message(), strict.error().error.message());
    }
}

// A caller's own message goes around a syntax error; a refusal for depth already names the
// sender and reaches the operator as it is.
TEST(OutsideJson, OnlyASyntaxRefusalTakesTheCallersContext) {
    auto syntax = parse_json("{", "DeepL");
    ASSERT_FALSE(syntax);
    const Error wrapped = std::move(syntax.error()).context("error decoding response body");
    EXPECT_EQ(wrapped.message(), "error decoding response body");
    EXPECT_EQ(wrapped.chain().size(), 2u);

    auto deep = parse_json(nested_arrays(1000), "DeepL");
    ASSERT_FALSE(deep);
    EXPECT_EQ(std::move(deep.error()).context("error decoding response body").message(),
              "DeepL sent JSON nested more than 128 levels deep");
}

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

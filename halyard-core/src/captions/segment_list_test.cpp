/*
 * Checks SegmentList against a plain vector that receives the same segments. Both are copied
 * before each push, and the pairs are compared only once all pushes are done, so a push that
 * disturbs an earlier copy shows up. The expected JSON comes from the Json library, not from the
 * list's own writer.
 */
#include "captions/segment_list.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halyard {
namespace {

// Varies the fields with i so that escapes and absent values mix: 3 gives a quoted text, "de",
// start 3 and end 4, while 10 gives plain text, no language, start 10 and no end.
CaptionSegment numbered(std::size_t i) {
    return CaptionSegment{"piece " + std::to_string(i) + (i % 3 == 0 ? " \"q\"" : ""),
                          i % 2 ? std::optional<std::string>("de") : std::nullopt,
                          static_cast<std::int64_t>(i), i % 5 ? std::optional<std::int64_t>(i + 1) : std::nullopt};
}

std::string library_json(const std::vector<CaptionSegment>& segments) {
    Json a = Json::array();
    for (const auto& s : segments)
        a.push_back({{"text", s.text},
                     {"language", s.language ? Json(*s.language) : Json(nullptr)},
                     {"start_time", s.start_time ? Json(*s.start_time) : Json(nullptr)},
                     {"end_time", s.end_time ? Json(*s.end_time) : Json(nullptr)}});
    return a.dump();
}

// Copies taken along the way keep what they held while the list grows past block ends.
TEST(SegmentList, CopiesKeepTheirSegmentsWhileTheListGrows) {
    SegmentList list;
    std::vector<CaptionSegment> expected;
    std::vector<std::pair<SegmentList, std::vector<CaptionSegment>>> copies;
    for (std::size_t i = 0; i < 3 * SegmentList::block_size + 5; ++i) {
        copies.emplace_back(list, expected);
        list.push_back(numbered(i));
        expected.push_back(numbered(i));
    }
    copies.emplace_back(list, expected);
    for (const auto& [copy, segments] : copies) {
        ASSERT_EQ(copy.size(), segments.size());
        ASSERT_EQ(std::vector<CaptionSegment>(copy.begin(), copy.end()), segments);
        std::string out = "x";
        copy.write_json(out);
        // The leading "x" shows that write_json appends to the string; json_size leaves it out,
        // hence the minus one below.
        ASSERT_EQ(out, "x" + library_json(segments));
        ASSERT_EQ(copy.json_size(), out.size() - 1);
        ASSERT_EQ(copy, SegmentList(segments));
        if (!segments.empty()) {
            EXPECT_EQ(copy.back(), segments.back());
            EXPECT_EQ(copy[segments.size() / 2], segments[segments.size() / 2]);
            EXPECT_TRUE(copy.contains(segments.front()));
        }
        EXPECT_FALSE(copy.contains(numbered(10'000)));
    }
    // A copy that grows on its own leaves the list alone.
    SegmentList branch = copies[10].first;
    // The copy holds segments 0 to 9, so 99 lands at index 10, where the list holds 10.
    branch.push_back(numbered(99));
    EXPECT_EQ(copies[10].first.size(), 10u);
    EXPECT_EQ(list[10], numbered(10));
    EXPECT_NE(branch, list);

    list.clear();
    std::string out;
    list.write_json(out);
    EXPECT_EQ(out, "[]");
    EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace halyard

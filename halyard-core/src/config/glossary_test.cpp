#include "config/glossary.hpp"

#include <fstream>

#include <gtest/gtest.h>

namespace halyard {
namespace {

TEST(Glossary, ParsesLines) {
    struct Case {
        std::string line;
        std::optional<GlossaryEntry> entry;
    };
    const Case cases[] = {
        {"apple\t\tjabłko", GlossaryEntry{"apple", "jabłko"}},
        {"apple\t", std::nullopt},
        {"   # comment\tx", std::nullopt},
        {"a#b\tc#d", GlossaryEntry{"a#b", "c#d"}},
        {"no tab here", std::nullopt},
        {"  stage \t scena\tgłówna ", GlossaryEntry{"stage", "scena\tgłówna"}},
        {"\xEF\xBB\xBF# not a comment\tx", GlossaryEntry{"\xEF\xBB\xBF# not a comment", "x"}},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_glossary_line(c.line), c.entry) << c.line;
}

TEST(Glossary, CrlfAndLfGiveTheSameEntries) {
    EXPECT_EQ(parse_glossary_tsv("a\tb\r\nc\td\r\n"), parse_glossary_tsv("a\tb\nc\td"));
    EXPECT_EQ(parse_glossary_tsv("a\tb\r\nc\td").size(), 2u);
}

TEST(Glossary, LoadsFileAndReportsUnreadableAsEmpty) {
    const auto root = std::filesystem::temp_directory_path() / ("halyard-glossary-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "config");
    {
        std::ofstream(root / "config" / "glossary.tsv") << "# terms\nstage\tscena\n";
    }
    GlossaryConfig cfg;
    auto info = load_local_glossary(root, cfg, "gid");
    EXPECT_EQ(info.entry_count, 1u);
    EXPECT_EQ(info.tsv, "# terms\nstage\tscena\n");
    EXPECT_EQ(dump_json(info.to_json()),
              "{\"active_glossary_id\":\"gid\",\"local_path\":\"" + (root / "config" / "glossary.tsv").string() +
                  "\",\"entry_count\":1,\"entries\":[{\"source\":\"stage\",\"target\":\"scena\"}],"
                  "\"tsv\":\"# terms\\nstage\\tscena\\n\",\"source_lang\":\"pl\",\"target_lang\":\"en\","
                  "\"name\":\"Lumora Live PL-EN\"}");

    cfg.local_path = "";  // the project root itself: a folder, not a file
    info = load_local_glossary(root, cfg, "");
    EXPECT_EQ(info.entry_count, 0u);
    EXPECT_EQ(info.tsv, "");
    {
        std::ofstream(root / "bad.tsv") << "a\tb\xFF\n";
    }
    cfg.local_path = "bad.tsv";
    EXPECT_EQ(load_local_glossary(root, cfg, "").entry_count, 0u);
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace halyard

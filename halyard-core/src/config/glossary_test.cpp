/*
 * Checks the glossary reader from a single line up to files on disk. The parser tests compare
 * entries directly; the file tests write a file below a temporary folder, load it through the
 * configured path and look at the record. A file that cannot be used gives a record with no
 * entries instead of an error, so the checks read fields, not a status. The size test also counts
 * log lines, and its writes must stay in order: the warning is given again only after a short file
 * was loaded in between.
 */
#include "config/glossary.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "testkit/log_capture.hpp"
#include "testkit/test_util.hpp"

namespace halyard {
namespace {

TEST(Glossary, ParsesLines) {
    struct Case {
        std::string line;
        std::optional<GlossaryEntry> entry;
    };
    // The first tab splits and both sides are trimmed: "  stage \t scena\tgłówna " gives "stage"
    // and "scena\tgłówna", the second tab staying in the target. A "#" makes a comment only as the
    // first character after blanks, so "a#b" is a term, and so is a "#" behind a byte order mark.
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
    // Equality alone would also hold if both texts gave no entries; the count rules that out.
    EXPECT_EQ(parse_glossary_tsv("a\tb\r\nc\td").size(), 2u);
}

TEST(Glossary, LoadsFileAndReportsUnreadableAsEmpty) {
    // The process id keeps test processes running at the same time out of each other's folder.
    const auto root = std::filesystem::temp_directory_path() / ("halyard-glossary-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "config");
    {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is loaded.
        std::ofstream(root / "config" / "glossary.tsv") << "# terms\nstage\tscena\n";
    }
    GlossaryConfig cfg;
    auto info = load_local_glossary(root, cfg, "gid");
    EXPECT_EQ(info.entry_count, 1u);
    // The raw text keeps the comment line that the entry count leaves out.
    EXPECT_EQ(info.tsv, "# terms\nstage\tscena\n");
    std::string text;
    info.write_json(text);
    EXPECT_EQ(text,
              "{\"active_glossary_id\":\"gid\",\"local_path\":\"" + (root / "config" / "glossary.tsv").string() +
                  "\",\"entry_count\":1,\"entries\":[{\"source\":\"stage\",\"target\":\"scena\"}],"
                  "\"tsv\":\"# terms\\nstage\\tscena\\n\",\"source_lang\":\"pl\",\"target_lang\":\"en\","
                  "\"name\":\"Lumora Live PL-EN\"}");

    cfg.local_path = "";  // the project root itself: a folder, not a file
    info = load_local_glossary(root, cfg, "");
    EXPECT_EQ(info.entry_count, 0u);
    EXPECT_EQ(info.tsv, "");
    {
        // The byte 0xFF occurs in no UTF-8 text, so the whole file is dropped, not just this
        // entry.
        std::ofstream(root / "bad.tsv") << "a\tb\xFF\n";
    }
    cfg.local_path = "bad.tsv";
    EXPECT_EQ(load_local_glossary(root, cfg, "").entry_count, 0u);
    std::filesystem::remove_all(root);
}

TEST(Glossary, FileOverTheBoundGivesNoEntriesAndOneWarning) {
    const auto root = testing::fresh_temp_dir("halyard-glossary-bound");
    const auto file = root / "config" / "glossary.tsv";
    GlossaryConfig cfg;
    // One entry line padded with a comment to the given size.
    const auto write_of_size = [&](std::size_t size) {
        // The "#" line has no end, so the padding only lengthens the comment. The size must be at
        // least 13, the length of this text, or resize would cut into it.
        std::string text = "stage\tscena\n#";
        text.resize(size, 'x');
        testing::write_all(file, text);
    };
    testkit::LogCapture log(log_targets::server);
    const std::string warning = "glossary file is larger than";

    write_of_size(max_glossary_file_bytes);
    auto info = load_local_glossary(root, cfg, "");
    EXPECT_EQ(info.entry_count, 1u) << "a file that fills the bound exactly is read";
    EXPECT_EQ(info.tsv.size(), max_glossary_file_bytes);

    for (const std::size_t size : {max_glossary_file_bytes + 1, std::size_t{64} << 20}) {
        SCOPED_TRACE(size);
        write_of_size(size);
        for (int i = 0; i < 3; ++i) {
            info = load_local_glossary(root, cfg, "gid");
            EXPECT_EQ(info.entry_count, 0u);
            EXPECT_TRUE(info.entries.empty());
            EXPECT_EQ(info.tsv, "");
            // Path and id are still reported, so a status answer can name the file that gave no
            // entries.
            EXPECT_EQ(info.local_path, file.string());
            EXPECT_EQ(info.active_glossary_id, "gid");
        }
    }
    // Two sizes loaded three times each make six refused loads, and one warning between them.
    EXPECT_EQ(log.count(warning), 1u) << "one warning for a file that stays too long";

    write_of_size(100);
    EXPECT_EQ(load_local_glossary(root, cfg, "").entry_count, 1u);
    write_of_size(max_glossary_file_bytes + 1);
    EXPECT_EQ(load_local_glossary(root, cfg, "").entry_count, 0u);
    EXPECT_EQ(log.count(warning), 2u) << "a file that grows too long again is warned about again";
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace halyard

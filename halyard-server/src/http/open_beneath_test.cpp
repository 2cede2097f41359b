/*
 * Runs open_beneath against a real folder tree on disk, full of links, and reduces each result to
 * a short word or the file's text. The main cases and the swapped links go through both lookups,
 * which must agree. The last test reaches the folder itself through a link.
 */
#include "http/open_beneath.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file_util.hpp"

namespace halyard {
namespace {

namespace fs = std::filesystem;

// A folder with files, a subfolder and links of every kind: into the folder, out of it,
// absolute and relative, to files and to folders; and a FIFO.
struct LinkFarm {
    // The process id keeps test processes running at the same time apart; base is declared before
    // root because root is built from it.
    fs::path base = fs::temp_directory_path() / ("halyard-beneath-" + std::to_string(::getpid()));
    fs::path root = base / "root";
    LinkFarm() {
        // Leftovers under the same name would make creating the links throw.
        fs::remove_all(base);
        fs::create_directories(root / "sub");
        std::ofstream(root / "file.txt") << "inside";
        std::ofstream(root / "sub/deep.txt") << "deep";
        std::ofstream(base / "secret.txt") << "outside";
        fs::create_symlink(base / "secret.txt", root / "abs-out");
        fs::create_symlink("../secret.txt", root / "rel-out");
        fs::create_symlink("file.txt", root / "rel-in");
        fs::create_directory_symlink(base, root / "dir-out");
        fs::create_directory_symlink("sub", root / "dir-in");
        ::mkfifo((root / "fifo").c_str(), 0600);
    }
    // The error code overload reports a failed removal without throwing from the destructor.
    // remove_all deletes links themselves and does not follow them, so dir-out, which points back
    // at base, does no harm.
    ~LinkFarm() {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
};

// Any failure to open, a missing name as well as a link, becomes "refused"; the text "outside"
// would show that the lookup had escaped.
std::string read_beneath(int folder, std::vector<std::string_view> names, BeneathLookup lookup) {
    auto fd = open_beneath(folder, names, lookup);
    if (!fd) return "refused";
    struct stat st {};
    ::fstat(fd->get(), &st);
    // A FIFO and a folder open successfully, so the type is checked before anything is read.
    if (!S_ISREG(st.st_mode)) return "not a file";
    return read_descriptor_bytes(fd->get()).value_or("unreadable");
}

TEST(OpenBeneath, FollowsNoLinkAndNeverLeavesTheFolder) {
    LinkFarm farm;
    auto folder = open_folder(farm.root.string());
    ASSERT_TRUE(folder.has_value());
    const struct {
        std::vector<std::string_view> names;
        std::string expected;
    } cases[] = {
        {{"file.txt"}, "inside"},
        {{"sub", "deep.txt"}, "deep"},
        {{"abs-out"}, "refused"},
        {{"rel-out"}, "refused"},
        {{"rel-in"}, "refused"},  // even a link that stays inside is not followed
        {{"dir-out", "secret.txt"}, "refused"},
        {{"dir-in", "deep.txt"}, "refused"},
        {{"missing"}, "refused"},
        {{".."}, "refused"},
        {{"sub", "..", "file.txt"}, "refused"},
        {{"sub/deep.txt"}, "refused"},  // one name, never a path
        {{""}, "refused"},
        {{"fifo"}, "not a file"},  // opened without waiting for a writer
        {{}, "not a file"},        // the folder itself
    };
    for (const auto lookup : {BeneathLookup::best, BeneathLookup::by_descriptor}) {
        for (const auto& c : cases) {
            std::string name;
            for (auto n : c.names) name += std::string(n) + "/";
            SCOPED_TRACE(name + (lookup == BeneathLookup::best ? " (best)" : " (walk)"));
            EXPECT_EQ(read_beneath(folder->get(), c.names, lookup), c.expected);
        }
    }
}

TEST(OpenBeneath, ALinkSwappedInAfterwardsIsRefused) {
    LinkFarm farm;
    auto folder = open_folder(farm.root.string());
    ASSERT_TRUE(folder.has_value());
    for (const auto lookup : {BeneathLookup::best, BeneathLookup::by_descriptor}) {
        SCOPED_TRACE(lookup == BeneathLookup::best ? "best" : "walk");
        std::ofstream(farm.root / "swap.txt") << "inside";
        fs::create_directories(farm.root / "swapdir");
        std::ofstream(farm.root / "swapdir/x.txt") << "inside";
        // Opening both names first shows that the later refusals come from the links.
        EXPECT_EQ(read_beneath(folder->get(), {"swap.txt"}, lookup), "inside");
        EXPECT_EQ(read_beneath(folder->get(), {"swapdir", "x.txt"}, lookup), "inside");
        // The same names, now links to the outside.
        fs::remove(farm.root / "swap.txt");
        fs::create_symlink(farm.base / "secret.txt", farm.root / "swap.txt");
        fs::remove_all(farm.root / "swapdir");
        // The link's target has an x.txt too, so following it would read "outside" rather than
        // fail for a missing file.
        std::ofstream(farm.base / "x.txt") << "outside";
        fs::create_directory_symlink(farm.base, farm.root / "swapdir");
        EXPECT_EQ(read_beneath(folder->get(), {"swap.txt"}, lookup), "refused");
        EXPECT_EQ(read_beneath(folder->get(), {"swapdir", "x.txt"}, lookup), "refused");
        // Without this the next round would write "inside" through the link into secret.txt.
        fs::remove(farm.root / "swap.txt");
        fs::remove(farm.root / "swapdir");
    }
}

TEST(OpenBeneath, TheFolderItselfMayBeReachedThroughALink) {
    LinkFarm farm;
    const fs::path alias = farm.base / "alias";
    fs::create_directory_symlink(farm.root, alias);
    // open_folder follows the alias; the ban on links holds only for the names below the
    // descriptor.
    auto folder = open_folder(alias.string());
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(read_beneath(folder->get(), {"file.txt"}, BeneathLookup::best), "inside");
    // A regular file is no folder, so open_folder refuses it.
    EXPECT_FALSE(open_folder((farm.root / "file.txt").string()).has_value());
}

}  // namespace
}  // namespace halyard

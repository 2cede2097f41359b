/*
 * Checks the wording of the failure messages directly, then the piping against real `sh` commands.
 * The fixture supplies a randomly named path in the temporary folder, which the shell's `cat`
 * fills and `captured` reads back.
 */
#include "clipboard.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

namespace halyard::desktop {
namespace {

TEST(ClipboardMessage, ExitStatusAndTrimmedErrorOutput) {
    EXPECT_EQ(exit_status_text(1), "exit code: 1");
    // The largest code with bit 31 clear, so still decimal.
    EXPECT_EQ(exit_status_text(0x7fffffffu), "exit code: 2147483647");
    EXPECT_EQ(exit_status_text(0xc0000005u), "exit code: 0xc0000005");
    EXPECT_EQ(clipboard_failure_message("cmd", "exit code: 1", "  Access is denied.\r\n"),
              "cmd exited with exit code: 1: Access is denied.");
    EXPECT_EQ(clipboard_failure_message("cmd", "exit code: 1", " \n"), "cmd exited with exit code: 1");
    // The byte 0xff never occurs in UTF-8; it comes out as U+FFFD, encoded as ef bf bd.
    EXPECT_EQ(clipboard_failure_message("cmd", "exit code: 2", "bad \xff byte"),
              "cmd exited with exit code: 2: bad \xef\xbf\xbd byte");
}

class ClipboardToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        out_ = std::filesystem::temp_directory_path() / ("halyard-clip-" + std::to_string(rd()));
    }
    // Removing a path that was never created is not an error, so tests that write no file need no
    // special case.
    void TearDown() override { std::filesystem::remove(out_); }
    std::string captured() {
        std::ifstream in(out_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::filesystem::path out_;
};

TEST_F(ClipboardToolTest, PipesTheWholeTextIncludingAnEmptyOne) {
    ClipboardTool tool("sh", {"-c", "cat > '" + out_.string() + "'"});
    // More than a Linux pipe holds by default (65536 bytes), so the text needs several writes; the
    // multi-byte tail shows that the end arrives intact.
    std::string big(300000, 'x');
    big += "\xc5\xbc\xc3\xb3\xc5\x82w";
    ASSERT_TRUE(tool.copy_text(big).has_value());
    EXPECT_EQ(captured(), big);
    // The shell's `>` truncates the file, so an empty result proves that the command ran again.
    ASSERT_TRUE(tool.copy_text("").has_value());
    EXPECT_EQ(captured(), "");
}

TEST_F(ClipboardToolTest, NonZeroExitReportsStatusAndErrorOutput) {
    // `cat` drains the input first, so the write succeeds and the exit status decides the result.
    ClipboardTool tool("sh", {"-c", "cat >/dev/null; echo '  no clipboard here  ' >&2; exit 1"});
    auto r = tool.copy_text("hello");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "sh exited with exit code: 1: no clipboard here");

    // This tool reads nothing; the empty text avoids a write that could fail before the status is
    // seen.
    ClipboardTool quiet("sh", {"-c", "exit 3"});
    r = quiet.copy_text("");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "sh exited with exit code: 3");
}

TEST_F(ClipboardToolTest, ToolThatCannotStartOrThatStopsReadingIsAnError) {
    ClipboardTool missing("halyard-no-such-clipboard-tool", {});
    auto r = missing.copy_text("x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "No such file or directory");

    // Closes its input at once: the write fails and the process survives the broken pipe.
    ClipboardTool closer("sh", {"-c", "exec 0<&-; sleep 0.2"});
    // 1 MiB cannot fit in the pipe's default buffer, so writing is still under way when the input
    // closes. The sleep keeps the tool alive meanwhile, separating a closed input from an ended
    // process.
    r = closer.copy_text(std::string(1 << 20, 'y'));
    EXPECT_FALSE(r.has_value());
}

}  // namespace
}  // namespace halyard::desktop

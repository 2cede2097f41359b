#include "base/file_util.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testkit/test_util.hpp"

namespace halyard {
namespace {

namespace fs = std::filesystem;

// Sizes around the reads' buffer: a file that fills it exactly must still be read on.
TEST(FileUtil, RegularFileReadsWholeAtEverySize) {
    const fs::path dir = testing::fresh_temp_dir("halyard-file-util");
    for (const std::size_t size : {0u, 1u, 366u, 16383u, 16384u, 16385u, 40000u}) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
        const fs::path file = dir / ("f" + std::to_string(size));
        std::ofstream(file, std::ios::binary) << bytes;
        const auto read = read_regular_file_bytes(file);
        ASSERT_TRUE(read) << size;
        EXPECT_EQ(*read, bytes) << size;
    }
    EXPECT_FALSE(read_regular_file_bytes(dir / "missing"));
    EXPECT_FALSE(read_regular_file_bytes(dir)) << "a folder is no file";
    fs::remove_all(dir);
}

}  // namespace
}  // namespace halyard

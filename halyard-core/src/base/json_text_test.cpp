#include "base/json_text.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/json_util.hpp"

namespace halyard {
namespace {

// The direct writer must give exactly the library's text, around texts long enough for the
// eight-byte steps and with escapes on both sides of a step's edge.
TEST(JsonText, StringsAreWrittenAsTheLibraryWritesThem) {
    const std::string ascii(11, 'a');
    const std::string cases[] = {
        "",
        ascii,
        "termin 1\tterm 1\ntermin 2\tterm 2\r\n",
        ascii + "\"" + ascii + "\\" + ascii,
        std::string("\x01\x1f\x7f", 3) + ascii + std::string(1, '\0'),
        "\b\f" + ascii + "/",
        "za\u017C\u00F3\u0142\u0107 \u65E5\u672C \U0001F600" + ascii + "\n",
        ascii + "\xFF" + ascii,               // invalid UTF-8: replaced
        std::string(7, 'x') + "\xE2\x82",      // cut short at the end
        std::string(8, 'x') + "\t" + std::string(8, 'y') + "\"",
    };
    for (const auto& text : cases) {
        std::string out = "[";
        write_json_string(out, text);
        EXPECT_EQ(out, "[" + dump_json(Json(text))) << dump_json(Json(text));
    }
}

}  // namespace
}  // namespace halyard

/*
 * Fixes the order of the language tables and the spelling each helper gives a code. The option
 * lists are compared as a whole and then at chosen places; the other tests run tables of inputs
 * through one function each, or through the source and target variants side by side. The inputs
 * are plain C strings and are repeated in the failure text, so a failing row can be found without
 * a debugger.
 */
#include <gtest/gtest.h>

#include "config/languages.hpp"

namespace halyard {
namespace {

TEST(Languages, TablesInTheirOrder) {
    const auto src = source_language_options();
    const auto tgt = target_language_options();
    // A hard stop, because the fixed indexes below would read past the end of a shorter list.
    ASSERT_EQ(src.size(), 38u);
    ASSERT_EQ(tgt.size(), 42u);
    // Joining the codes into one string checks order, gaps and duplicates in a single comparison.
    std::string src_codes, tgt_codes;
    for (const auto& o : src) src_codes += o.code + " ";
    for (const auto& o : tgt) tgt_codes += o.code + " ";
    EXPECT_EQ(src_codes,
              "ar bn bg cs da de el en es et fi fr he hr hu ga id it ja ko lt lv mt nb nl pl pt ro ru sk sl sv th tl "
              "tr uk vi zh ");
    EXPECT_EQ(tgt_codes,
              "ar bn bg cs da de el en-GB en-US es et fi fr he hr hu ga id it ja ko lt lv mt nb nl pl pt-BR pt-PT ro "
              "ru sk sl sv th tl tr uk vi zh zh-HANS zh-HANT ");
    // Spot checks of code and label together; the joined strings above hold codes only. Index 23
    // is the 24th code, "nb".
    EXPECT_EQ(src[23], (LanguageOption{"nb", "Norwegian Bokmal"}));
    EXPECT_EQ(src[15], (LanguageOption{"ga", "Irish"}));
    EXPECT_EQ(tgt[7], (LanguageOption{"en-GB", "English (British)"}));
    EXPECT_EQ(tgt[8], (LanguageOption{"en-US", "English (American)"}));
    EXPECT_EQ(tgt[27], (LanguageOption{"pt-BR", "Portuguese (Brazilian)"}));
    EXPECT_EQ(tgt[28], (LanguageOption{"pt-PT", "Portuguese (European)"}));
    EXPECT_EQ(tgt[40], (LanguageOption{"zh-HANS", "Chinese (Simplified)"}));
    EXPECT_EQ(tgt[41], (LanguageOption{"zh-HANT", "Chinese (Traditional)"}));
    // Names agree between the tables wherever the codes agree.
    for (const auto& s : src)
        for (const auto& t : tgt)
            if (s.code == t.code) {
                EXPECT_EQ(s.label, t.label) << s.code;
            }
}

TEST(Languages, CanonicalCode) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    };
    // The first part must have 2 to 8 characters, so "abcdefgh" passes and "abcdefghi" does not;
    // "x-abcdefghijklm" fails for its one-letter start, not for its long second part. Blanks are
    // trimmed outside but refused inside, as in "en us".
    const Case cases[] = {
        {"EN_us", "en-US"},     {"es-419", "es-419"},   {"sr-latn-rs", "sr-LATN-RS"}, {"zh-Hans", "zh-HANS"},
        {" de ", "de"},         {"english", "english"}, {"abcdefgh", "abcdefgh"},     {"x-abcdefghijklm", std::nullopt},
        {"e", std::nullopt},    {"abcdefghi", std::nullopt}, {"", std::nullopt},     {"  ", std::nullopt},
        {"-en", std::nullopt},  {"en-", std::nullopt},  {"en--us", std::nullopt},     {"en us", std::nullopt},
        {"en-u$", std::nullopt}, {"zh_hant", "zh-HANT"}, {"en-verylongsubtag", "en-VERYLONGSUBTAG"},
        {"ünï", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(canonical_language_code(c.in), c.out) << c.in;
}

TEST(Languages, Normalisation) {
    struct Case {
        const char* in;
        std::optional<std::string> source;  // nullopt: refused
        std::optional<std::string> target;
    };
    // Both columns agree in these rows although the tables differ: "en-gb" is a listed target,
    // while as a source it reaches "en-GB" through the canonical form. "english" is listed in
    // neither and still passes.
    const Case cases[] = {
        {"EN", "en", "en"},
        {"en-gb", "en-GB", "en-GB"},
        {" PT-br ", "pt-BR", "pt-BR"},
        {"pt-br", "pt-BR", "pt-BR"},
        {"zh_hant", "zh-HANT", "zh-HANT"},
        {"ZH-hans", "zh-HANS", "zh-HANS"},
        {"english", "english", "english"},
        {"pl", "pl", "pl"},
        {"", std::nullopt, std::nullopt},
        {"   ", std::nullopt, std::nullopt},
        {"e", std::nullopt, std::nullopt},
        {"abcdefghi", std::nullopt, std::nullopt},
        {"en--us", std::nullopt, std::nullopt},
        {"-en", std::nullopt, std::nullopt},
        {"en us", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto s = normalize_source_language(c.in);
        auto t = normalize_target_language(c.in);
        // With value_or an unexpected refusal shows up as a mismatch with "<error>", and the
        // remaining rows still run.
        if (c.source) EXPECT_EQ(s.value_or("<error>"), *c.source) << c.in;
        else {
            // Reading the error of a result that holds a value is not allowed, so the test stops
            // here first.
            ASSERT_FALSE(s.has_value()) << c.in;
            // The message ends in the raw input: for "   " the three blanks are still there.
            EXPECT_EQ(s.error().message(), std::string("Unsupported source language: ") + c.in);
        }
        if (c.target) EXPECT_EQ(t.value_or("<error>"), *c.target) << c.in;
        else {
            ASSERT_FALSE(t.has_value()) << c.in;
            EXPECT_EQ(t.error().message(), std::string("Unsupported target language: ") + c.in);
        }
    }
}

TEST(Languages, BaseLanguage) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Nothing is trimmed, so " de-AT" keeps its blank, and "-en" has nothing before its dash.
    // "ÉN-x" shows that lower-casing goes beyond ASCII.
    const Case cases[] = {{"pt-BR", "pt"}, {"ZH", "zh"}, {"en-GB", "en"}, {"-en", ""},
                          {" de-AT", " de"}, {"ÉN-x", "én"}, {"", ""}, {"es-419-x", "es"}};
    for (const auto& c : cases) EXPECT_EQ(base_language(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace halyard

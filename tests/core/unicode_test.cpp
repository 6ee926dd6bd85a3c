#include "core/unicode.hpp"

#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <algorithm>
#include <string>

namespace qir {
namespace {

TEST(Unicode, TrimRemovesWhiteSpaceCharactersAndNothingElse) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  a b  ", "a b"},
        {"\xc2\xa0x\xc2\x85", "x"},                         // U+00A0, U+0085
        {"\xe3\x80\x80x\xe2\x80\xaf", "x"},                 // U+3000, U+202F
        {"\xe1\x9a\x80\xe2\x80\x8ax\xe2\x81\x9f", "x"},     // U+1680, U+200A, U+205F
        {"\xe2\x80\xa8x\xe2\x80\xa9", "x"},                 // U+2028, U+2029
        {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is no White_Space
        {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},                 // nor is the byte-order mark
        // Malformed bytes count as text, and an overlong form of a space is no space.
        {" \xff ", "\xff"},
        {" \xe2\x80", "\xe2\x80"},
        {"\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0"},
        {"\xe0\x80\xa0x", "\xe0\x80\xa0x"},
        {"x\x80 ", "x\x80"},
        {"\x80\xe3\x80\x80", "\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(unicode::trim_white_space(c.text), c.trimmed) << testing::PrintToString(c.text);
}

TEST(Unicode, WhiteSpaceAtGivesTheCharactersByteLength) {
    const std::string text = "a \xc2\xa0\xe3\x80\x80\xe3\x80";
    EXPECT_EQ(unicode::white_space_at(text, 0), 0u);
    EXPECT_EQ(unicode::white_space_at(text, 1), 1u);
    EXPECT_EQ(unicode::white_space_at(text, 2), 2u);
    EXPECT_EQ(unicode::white_space_at(text, 3), 0u);  // inside a character
    EXPECT_EQ(unicode::white_space_at(text, 4), 3u);
    EXPECT_EQ(unicode::white_space_at(text, 7), 0u);  // cut short
    EXPECT_EQ(unicode::white_space_at(text, text.size()), 0u);
}

TEST(Unicode, EachMalformedSequenceIsOneReplacement) {
    struct Case {
        std::string bytes;
        std::string lossy;
    };
    const std::string R = "\xef\xbf\xbd";
    const Case cases[] = {
        {"caf\xc3\xa9 \xf0\x9f\x94\x91", "caf\xc3\xa9 \xf0\x9f\x94\x91"},
        {"a\xe2\x82" "b", "a" + R + "b"},              // a cut-short sequence is one
        {"\xe2\x82", R},                               // also at the end
        {"\xc0\xaf", R + R},                           // overlong: the lead has no valid prefix
        {"\xed\xa0\x80", R + R + R},                   // a surrogate
        {"\xf4\x90\x80\x80", R + R + R + R},           // above U+10FFFF
        {"\x80\xff", R + R},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unicode::lossy_utf8(c.bytes), c.lossy) << testing::PrintToString(c.bytes);
        EXPECT_EQ(unicode::valid_utf8(c.bytes), c.lossy == c.bytes) << testing::PrintToString(c.bytes);
    }
}

TEST(Unicode, AppendedCodePointsDecodeBack) {
    for (char32_t cp : {U'\0', U'A', U'\u00e9', U'\u07ff', U'\u0800', U'\uffff', U'\U00010000', U'\U0010ffff'}) {
        std::string text;
        unicode::append_utf8(text, cp);
        std::size_t pos = 0;
        EXPECT_EQ(unicode::next_code_point(text, pos), cp);
        EXPECT_EQ(pos, text.size());
    }
}

// Each malformed sequence (as lossy_utf8 replaces it) is one character, so a limit counts what
// the reader sees, and a cut never splits a character or a malformed sequence.
TEST(Unicode, CharactersCountAndCutWithOneRuleForMalformedBytes) {
    struct Case {
        std::string text;
        std::size_t count;
        std::size_t n;
        std::string first;  // first_chars(text, n)
    };
    const std::string EURO = "\xE2\x82\xAC";
    const Case cases[] = {
        {"", 0, 0, ""},
        {"", 0, 3, ""},
        {"abc", 3, 0, ""},
        {"abc", 3, 2, "ab"},
        {"abc", 3, 3, "abc"},
        {"abc", 3, 10, "abc"},                                   // N larger than the text
        {"a" + EURO + "b", 3, 1, "a"},                           // N ends before a multi-byte character
        {"a" + EURO + "b", 3, 2, "a" + EURO},                    // ... or takes it whole
        {"\xF0\x9F\x94\x91x", 2, 1, "\xF0\x9F\x94\x91"},        // four bytes, one character
        {"caf\xC3\xA9", 4, 4, "caf\xC3\xA9"},
        // Truncated sequences: the well-formed prefix is one character, wherever it stands.
        {"a\xE2\x82" "b", 3, 2, "a\xE2\x82"},
        {"a\xE2\x82" "b", 3, 1, "a"},
        {"\xE2\x82", 1, 1, "\xE2\x82"},
        {"\xF0\x9F\x94", 1, 5, "\xF0\x9F\x94"},
        {"\xF0\x9F\x94" + EURO, 2, 1, "\xF0\x9F\x94"},
        // Lone continuation bytes count one each.
        {"\x80\x80" "a", 3, 1, "\x80"},
        {"a\x80\x80" "b", 4, 1, "a"},
        {"a\x80\x80" "b", 4, 3, "a\x80\x80"},
        // Overlong forms, surrogates and values past U+10FFFF have no valid prefix beyond the lead.
        {"\xC0\xAF", 2, 1, "\xC0"},
        {"\xE0\x80\xAF" "x", 4, 2, "\xE0\x80"},
        {"\xED\xA0\x80", 3, 3, "\xED\xA0\x80"},
        {"\xF4\x90\x80\x80", 4, 1, "\xF4"},
        {"\xFF\xFE", 2, 1, "\xFF"},
    };
    for (const Case& c : cases) {
        const std::string shown = testing::PrintToString(c.text) + " n=" + std::to_string(c.n);
        EXPECT_EQ(unicode::char_count(c.text), c.count) << shown;
        EXPECT_EQ(unicode::first_chars(c.text, c.n), c.first) << shown;
        EXPECT_EQ(unicode::char_count(unicode::lossy_utf8(c.text)), c.count) << shown << ": one character a replacement";
        EXPECT_EQ(unicode::char_count(unicode::first_chars(c.text, c.n)), std::min(c.n, c.count)) << shown;
    }
}

TEST(Unicode, LowerCasingIsTheFullMappingOfTheRootLocale) {
    struct Case {
        std::string text;
        std::string lower;
    };
    const Case cases[] = {
        {"", ""},
        {"My Cool Pack!", "my cool pack!"},
        {"\xC3\x80\xC3\x89", "\xC3\xA0\xC3\xA9"},                      // ÀÉ
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                      // İ becomes two characters
        {"I", "i"},                                                   // never the dotless ı
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // a final sigma
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                      // ... and one that is not
        {"\xE2\x84\xAA", "k"},                                        // the Kelvin sign
        {"A\xFF" "B\xE2\x82", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},       // malformed bytes shown as U+FFFD
    };
    // The process's own locale has no say, not even ICU's default one.
    const std::string saved = uloc_getDefault();
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault("tr_TR", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    for (const Case& c : cases) EXPECT_EQ(unicode::to_lower(c.text), c.lower) << testing::PrintToString(c.text);
    status = U_ZERO_ERROR;
    uloc_setDefault(saved.c_str(), &status);
}

}  // namespace
}  // namespace qir

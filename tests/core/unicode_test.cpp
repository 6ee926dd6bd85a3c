#include "core/unicode.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qir

// Strings written by hand must be the bytes nlohmann's writer gives them, and a text quoted in
// place must stay in its own buffer when that has room.
#include "core/json_escape.hpp"

#include "core/unicode.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>

namespace qir::json_escape {
namespace {

std::string library(const std::string& text) { return nlohmann::json(text).dump(); }

std::string by_hand(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    // The one-pass writer that also checks the UTF-8 gives the same bytes for valid text.
    std::string checked;
    EXPECT_TRUE(append_quoted_utf8(checked, text)) << testing::PrintToString(std::string(text));
    EXPECT_EQ(checked, out);
    return out;
}

TEST(JsonEscape, EveryAsciiCharacterIsWrittenAsTheLibraryWritesIt) {
    for (int c = 0; c < 0x80; ++c) {
        const std::string text(1, static_cast<char>(c));
        EXPECT_EQ(by_hand(text), library(text)) << "byte " << c;
        EXPECT_EQ(escaped_size(text), library(text).size() - 2) << "byte " << c;
    }
}

TEST(JsonEscape, RandomTextsAreWrittenAsTheLibraryWritesThem) {
    // Runs of plain text, every kind of escape and multi-byte characters, at every length
    // around the sixteen-byte blocks.
    const std::vector<std::string> parts = {"a", "plain words ", "\"", "\\", "\n", "\t", "\x01", "\x1f", "\x7f", "/", "\xc3\xa9", "\xe6\x97\xa5",
                                            "\xf0\x9f\x99\x82"};
    std::mt19937 random(35);
    for (int round = 0; round < 5000; ++round) {
        std::string text;
        const int count = static_cast<int>(random() % 40);
        for (int i = 0; i < count; ++i) text += parts[random() % parts.size()];
        ASSERT_TRUE(unicode::valid_utf8(text));
        ASSERT_EQ(by_hand(text), library(text)) << testing::PrintToString(text);
        ASSERT_EQ(escaped_size(text), library(text).size() - 2);

        // In place with room: the same bytes, in the same buffer.
        std::string roomy = text;
        roomy.reserve(text.size() * 6 + 64);
        const char* buffer = roomy.data();
        quote_in_place(roomy, R"({"data":)", "}");
        ASSERT_EQ(roomy, R"({"data":)" + library(text) + "}") << testing::PrintToString(text);
        ASSERT_EQ(roomy.data(), buffer);

        // Without room: the same bytes through one copy.
        std::string tight = text;
        tight.shrink_to_fit();
        quote_in_place(tight, "[", "]");
        ASSERT_EQ(tight, "[" + library(text) + "]");
    }
}

TEST(JsonEscape, AnEscapedByteIsFoundAtEveryPlaceOfABlock) {
    // One escaped byte among plain ones and bytes of multi-byte characters (which are never
    // escaped, though they are above 0x7f), at every offset across three blocks.
    std::string escaped = "\"\\";
    for (int c = 0; c < 0x20; ++c) escaped += static_cast<char>(c);
    for (const std::string& filler : {std::string(48, 'x'), std::string("\xc3\xa9\xe6\x97\xa5\xf0\x9f\x99\x82 ~\x7f") + std::string(36, 'y')}) {
        for (char c : escaped) {
            for (std::size_t at = 0; at <= filler.size(); ++at) {
                std::string text = filler;
                text.insert(at, 1, c);
                if (!unicode::valid_utf8(text)) continue;  // inside a multi-byte character
                ASSERT_EQ(by_hand(text), library(text)) << "byte " << int(c) << " at " << at;
                ASSERT_EQ(escaped_size(text), library(text).size() - 2) << "byte " << int(c) << " at " << at;
                std::string roomy = text;
                roomy.reserve(text.size() * 6 + 8);
                quote_in_place(roomy, "[", "]");
                ASSERT_EQ(roomy, "[" + library(text) + "]") << "byte " << int(c) << " at " << at;
            }
        }
    }
}

TEST(JsonEscape, TheCheckingWriterRefusesEveryMalformedSequenceWhereverItLies) {
    // Each malformed sequence at every offset across three blocks, among plain text and
    // well-formed characters: refused exactly where the UTF-8 check refuses the text.
    const char* malformed[] = {
        "\x80",              // a continuation byte alone
        "\xc3",              // a lead byte without its continuation
        "\xc0\x80",          // an overlong form
        "\xed\xa0\x80",      // a surrogate
        "\xf4\x90\x80\x80",  // beyond U+10FFFF
        "\xe6\x97",          // a three-byte character cut short
        "\xff",
    };
    for (const std::string& filler : {std::string(48, 'x'), std::string("\xc3\xa9\xe6\x97\xa5 \"\n") + std::string(40, 'y')}) {
        for (const char* bad : malformed) {
            for (std::size_t at = 0; at <= filler.size(); ++at) {
                std::string text = filler;
                text.insert(at, bad);
                std::string out;
                EXPECT_EQ(append_quoted_utf8(out, text), unicode::valid_utf8(text)) << testing::PrintToString(text);
            }
        }
    }
    // A malformed sequence in the last bytes, after a whole block that is plain.
    std::string out;
    EXPECT_FALSE(append_quoted_utf8(out, std::string(16, 'a') + "\xc3"));
}

TEST(JsonEscape, ALargeTextIsQuotedWhereItLies) {
    std::string text;
    while (text.size() < 4 * 1024 * 1024) text += R"({"role":"assistant","content":"A line\nwith \"quotes\" and \\ a tab\t."},)";
    const std::string expected = "<" + library(text) + ">";
    text.reserve(text.size() + text.size() / 4);
    const char* buffer = text.data();
    quote_in_place(text, "<", ">");
    EXPECT_EQ(text, expected);
    EXPECT_EQ(text.data(), buffer);
}

}  // namespace
}  // namespace qir::json_escape

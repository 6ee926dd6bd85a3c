// The shared readings of numbers and names, and UTC times.
#include "core/text.hpp"

#include "core/utc.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>
#include <vector>

namespace qir {
namespace {

TEST(Text, UnsignedNumbersTakeAnOptionalPlusAndNothingElse) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"0", 0},
        {"42", 42},
        {"+20", 20},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},  // one past the largest
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"-1", std::nullopt},
        {"+-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"20s", std::nullopt},
        {"1.5", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(text::parse_unsigned(c.text), c.value) << '"' << c.text << '"';
    // Digits only where no sign is ever written.
    EXPECT_EQ(text::parse_unsigned("+20", text::Plus::Refused), std::nullopt);
    EXPECT_EQ(text::parse_unsigned("20", text::Plus::Refused), 20u);
}

TEST(Text, DecimalsTakeOneLeadingSignFractionAndExponent) {
    struct Case {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {"12.5", 12.5}, {"+3", 3.0},      {"-5", -5.0},           {"1e3", 1000.0},         {".5", 0.5},
        {"", std::nullopt}, {"+", std::nullopt}, {"+-3", std::nullopt}, {"++3", std::nullopt}, {"-+3", std::nullopt},
        {" 4.25", std::nullopt}, {"4.25 ", std::nullopt}, {"abc", std::nullopt}, {"1e999", std::nullopt}, {"3$", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(text::parse_decimal(c.text), c.value) << '"' << c.text << '"';
    auto infinite = text::parse_decimal("inf");
    ASSERT_TRUE(infinite);
    EXPECT_TRUE(std::isinf(*infinite)) << "callers that need a finite amount check for it";
}

TEST(Text, OnlyAsciiLettersAreLowerCasedWhateverTheLocale) {
    const char* old = std::setlocale(LC_CTYPE, nullptr);
    const std::string saved = old ? old : "C";
    std::setlocale(LC_CTYPE, "C.UTF-8");
    EXPECT_EQ(text::ascii_lower("HTTPS://Example.COM/Ä\xC3\x84"), "https://example.com/Ä\xC3\x84");
    EXPECT_EQ(text::ascii_lower(std::string("I\xC4\xB0\xFF", 4)), std::string("i\xC4\xB0\xFF", 4));
    EXPECT_EQ(text::ascii_lower('Z'), 'z');
    EXPECT_EQ(text::ascii_lower('['), '[');
    std::setlocale(LC_CTYPE, saved.c_str());
}

TEST(Text, JoinPutsTheSeparatorBetweenEachTwoParts) {
    struct Case {
        std::vector<std::string> parts;
        std::string separator;
        std::string joined;
    };
    const Case cases[] = {
        {{}, ", ", ""},
        {{"a"}, ", ", "a"},
        {{"a", "b", "c"}, ", ", "a, b, c"},
        {{"", ""}, "|", "|"},  // empty parts are kept
        {{"a", "", "c"}, " | ", "a |  | c"},
        {{"a", "b"}, "", "ab"},
    };
    for (const Case& c : cases) EXPECT_EQ(text::join(c.parts, c.separator), c.joined) << testing::PrintToString(c.parts);
}

TEST(Text, ReplaceAllTakesEachOccurrenceOnceFromTheLeft) {
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        const char* replaced;
    } cases[] = {
        {"a.b.c", ".", "::", "a::b::c"},
        {"aaa", "aa", "b", "ba"},      // no overlap
        {"xx", "x", "xx", "xxxx"},     // what is put in is not searched again
        {"<w>/<w>", "<w>", "", "/"},
        {"abc", "", "-", "abc"},       // an empty pattern changes nothing
        {"", "a", "b", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(text::replace_all(c.text, c.from, c.to), c.replaced) << c.text << " / " << c.from;
}

TEST(Text, DebugQuotingEscapesWhatAReaderCouldNotSee) {
    struct Case {
        std::string text;
        const char* quoted;
    } cases[] = {
        {"plain name", "\"plain name\""},
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab\tline\ncr\r", "\"tab\\tline\\ncr\\r\""},
        {std::string("nul\0end", 7), "\"nul\\0end\""},
        {"esc\x1b[31m", "\"esc\\u{1b}[31m\""},
        {"del\x7f", "\"del\\u{7f}\""},
        {"zero\u200bwidth", "\"zero\\u{200b}width\""},
        {"rtl\u202Eoverride", "\"rtl\\u{202e}override\""},
        {"café ✓", "\"café ✓\""},
        {"no\u00a0break\u3000wide", "\"no\u00a0break\u3000wide\""},  // spaces, if not the plain one
        {"line\u2028sep", "\"line\\u{2028}sep\""},
        {"c1\xc2\x85", "\"c1\\u{85}\""},
        // Each malformed sequence once, as the replacement character's escape.
        {"bad\xff\xfe" "end", "\"bad\\u{fffd}\\u{fffd}end\""},
        {"cut\xe2\x9c", "\"cut\\u{fffd}\""},
    };
    for (const Case& c : cases) EXPECT_EQ(text::debug_quoted(c.text), c.quoted) << testing::PrintToString(c.text);
}

TEST(Utc, TimesAreWrittenInUtcToTheWholeSecond) {
    const auto at = std::chrono::system_clock::time_point{} + std::chrono::seconds(1740820502) + std::chrono::milliseconds(999);
    EXPECT_EQ(utc::format(at, "%Y-%m-%dT%H:%M:%SZ"), "2025-03-01T09:15:02Z");
    EXPECT_EQ(utc::format(at, "%Y%m%d-%H%M%S"), "20250301-091502");
    EXPECT_EQ(utc::format(std::chrono::system_clock::time_point{}, "%Y-%m-%d %H:%M:%S"), "1970-01-01 00:00:00");
}

TEST(Utc, StoredTimesShowTheFractionOnlyWhenNeeded) {
    using namespace std::chrono;
    const auto base = std::chrono::system_clock::time_point{} + seconds(1740820502);  // 2025-03-01T09:15:02Z
    struct Case {
        nanoseconds fraction;
        const char* text;
    };
    const Case cases[] = {
        {nanoseconds(0), "2025-03-01T09:15:02+00:00"},
        {milliseconds(250), "2025-03-01T09:15:02.250+00:00"},
        {microseconds(250117), "2025-03-01T09:15:02.250117+00:00"},
        {nanoseconds(1), "2025-03-01T09:15:02.000000001+00:00"},
        {microseconds(1000), "2025-03-01T09:15:02.001+00:00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utc::rfc3339(base + duration_cast<std::chrono::system_clock::duration>(c.fraction)), c.text);
}

TEST(Text, VisibleTextRefusesEveryHiddenOrMisleadingCharacter) {
    struct Case {
        const char* name;
        std::string text;
        bool visible;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"plain command", "npm test -- --watch=false", true},
        {"plain space and punctuation", "a b 'c' \"d\" $e | f > g", true},
        {"non-ASCII letters", "pr\xC3\xBC" "fe \xE6\xB5\x8B\xE8\xAF\x95", true},
        {"emoji", "\xF0\x9F\x9A\x80", true},
        {"tab", "a\tb", false},
        {"line feed", "a\nb", false},
        {"carriage return", "a\rb", false},
        {"NUL", std::string("a\0b", 3), false},
        {"DEL", "a\x7F", false},
        {"C1 control U+0085", "a\xC2\x85", false},
        {"C1 control U+009F", "a\xC2\x9F", false},
        {"first character past C1 (U+00A1)", "\xC2\xA1", true},
        {"no-break space", "a\xC2\xA0" "b", false},
        {"soft hyphen", "rm\xC2\xAD", false},
        {"combining grapheme joiner", "\xCD\x8F", false},
        {"Arabic letter mark", "\xD8\x9C", false},
        {"Hangul choseong filler", "\xE1\x85\x9F", false},
        {"Khmer vowel inherent", "\xE1\x9E\xB4", false},
        {"Mongolian variation selector", "\xE1\xA0\x8B", false},
        {"en quad", "\xE2\x80\x80", false},
        {"hair space", "\xE2\x80\x8A", false},
        {"zero-width space", "a\xE2\x80\x8B" "b", false},
        {"right-to-left mark", "\xE2\x80\x8F", false},
        {"line separator", "\xE2\x80\xA8", false},
        {"right-to-left override", "\xE2\x80\xAE", false},
        {"narrow no-break space", "\xE2\x80\xAF", false},
        {"medium mathematical space", "\xE2\x81\x9F", false},
        {"word joiner", "\xE2\x81\xA0", false},
        {"end of the word-joiner block", "\xE2\x81\xAF", false},
        {"ideographic space", "\xE3\x80\x80", false},
        {"Hangul filler", "\xE3\x85\xA4", false},
        {"variation selector 16", "\xEF\xB8\x8F", false},
        {"byte-order mark", "\xEF\xBB\xBF" "ls", false},
        {"halfwidth Hangul filler", "\xEF\xBE\xA0", false},
        {"interlinear annotation anchor", "\xEF\xBF\xB9", false},
        {"replacement character is visible", "\xEF\xBF\xBD", true},
        {"shorthand format control", "\xF0\x9B\xB2\xA0", false},
        {"musical symbol begin beam", "\xF0\x9D\x85\xB3", false},
        {"tag space", "\xF3\xA0\x80\xA0", false},
        {"last tag-block code point", "\xF3\xA0\xBF\xBF", false},
        {"invalid UTF-8", "a\xFF", false},
        {"truncated sequence", "a\xE2\x80", false},
        {"overlong slash", "\xC0\xAF", false},
        {"encoded surrogate", "\xED\xA0\x80", false},
    };
    for (const Case& c : cases) EXPECT_EQ(text::is_visible_text(c.text), c.visible) << c.name;
}

TEST(Text, DurationsUseTheLargestFittingUnitWithoutTrailingZeros) {
    using namespace std::chrono;
    struct Case {
        nanoseconds value;
        const char* text;
    };
    const Case cases[] = {
        {0ns, "0ns"},         {999ns, "999ns"},       {1us, "1µs"},         {850us, "850µs"},
        {12500us, "12.5ms"},  {1s, "1s"},             {1s + 1us, "1.000001s"}, {61s + 250ms, "61.25s"},
    };
    for (const Case& c : cases) EXPECT_EQ(text::duration_text(c.value), c.text);
}

}  // namespace
}  // namespace qir

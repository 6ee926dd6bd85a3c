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

TEST(Utc, TimesAreWrittenInUtcToTheWholeSecond) {
    const auto at = std::chrono::system_clock::time_point{} + std::chrono::seconds(1740820502) + std::chrono::milliseconds(999);
    EXPECT_EQ(utc::format(at, "%Y-%m-%dT%H:%M:%SZ"), "2025-03-01T09:15:02Z");
    EXPECT_EQ(utc::format(at, "%Y%m%d-%H%M%S"), "20250301-091502");
    EXPECT_EQ(utc::format(std::chrono::system_clock::time_point{}, "%Y-%m-%d %H:%M:%S"), "1970-01-01 00:00:00");
}

}  // namespace
}  // namespace qir

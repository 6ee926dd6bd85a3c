#include "core/pattern.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qir::pattern {
namespace {

TEST(Pattern, UnicodeClassesAndTheEndOfTheText) {
    struct Case {
        const char* pattern;
        std::string text;
        bool matches;
    };
    const Case cases[] = {
        {R"(\A\d+\z)", "\u0663\u0664", true},             // Arabic-Indic digits are \d
        {R"(\A\s\z)", "\u2003", true},                    // an em space is \s
        {R"(\bword\b)", "\u00e9word", false},             // é is a word character: no boundary before "word"
        {R"(\bword\b)", "\u00a0word.", true},
        {R"(\Aa$)", "a\n", false},                        // "$" is the end of the text only
        {R"((?m)^a$)", "b\na\nc", true},
        {R"(\Aab\z)", "ab\n", false},
        {R"((?i)\AStatus\z)", "sTaTuS", true},
        {R"(\A[^:\s]*\z)", "x\xFF", false},               // not UTF-8: nothing is found
    };
    for (const Case& c : cases) EXPECT_EQ(Pattern(c.pattern).matches(c.text), c.matches) << c.pattern << " on " << c.text;
}

TEST(Pattern, CapturesFindAllAndReplaceAll) {
    Pattern status(R"((?m)^UAC-(\d+):\s*(PASS|FAIL)(\b.*)?$)");
    auto all = status.find_all("UAC-1: PASS\nnote\nUAC-2:FAIL later\n");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].group(1), "1");
    EXPECT_EQ(all[1].group(2), "FAIL");
    EXPECT_EQ(all[1].group(3), " later");
    auto unset = Pattern(R"(a(b)?c)").find("xac");
    ASSERT_TRUE(unset);
    EXPECT_FALSE(unset->groups[1].has_value());
    EXPECT_EQ(unset->group(1), "");
    EXPECT_EQ(unset->start, 1u);
    EXPECT_EQ(unset->end, 3u);

    Pattern dashes("-*");  // empty matches move on by one character, never splitting one in two
    EXPECT_EQ(dashes.replace_all("a--é", [](const Match& m) { return "[" + std::string(m.text()) + "]"; }), "[]a[--][]é[]");
    EXPECT_EQ(Pattern(R"(\s+)").replace_all("a \u00a0b\tc", [](const Match&) { return " "; }), "a b c");
    EXPECT_FALSE(Pattern("(unclosed").matches("(unclosed")) << "a pattern that does not compile never matches";
}

}  // namespace
}  // namespace qir::pattern

#include "kestrum/project_commands.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qir::project_commands {
namespace {

TEST(ProjectCommands, VisibleTextRefusesEveryHiddenOrMisleadingCharacter) {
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
    for (const Case& c : cases) EXPECT_EQ(is_visible_text(c.text), c.visible) << c.name;
}

TEST(ProjectCommands, ParsePinsReadsTheStoredMap) {
    auto pins = parse_pins(R"({"/home/u/b":{"sha256":"bb","commands":[],"approved_at":"t2"},)"
                           R"("/home/u/a":{"approved_at":"2026-01-02T03:04:05+00:00","extra":1,"sha256":"aa",)"
                           R"("commands":[{"key":"commands.build","command":"make","note":"x"},{"command":"make test","key":"commands.test"}]}})");
    ASSERT_TRUE(pins) << pins.error();
    ASSERT_EQ(pins->size(), 2u);
    const Pin& a = pins->at("/home/u/a");
    EXPECT_EQ(a.sha256, "aa");
    EXPECT_EQ(a.approved_at, "2026-01-02T03:04:05+00:00");
    const std::vector<CommandEntry> expected{{"commands.build", "make"}, {"commands.test", "make test"}};
    EXPECT_EQ(a.commands, expected);
    EXPECT_TRUE(pins->at("/home/u/b").commands.empty());
}

TEST(ProjectCommands, ParsePinsTreatsAbsentOrBlankAsNoPins) {
    for (std::optional<std::string_view> text : {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
                                                 std::optional<std::string_view>{"  \n\t "}}) {
        auto pins = parse_pins(text);
        ASSERT_TRUE(pins);
        EXPECT_TRUE(pins->empty());
    }
    auto empty_object = parse_pins("{}");
    ASSERT_TRUE(empty_object);
    EXPECT_TRUE(empty_object->empty());
}

TEST(ProjectCommands, ParsePinsRefusesMalformedPins) {
    const char* cases[] = {
        "not json",
        "[]",
        R"("text")",
        R"({"/w":[]})",
        R"({"/w":{"commands":[],"approved_at":"t"}})",                          // no sha256
        R"({"/w":{"sha256":"a","approved_at":"t"}})",                           // no commands
        R"({"/w":{"sha256":"a","commands":[]}})",                               // no approved_at
        R"({"/w":{"sha256":1,"commands":[],"approved_at":"t"}})",               // sha256 not text
        R"({"/w":{"sha256":"a","commands":{},"approved_at":"t"}})",             // commands not a list
        R"({"/w":{"sha256":"a","commands":["make"],"approved_at":"t"}})",       // command not an object
        R"({"/w":{"sha256":"a","commands":[{"key":"k"}],"approved_at":"t"}})",  // command without text
        R"({"/w":{"sha256":"a","commands":[{"key":"k","command":null}],"approved_at":"t"}})",
        // A member given twice: a later sha256 must not silently replace the first.
        R"({"/w":{"sha256":"a","sha256":"b","commands":[],"approved_at":"t"}})",
        R"({"/w":{"sha256":"a","commands":[{"key":"k","command":"x","command":"y"}],"approved_at":"t"}})",
    };
    for (const char* text : cases) EXPECT_FALSE(parse_pins(text)) << text;
}

TEST(ProjectCommands, ParsePinsAllowsRepeatedNamesOutsideTheRecords) {
    // Unknown members are ignored whatever they hold, and a workspace listed twice keeps its last pin.
    auto pins = parse_pins(R"({"/w":{"sha256":"a","commands":[],"approved_at":"t","x":{"k":1,"k":2}},)"
                           R"("/w":{"sha256":"b","commands":[],"approved_at":"t"}})");
    ASSERT_TRUE(pins) << pins.error();
    EXPECT_EQ(pins->at("/w").sha256, "b");
}

}  // namespace
}  // namespace qir::project_commands

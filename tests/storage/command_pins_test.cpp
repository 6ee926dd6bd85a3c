#include "storage/command_pins.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qir::command_pins {
namespace {

TEST(CommandPins, ParsePinsReadsTheStoredMap) {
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

TEST(CommandPins, ParsePinsTreatsAbsentOrBlankAsNoPins) {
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

TEST(CommandPins, ParsePinsRefusesMalformedPins) {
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

TEST(CommandPins, ParsePinsAllowsRepeatedNamesOutsideTheRecords) {
    // Unknown members are ignored whatever they hold, and a workspace listed twice keeps its last pin.
    auto pins = parse_pins(R"({"/w":{"sha256":"a","commands":[],"approved_at":"t","x":{"k":1,"k":2}},)"
                           R"("/w":{"sha256":"b","commands":[],"approved_at":"t"}})");
    ASSERT_TRUE(pins) << pins.error();
    EXPECT_EQ(pins->at("/w").sha256, "b");
}

}  // namespace
}  // namespace qir::command_pins

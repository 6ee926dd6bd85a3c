#include "app_router.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace qir::app {
namespace {

TEST(CommandTable, HoldsEveryNameWithItsKind) {
    auto table = command_table();
    std::set<std::string_view> names;
    std::map<int, std::pair<int, int>> per_subsystem;  // subsystem -> (all, inline)
    int inline_count = 0;
    for (auto& row : table) {
        names.insert(row.name);
        auto& counts = per_subsystem[row.subsystem];
        ++counts.first;
        if (row.kind == CommandKind::Inline) {
            ++counts.second;
            ++inline_count;
        }
    }
    EXPECT_EQ(table.size(), 396u);
    EXPECT_EQ(names.size(), 396u);
    EXPECT_EQ(inline_count, 72);
    EXPECT_EQ(static_cast<int>(table.size()) - inline_count, 324);

    const std::map<int, std::pair<int, int>> expected = {
        {1, {22, 13}}, {2, {29, 12}}, {3, {23, 0}},  {4, {3, 0}},   {5, {8, 0}},   {6, {15, 2}},  {7, {19, 4}},
        {8, {33, 0}},  {9, {29, 8}},  {10, {28, 0}}, {11, {32, 4}}, {12, {3, 0}},  {13, {32, 0}}, {14, {22, 4}},
        {15, {42, 0}}, {16, {34, 25}}, {17, {5, 0}}, {18, {9, 0}},  {19, {8, 0}},
    };
    EXPECT_EQ(per_subsystem, expected);
}

TEST(CommandTable, KnowsSpotChecksOfEachKind) {
    struct Case {
        const char* name;
        CommandKind kind;
    };
    const Case cases[] = {
        {"git_log", CommandKind::Task},
        {"macos_open_screen_recording_settings", CommandKind::Inline},
        {"take_notices", CommandKind::Inline},
        {"get_setting_value", CommandKind::Task},
        {"speech_start_capture", CommandKind::Inline},
        {"operator_screenshot", CommandKind::Task},
        {"operator_click", CommandKind::Inline},
        {"db_temporary_status", CommandKind::Inline},
    };
    for (auto& c : cases) {
        auto* row = find_command(c.name);
        ASSERT_NE(row, nullptr) << c.name;
        EXPECT_EQ(row->kind, c.kind) << c.name;
    }
}

TEST(CommandTable, MatchesNamesExactly) {
    for (const char* near_miss : {"chat_cloud ", " chat_cloud", "Chat_cloud", "chat_", "CHAT_CLOUD", "", "chat-cloud", "chat_cloud\n"})
        EXPECT_EQ(find_command(near_miss), nullptr) << '"' << near_miss << '"';
    EXPECT_NE(find_command("chat_cloud"), nullptr);
}

TEST(CommandTable, EveryNameIsBuiltOrPendingButNotBoth) {
    std::set<std::string_view> built, pending;
    for (auto& b : built_commands()) built.insert(b.name);
    for (auto name : pending_commands()) pending.insert(name);
    for (auto& row : command_table()) {
        bool is_built = built.contains(row.name), is_pending = pending.contains(row.name);
        EXPECT_NE(is_built, is_pending) << row.name;
        EXPECT_EQ(static_cast<bool>(row.body), is_built) << row.name;
    }
    EXPECT_EQ(built.size() + pending.size(), 396u);
}

}  // namespace
}  // namespace qir::app

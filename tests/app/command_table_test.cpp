#include "app/router.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
    EXPECT_EQ(table.size(), 397u);
    EXPECT_EQ(names.size(), 397u);
    EXPECT_EQ(inline_count, 72);
    EXPECT_EQ(static_cast<int>(table.size()) - inline_count, 325);

    const std::map<int, std::pair<int, int>> expected = {
        {1, {22, 13}}, {2, {29, 12}}, {3, {24, 0}},  {4, {3, 0}},   {5, {8, 0}},   {6, {15, 2}},  {7, {19, 4}},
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

TEST(CommandTable, EveryBindingComesFromTheFolderItIsListedFor) {
    std::set<std::string_view> bound;
    for (auto& table : folder_tables())
        for (auto& binding : table.bindings) {
            const CommandRow* row = find_command(binding.name);
            ASSERT_NE(row, nullptr) << binding.name;
            EXPECT_EQ(row->folder, table.folder) << binding.name;
            EXPECT_TRUE(static_cast<bool>(row->body)) << binding.name;
            bound.insert(binding.name);
        }
    // Everything else is pending and answers "not available yet".
    for (auto& row : command_table()) EXPECT_EQ(static_cast<bool>(row.body), bound.contains(row.name)) << row.name;
}

Result<nlohmann::json> body(shell::App&, const shell::Args&) { return nlohmann::json(true); }

TEST(CommandTable, JoinRefusesTablesThatDoNotMatchTheList) {
    const ListedCommand listed[] = {
        {"alpha", CommandKind::Task, 1, "app"},
        {"beta", CommandKind::Inline, 2, "storage"},
    };
    const CommandBinding app_alpha[] = {{"alpha", body}};
    const CommandBinding storage_beta[] = {{"beta", body}};
    const CommandBinding storage_alpha[] = {{"alpha", body}};
    const CommandBinding storage_gamma[] = {{"gamma", body}};
    const CommandBinding storage_beta_twice[] = {{"beta", body}, {"beta", body}};
    const CommandBinding app_alpha_blocking[] = {{"alpha", body, shell::RunsOn::BlockingPool}};
    const CommandBinding storage_beta_blocking[] = {{"beta", body, shell::RunsOn::BlockingPool}};
    struct Case {
        const char* what;
        std::vector<FolderTable> tables;
        std::string fault;  // empty: the join succeeds
    };
    const Case cases[] = {
        {"both bound", {{"app", app_alpha}, {"storage", storage_beta}}, ""},
        {"one pending", {{"app", app_alpha}}, ""},
        {"bound twice in one folder", {{"storage", storage_beta_twice}}, "beta has two entries"},
        {"bound in two folders", {{"app", app_alpha}, {"storage", storage_alpha}}, "alpha has two entries"},
        {"bound in the wrong folder", {{"storage", storage_alpha}}, "alpha is bound in storage/ but listed for app/"},
        {"not listed", {{"storage", storage_gamma}}, "gamma is bound in storage/ but not listed"},
        {"a task on the blocking pool", {{"app", app_alpha_blocking}}, ""},
        {"an inline command on the blocking pool", {{"storage", storage_beta_blocking}},
         "beta is an inline command but is bound to run on the blocking pool"},
    };
    for (auto& c : cases) {
        auto joined = join_command_table(listed, c.tables);
        if (c.fault.empty()) {
            ASSERT_TRUE(joined.has_value()) << c.what << ": " << joined.error();
            ASSERT_EQ(joined->size(), 2u) << c.what;
            EXPECT_TRUE(static_cast<bool>((*joined)[0].body)) << c.what;
            const bool blocking = c.tables[0].bindings.data() == app_alpha_blocking;
            EXPECT_EQ((*joined)[0].runs_on, blocking ? shell::RunsOn::BlockingPool : shell::RunsOn::TaskPool) << c.what;
        } else {
            ASSERT_FALSE(joined.has_value()) << c.what;
            EXPECT_EQ(joined.error(), c.fault) << c.what;
        }
    }
    const ListedCommand doubled[] = {listed[0], listed[0]};
    auto joined = join_command_table(doubled, {});
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error(), "alpha is listed twice");
}

}  // namespace
}  // namespace qir::app

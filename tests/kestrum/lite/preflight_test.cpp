// Kestrum Lite's settings, the worst-case estimate of a run, and the pre-flight's blockers on
// real repositories.

#include "kestrum/lite/preflight.hpp"
#include "kestrum/project_commands/approvals.hpp"
#include "kestrum/project_commands/command_reader.hpp"
#include "shell/app.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/core.h>

namespace qir::kestrum::lite {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const security_settings::ModelTiers DEFAULT_TIERS{"opus", "sonnet"};
constexpr const char* REVIEW_THEM = "Review and approve them on the Code page (Project commands) before QIR runs any of them.";

TEST(KestrumLiteSettings, TheDefaultEstimateAndTheSettingsAsRead) {
    auto estimate = estimate_cost(DEFAULT_TIERS, 25);
    std::vector<std::pair<std::string, double>> roles;
    for (const auto& role : estimate.roles) roles.emplace_back(role.role, role.usd);
    EXPECT_EQ(roles, (std::vector<std::pair<std::string, double>>{{"planner", 0.60}, {"builder", 11.25}, {"reviewer", 2.40}, {"verifier", 0.24}}));
    EXPECT_EQ(estimate.total_usd, 14.49);
    EXPECT_TRUE(estimate.within_cap);
    EXPECT_TRUE(estimate_cost(DEFAULT_TIERS, 14.49).within_cap) << "a cap equal to the total is within it";
    EXPECT_FALSE(estimate_cost(DEFAULT_TIERS, 14.48).within_cap);

    const struct {
        json stored;
        std::string models;
        double cap;
    } cases[] = {
        {json::object(), R"({"heavy":"opus","standard":"sonnet"})", 25},
        {{{"kestrum_lite_cost_cap_usd", "\"12.5\""}}, R"({"heavy":"opus","standard":"sonnet"})", 12.5},
        {{{"kestrum_lite_cost_cap_usd", "0"}}, R"({"heavy":"opus","standard":"sonnet"})", 25},
        {{{"kestrum_lite_cost_cap_usd", "-3"}}, R"({"heavy":"opus","standard":"sonnet"})", 25},
        {{{"kestrum_lite_cost_cap_usd", "abc"}}, R"({"heavy":"opus","standard":"sonnet"})", 25},
        {{{"kestrum_lite_cost_cap_usd", "inf"}}, R"({"heavy":"opus","standard":"sonnet"})", 25},
        {{{"kestrum_lite_models", R"({"heavy": "-x", "standard": " haiku "})"}}, R"({"heavy":"opus","standard":"haiku"})", 25},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        test::write_file(dir.path() / "settings.json", c.stored.dump());
        shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
        auto reply = settings_json(load_settings(app));
        EXPECT_EQ(reply["models"].dump(), c.models) << c.stored;
        EXPECT_EQ(reply["cost_cap_usd"], c.cap) << c.stored;
    }
    test::TempDir dir;
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    EXPECT_EQ(settings_json(load_settings(app)).dump(),
              R"({"models":{"heavy":"opus","standard":"sonnet"},"cost_cap_usd":25.0,"default_models":{"heavy":"opus","standard":"sonnet"},)"
              R"("default_cost_cap_usd":25.0,"max_cost_cap_usd":10000.0,"estimate":{"roles":[)"
              R"({"role":"planner","model":"opus","calls":1,"input_tokens":80000,"output_tokens":8000,"usd":0.6},)"
              R"({"role":"builder","model":"opus","calls":6,"input_tokens":1500000,"output_tokens":150000,"usd":11.25},)"
              R"({"role":"reviewer","model":"opus","calls":3,"input_tokens":360000,"output_tokens":24000,"usd":2.4},)"
              R"({"role":"verifier","model":"sonnet","calls":1,"input_tokens":60000,"output_tokens":4000,"usd":0.24}],)"
              R"("total_usd":14.49,"cap_usd":25.0,"within_cap":true}})");
}

int git_here(const fs::path& folder, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", folder.string()});
    return test::run_program(args, {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@example.invalid"}, {"GIT_COMMITTER_NAME", "t"},
                                    {"GIT_COMMITTER_EMAIL", "t@example.invalid"}})
        .status;
}

// A contract without its test block; the environment's blocks end with `deploy:`, so a test
// block can follow.
const std::string LITE_BASE = "name: Demo\nprofile: lite\nlite_contract: 1\nenvironment:\n  git:\n    hosting: none\n    default_branch: main\n"
                              "    branch_policy: ticket-branch\n    push: never\n    pull: never\n    pr: never\n  local_dev:\n"
                              "    method: other\n    notes: started by hand\n  deploy:\n    method: none\n";
// Valid, and without a single command.
const std::string LITE_ONLY = LITE_BASE + "  tests: {}\n";
const std::string LITE_WITH_GATES = LITE_BASE + "  tests:\n    unit: npm test\n    wipe: dropdb shop\n";

TEST(KestrumLitePreflight, BlockersOnRealRepositories) {
    test::TempDir dir;
    const fs::path granted = fs::canonical(dir.folder("granted"));
    const std::vector<std::string> roots{granted.string()};
    auto repo_with = [&](const std::string& name, const std::optional<std::string>& project_yml, bool git = true) {
        fs::path repo = granted / name;
        fs::create_directories(repo);
        if (project_yml) test::write_file(repo / ".torvan/project.yml", *project_yml);
        test::write_file(repo / "package.json", R"({"scripts": {"test": "jest"}})");
        if (git) { EXPECT_EQ(git_here(repo, {"init", "-q", "-b", "main"}), 0); }
        return repo;
    };
    auto approved_pins = [&](const fs::path& repo) {
        auto read = project_commands::read_folder_commands(repo);
        project_commands::Pins pins;
        pins[repo.string()] = {project_commands::fingerprint(read.commands), project_commands::sorted_entries(read.commands), "2026-12-18T08:00:00+00:00"};
        return project_commands::pins_json(pins);
    };
    const std::string guard_note = "QIR never runs destructive database commands for a project, approved or not, and has no override. Run it "
                                   "yourself in a terminal if you really mean it, after a backup.";

    fs::path ready = repo_with("ready", LITE_BASE + "  tests:\n    unit: npm test\n");
    fs::path no_file = repo_with("no-file", std::nullopt);
    fs::path broken = repo_with("broken", "profile: lite\n");
    fs::path other_profile = repo_with("other", "profile: full\n");
    fs::path no_gates = repo_with("no-gates", LITE_ONLY);
    fs::path unapproved = repo_with("unapproved", LITE_ONLY + "commands:\n  lint: eslint .\n");
    fs::path guarded = repo_with("guarded", LITE_WITH_GATES);
    fs::path not_git = repo_with("not-git", LITE_ONLY, false);
    ASSERT_EQ(git_here(ready, {"add", "."}), 0);
    ASSERT_EQ(git_here(ready, {"commit", "-q", "-m", "start"}), 0);
    fs::path linked = granted / "linked";
    ASSERT_EQ(git_here(ready, {"worktree", "add", "-q", "-b", "side", linked.string()}), 0);

    const struct {
        fs::path folder;
        std::optional<std::string> pins;
        double cap;
        bool lite;
        bool project;
        std::vector<std::string> blockers;
    } cases[] = {
        {ready, approved_pins(ready), 25, true, true, {}},
        {ready, approved_pins(ready), 1, true, true,
         {"the worst-case estimate $14.49 is above the Kestrum Lite cap $1.00 (Settings: kestrum_lite_cost_cap_usd)"}},
        {ready, std::nullopt, 25, true, true, {fmt::format("the project commands are unapproved: {}", REVIEW_THEM)}},
        {linked, approved_pins(ready), 25, true, true,
         {fmt::format("{} is a linked worktree; start Kestrum Lite from the main repo folder {}.", linked.string(), ready.string()),
          fmt::format("the project commands are unapproved: {}", REVIEW_THEM)}},
        {no_file, std::nullopt, 25, false, false, {"no .torvan/project.yml: this is not a Kestrum Lite repo"}},
        {broken, std::nullopt, 25, true, false, {"project.yml is not valid lite contract v1: project.lite_contract.missing, project.name.missing, environment.missing"}},
        {other_profile, std::nullopt, 25, false, false, {"project.yml is not `profile: lite`"}},
        {no_gates, std::nullopt, 25, true, true, {}},
        {unapproved, std::nullopt, 25, true, true, {fmt::format("the project commands are unapproved: {}", REVIEW_THEM)}},
        {guarded, approved_pins(guarded), 25, true, true,
         {fmt::format("`environment.tests.wipe` is refused by the database guard: Refused: this command looks like dropdb. {}", guard_note)}},
        {not_git, std::nullopt, 25, true, true, {"the folder is not a git repository"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string());
        auto report = preflight(c.folder.string(), roots, c.pins, DEFAULT_TIERS, c.cap);
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(report->blockers, c.blockers);
        EXPECT_EQ(report->lite, c.lite);
        EXPECT_EQ(report->contract.has_value(), c.project);
        auto reply = preflight_json(*report);
        EXPECT_EQ(reply["project"].is_null(), !c.project);
        std::vector<std::string> members;
        for (const auto& [member, value] : reply.items()) members.push_back(member);
        EXPECT_EQ(members, (std::vector<std::string>{"workspace", "lite", "contract_errors", "project", "commands_state", "commands_error", "estimate",
                                                     "models", "blockers"}));
    }
    auto outside = preflight("/", roots, std::nullopt, DEFAULT_TIERS, 25);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), "Access denied: '/' is outside the allowed workspace folders. Add this folder in Settings → File Access to grant access.");
    auto report = preflight(ready.string(), roots, approved_pins(ready), DEFAULT_TIERS, 25);
    EXPECT_EQ(preflight_json(*report)["project"]["tests"], json::array({json::array({"unit", "npm test"})}));
}

}  // namespace
}  // namespace qir::kestrum::lite

// The gated pipeline tools: the one-use approval of exactly one call and the checks that
// follow it, with a fake `kestrum` and machine profile in a temporary home folder.

#include "engines/tool_calls/cloud_llm_approval.hpp"
#include "kestrum/pipeline/bridge.hpp"
#include "kestrum/pipeline/tools.hpp"
#include "rt/runtime.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::kestrum::pipeline {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct GatedVerbs : testing::Test {
    test::TempDir dir;
    fs::path home = dir.folder("home");
    fs::path granted = fs::canonical(dir.folder("granted"));
    fs::path repo = granted / "shop";
    fs::path program = home / ".local/bin/kestrum";
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();

    void SetUp() override {
        rt::set_clock(clock);
        test::write_file(repo / ".torvan/project.yml", "name: \"Shop\"\nprofile: full\n");
        test::write_script(program, "exit 0\n");
        test::write_file(home / ".torvan/machine.yml", "machine: test\n");
    }
    void TearDown() override { rt::set_clock(nullptr); }

    KestrumVerbContext context(std::string tool, json args) const {
        return {std::move(tool), std::move(args), home, program, {granted.string()}, repo.string()};
    }
    Result<KestrumJobSpec> run(const std::string& tool, const json& args) { return prepare_gated_verb(context(tool, args)); }
};

TEST_F(GatedVerbs, AnApprovalAllowsExactlyTheOneCallItWasGivenFor) {
    const json twelve = json::parse(R"({"workspace": ")" + repo.string() + R"(", "iid": "12"})");
    cloud_llm::remember_approved_call("kestrum_run_ticket", twelve);

    auto other = run("kestrum_run_ticket", json{{"workspace", repo.string()}, {"iid", "13"}});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "kestrum_run_ticket: was not approved for these arguments, so nothing was run.");

    // The same arguments with the members the other way round are the same call.
    auto job = run("kestrum_run_ticket", json::parse(R"({"iid": "12", "workspace": ")" + repo.string() + R"("})"));
    ASSERT_TRUE(job) << job.error();
    EXPECT_EQ(job->args, (std::vector<std::string>{"run", "12"}));
    EXPECT_EQ(job->cwd, repo);
    EXPECT_EQ(job->label, "kestrum run #12");
    EXPECT_EQ(job->key, repo.string() + "#12");

    auto spent = run("kestrum_run_ticket", twelve);
    ASSERT_FALSE(spent);
    EXPECT_EQ(spent.error(), "kestrum_run_ticket: was not approved for these arguments, so nothing was run.");
}

TEST_F(GatedVerbs, AnApprovalLastsLessThanTenMinutes) {
    const json args{{"workspace", repo.string()}, {"iid", 7}};
    cloud_llm::remember_approved_call("kestrum_done", args);
    clock->advance(std::chrono::seconds(599));
    auto young = run("kestrum_done", args);
    ASSERT_TRUE(young) << young.error();
    EXPECT_EQ(young->args, (std::vector<std::string>{"done", "7"}));

    cloud_llm::remember_approved_call("kestrum_done", args);
    clock->advance(std::chrono::seconds(600));
    auto old = run("kestrum_done", args);
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error(), "kestrum_done: was not approved for these arguments, so nothing was run.");
}

TEST_F(GatedVerbs, TheChecksAfterTheGrantRefuseWithTheirOwnSentences) {
    struct Case {
        const char* what;
        std::string tool;
        json args;
        std::string error;
    };
    const std::string ws = repo.string();
    const Case cases[] = {
        {"no workspace although one is active", "kestrum_done", json{{"iid", "3"}},
         "`workspace` is required for this verb: name the repo (from kestrum_status) so the approval shows where it runs."},
        {"intake of blanks", "kestrum_intake_run", json{{"workspace", ws}, {"text", "   "}}, "`text` is required: the user's description or list."},
        {"intake of 20001 characters", "kestrum_intake_run", json{{"workspace", ws}, {"text", std::string(20001, 'a')}},
         "`text` must be plain text under 20000 characters."},
        {"intake with a NUL", "kestrum_intake_run", json{{"workspace", ws}, {"text", std::string("a\0b", 3)}},
         "`text` must be plain text under 20000 characters."},
        {"a test run of an inactive ticket", "kestrum_test_run", json{{"workspace", ws}, {"iid", "5"}},
         "Ticket #5 has no verified worktree in active.json; start it with `kestrum start 5` first."},
        {"a folder without project file", "kestrum_done", json{{"workspace", granted.string()}, {"iid", "5"}},
         granted.string() + " has no .torvan/project.yml: not a kestrum repo."},
    };
    for (const Case& c : cases) {
        cloud_llm::remember_approved_call(c.tool, c.args);
        auto refused = run(c.tool, c.args);
        ASSERT_FALSE(refused) << c.what;
        EXPECT_EQ(refused.error(), c.error) << c.what;
        // The grant was spent by the refused call.
        EXPECT_FALSE(cloud_llm::consume_approved_call(c.tool, c.args)) << c.what;
    }

    const json dash{{"workspace", ws}, {"text", "-rf everything"}};
    cloud_llm::remember_approved_call("kestrum_intake_run", dash);
    auto intake = run("kestrum_intake_run", dash);
    ASSERT_TRUE(intake) << intake.error();
    EXPECT_EQ(intake->args, (std::vector<std::string>{"intake", "--run", "--", "-rf everything"}));
    EXPECT_EQ(intake->label, "kestrum intake --run");
}

TEST_F(GatedVerbs, ReadVerbsFallBackToTheActiveWorkspaceAndRefuseWithoutOne) {
    auto ctx = context("kestrum_status", json{{"workspace", "   "}});
    auto status = run_read_verb(ctx);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(json::parse(*status)["project"]["workspace"], repo.string());
    ctx.default_workspace.reset();
    EXPECT_EQ(run_read_verb(ctx).error(), "No workspace: pass `workspace` (a kestrum repo in Settings \u2192 File Access).");
    ctx.args = json{{"job_id", "task-gone"}};
    EXPECT_EQ(run_read_verb(ctx).error(), "No kestrum job task-gone in this QIR session.");
}

}  // namespace
}  // namespace qir::kestrum::pipeline

// Run origins (who asked for a tool call, and whether anybody watches that run) and the
// stores that carry a refused call to the conversation's next turn.
#include "engines/cli/mcp_host.hpp"

#include "engines/cli/cli_llm.hpp"
#include "turns/chat_turn.hpp"
#include "turns/run_scope.hpp"
#include "work/jobs.hpp"
#include "work/tasks.hpp"
#include "workflows/automations.hpp"

#include <gtest/gtest.h>

namespace qir::mcp_host {
namespace {

// Process-wide values the origins read, put back after each test.
class RunOrigins : public ::testing::Test {
protected:
    void TearDown() override {
        run_scope::forget_unattended_task("task-1");
        run_scope::forget_unattended_task("");
        run_scope::unattended_runs = 0;
        run_scope::remote_job_cli_runs = 0;
        run_scope::set_running_job(std::nullopt);
    }
};

TEST_F(RunOrigins, UnattendedRunsAreAutomationsMonitorsAndTasksCreatedSo) {
    run_scope::mark_unattended_task("task-1");
    struct Case {
        const char* origin;
        bool unattended;
    };
    const Case cases[] = {
        {"auto-42", true},        {"monitor-disk", true},  {"bg-task-task-1", true}, {"bg-task-task-2", false},
        {"bg-task-", false},      {"conv-9", false},       {"cli-gateway", false},   {"Auto-42", false},
        {"remote-job-3", false},
    };
    for (const Case& c : cases) EXPECT_EQ(run_scope::is_unattended_origin(c.origin), c.unattended) << c.origin;
    run_scope::mark_unattended_task("");
    EXPECT_TRUE(run_scope::is_unattended_run("bg-task-")) << "the empty id is in the set now";
}

TEST_F(RunOrigins, TheGatewayIsUnattendedOnlyWhileAnUnattendedEngineRunUsesIt) {
    EXPECT_FALSE(run_scope::is_unattended_origin(run_scope::CLI_GATEWAY_ORIGIN));
    run_scope::unattended_runs = 1;
    EXPECT_TRUE(run_scope::is_unattended_origin(run_scope::CLI_GATEWAY_ORIGIN));
    EXPECT_FALSE(run_scope::is_unattended_run(run_scope::CLI_GATEWAY_ORIGIN)) << "the run id itself is not unattended";
    EXPECT_FALSE(run_scope::is_unattended_origin("conv-9"));
}

TEST_F(RunOrigins, TheJobSiteBelongsToTheJobAndToTheGatewayWhenEveryGatewayTurnServesIt) {
    EXPECT_EQ(run_scope::job_site_for_origin("remote-job-7"), std::nullopt) << "no remote job runs";
    run_scope::set_running_job(run_scope::RunningJob{"remote-job-7", "x.com"});
    EXPECT_EQ(run_scope::job_site_for_origin("remote-job-7"), "x.com");
    EXPECT_EQ(run_scope::job_site_for_origin("remote-job-8"), std::nullopt);
    EXPECT_EQ(run_scope::job_site_for_origin("conv-9"), std::nullopt);

    auto job_turn = std::make_optional(chat_turn::register_gateway_turn("remote-job-7"));
    auto chat_gateway = std::make_optional(chat_turn::register_gateway_turn("conv-9"));
    run_scope::remote_job_cli_runs = 1;
    EXPECT_EQ(run_scope::job_site_for_origin(run_scope::CLI_GATEWAY_ORIGIN), std::nullopt) << "two gateway turns, one serves the job";
    chat_gateway.reset();
    EXPECT_EQ(run_scope::job_site_for_origin(run_scope::CLI_GATEWAY_ORIGIN), "x.com");
    run_scope::remote_job_cli_runs = 0;
    job_turn.reset();
    EXPECT_EQ(run_scope::job_site_for_origin(run_scope::CLI_GATEWAY_ORIGIN), std::nullopt) << "no job run uses the gateway";
}

TEST_F(RunOrigins, OnlyAttendedRunsWithoutAJobSiteKeepTheValue) {
    run_scope::set_running_job(run_scope::RunningJob{"remote-job-7", "x.com"});
    EXPECT_EQ(run_scope::attended_only("conv-9", "open.com"), "open.com");
    EXPECT_EQ(run_scope::attended_only("remote-job-7", "open.com"), std::nullopt);
    EXPECT_EQ(run_scope::attended_only("auto-1", "open.com"), std::nullopt);
    EXPECT_EQ(run_scope::attended_only("conv-9", std::nullopt), std::nullopt);
}

TEST(DeniedText, NamesTheLabelAndTheReasonAndForbidsAWorkaround) {
    EXPECT_EQ(approval_denied_text({"send_mail", 2}),
              "[QIR_APPROVAL_DENIED] `send_mail` was NOT performed: another action is still waiting for the user's approval, and nothing "
              "else may start until it is answered. This is final, not an error to work around. Do not retry it, and do not try to get "
              "the same result another way (no shell commands, scripts, AppleScript, other tools or apps). End your turn now and tell "
              "the user it was not done because it was not approved.");
    const char* reasons[] = {"the user declined it", "approval was not given before the request expired, which counts as a refusal",
                             "another action is still waiting", "the run was stopped before it was approved, so the request was cancelled"};
    for (std::uint8_t code = 0; code < 4; ++code) EXPECT_NE(approval_denied_text({"x", code}).find(reasons[code]), std::string::npos) << int(code);
}

TEST(DenialStore, KeepsOneRefusalPerConversationAndForgetsTheOldestPast256) {
    DenialStore store;
    remember_denial(store, "c0", {"first", 0});
    remember_denial(store, "c0", {"second", 1});
    EXPECT_EQ(store.entries.size(), 1u);
    EXPECT_EQ(store.entries.at("c0"), (DeniedTool{"second", 1})) << "the newer refusal replaces the older";
    for (int i = 1; i < 256; ++i) remember_denial(store, "c" + std::to_string(i), {"t", 0});
    EXPECT_EQ(store.entries.size(), 256u);
    remember_denial(store, "c256", {"t", 0});
    EXPECT_EQ(store.entries.size(), 256u);
    EXPECT_FALSE(store.entries.contains("c0")) << "the first to enter leaves first, though it was replaced since";
    EXPECT_TRUE(store.entries.contains("c1"));

    EXPECT_EQ(take_denial(store, "c1"), (DeniedTool{"t", 0}));
    EXPECT_EQ(take_denial(store, "c1"), std::nullopt);
    remember_denial(store, "c1", {"again", 3});
    EXPECT_EQ(store.order.back(), "c1") << "taken and recorded again: queued afresh at the back";
    remember_denial(store, "c257", {"t", 0});
    EXPECT_TRUE(store.entries.contains("c1"));
    EXPECT_FALSE(store.entries.contains("c2"));
}

TEST(DenialStore, TheTwoStoresAreSeparate) {
    {
        auto runner = lock_denial_store(DenialStoreKind::ToolRunner);
        remember_denial(*runner, "conv-store-test", {"a", 0});
    }
    EXPECT_EQ(take_denial(*lock_denial_store(DenialStoreKind::CommandLine), "conv-store-test"), std::nullopt);
    EXPECT_EQ(take_denial(*lock_denial_store(DenialStoreKind::ToolRunner), "conv-store-test"), (DeniedTool{"a", 0}));
}

}  // namespace
}  // namespace qir::mcp_host

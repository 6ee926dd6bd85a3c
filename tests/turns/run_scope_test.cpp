// Run origins: who asked for a tool call, and whether anybody watches that run.
#include "turns/run_scope.hpp"

#include "turns/chat_turn.hpp"

#include <gtest/gtest.h>

namespace qir::run_scope {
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

}  // namespace
}  // namespace qir::run_scope

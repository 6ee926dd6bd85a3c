// The remote-job worker's timing: first pass, steady period and back-off after failures.
#include "work/jobs.hpp"

#include "workflows/loop_timing.hpp"

#include <atomic>

namespace qir::jobs {
namespace {

using namespace std::chrono_literals;

class Jobs : public test::LoopTiming {};

TEST_F(Jobs, FailuresBackOffToFiveMinutesAndOneGoodPassResetsTheWait) {
    std::atomic<int> pass{0};
    // Passes 1-7 fail, the 8th succeeds, the rest succeed.
    keep(spawn_job_worker(app, [this, &pass](shell::App&) {
        record();
        return ++pass >= 8;
    }));
    expect_passes_at({15s, 35s, 75s, 155s, 315s, 615s, 915s, 1215s, 1225s, 1235s});
}

TEST_F(Jobs, AWorkerThatNeverFailsRunsEveryTenSeconds) {
    keep(spawn_job_worker(app, [this](shell::App&) {
        record();
        return true;
    }));
    expect_passes_at({15s, 25s, 35s, 45s});
}

TEST(JobsWait, TheWaitDoublesFromTwentyAndStopsAtThreeHundred) {
    const std::pair<unsigned, std::chrono::seconds> cases[] = {{0, 10s}, {1, 20s}, {2, 40s}, {3, 80s}, {4, 160s}, {5, 300s}, {6, 300s}, {40, 300s}};
    for (auto [failures, wait] : cases) EXPECT_EQ(worker_wait(failures), wait) << failures;
}

}  // namespace
}  // namespace qir::jobs

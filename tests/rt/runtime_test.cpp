#include "rt/runtime.hpp"

#include "rt/waiting.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace qir::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Gate;
using testing::Signal;

// Installs a ManualClock; every timer a test keeps is stopped afterwards and the real
// clock comes back, so no run of one test lands in the next.
class RtTimers : public ::testing::Test {
protected:
    void SetUp() override {
        set_clock(m_clock);
        m_origin = m_clock->steady_now();
    }

    void TearDown() override {
        for (Timer& timer : m_timers) timer.stop();
        settle();
        set_clock(nullptr);
    }

    Timer keep(Timer timer) {
        m_timers.push_back(timer);
        return timer;
    }

    void advance(Duration by) {
        m_clock->advance(by);
        settle();
    }

    // Time since the test began, on the installed clock.
    static Duration since(SteadyTime origin) {
        return std::chrono::duration_cast<Duration>(clock().steady_now() - origin);
    }

    // Records when each run happened.
    struct Runs {
        std::mutex lock;  // guards at
        std::vector<Duration> at;

        void add(Duration when) {
            std::lock_guard guard(lock);
            at.push_back(when);
        }
        std::size_t count() {
            std::lock_guard guard(lock);
            return at.size();
        }
        std::vector<Duration> all() {
            std::lock_guard guard(lock);
            return at;
        }
    };

    std::shared_ptr<ManualClock> m_clock = std::make_shared<ManualClock>();
    SteadyTime m_origin;
    std::vector<Timer> m_timers;
};

TEST_F(RtTimers, RunAfterRunsOnceWhenItsDelayHasPassed) {
    Runs runs;
    Timer timer = keep(run_after(5s, [&](std::stop_token) { runs.add(since(m_origin)); }));

    advance(4999ms);
    EXPECT_EQ(runs.count(), 0u);
    EXPECT_FALSE(timer.stopped());

    advance(1ms);
    EXPECT_EQ(runs.all(), std::vector<Duration>{5s});
    EXPECT_TRUE(timer.stopped()) << "a one-shot timer counts as stopped once it ran";

    advance(1h);
    EXPECT_EQ(runs.count(), 1u);
}

TEST_F(RtTimers, RunAtKeepsItsTimeHoweverLateItIsQueued) {
    Runs runs;
    const SteadyTime when = m_clock->steady_now() + 5s;
    advance(3s);  // time passes between choosing the moment and queueing the timer
    keep(run_at(when, [&](std::stop_token) { runs.add(since(m_origin)); }));
    advance(1999ms);
    EXPECT_EQ(runs.count(), 0u);
    advance(1ms);
    EXPECT_EQ(runs.all(), std::vector<Duration>{5s}) << "due at the moment given, not 5 s after queueing";

    // A moment already past runs at once.
    Runs late;
    keep(run_at(m_clock->steady_now() - 1s, [&](std::stop_token) { late.add(since(m_origin)); }));
    settle();
    EXPECT_EQ(late.all(), std::vector<Duration>{5s});
}

TEST_F(RtTimers, RunEveryRunsAfterTheFirstDelayThenEachPeriod) {
    struct Case {
        Duration first;
        Duration period;
    };
    const Case cases[] = {
        {5s, 15min},  // a start-up loop: first run after 5 s, then every 15 min
        {0ms, 1s},    // due at once
        {15s, 10s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first.count()) + " ms, then every " + std::to_string(c.period.count()) +
                     " ms");
        const SteadyTime origin = clock().steady_now();
        Runs runs;
        Timer timer = keep(run_every(c.first, c.period, [&](std::stop_token) { runs.add(since(origin)); }));

        if (c.first > 0ms) {
            advance(c.first - 1ms);
            EXPECT_EQ(runs.count(), 0u);
            advance(1ms);
        } else {
            settle();
        }
        EXPECT_EQ(runs.count(), 1u);

        std::vector<Duration> expected{c.first};
        for (int n = 1; n <= 3; ++n) {
            advance(c.period - 1ms);
            EXPECT_EQ(runs.count(), expected.size()) << "early run " << n;
            advance(1ms);
            expected.push_back(c.first + n * c.period);
            EXPECT_EQ(runs.all(), expected);
        }
        timer.stop();
        advance(c.period * 2);
        EXPECT_EQ(runs.count(), expected.size());
    }
}

TEST_F(RtTimers, NextRunCountsFromTheEndOfTheRun) {
    Runs runs;
    keep(run_every(5s, 10s, [&](std::stop_token) {
        runs.add(since(m_origin));
        // The first run takes two seconds.
        if (runs.count() == 1) m_clock->advance(2s);
    }));

    advance(5s);  // the run ends at 7 s
    ASSERT_EQ(runs.count(), 1u);
    advance(9s);  // 16 s: past ten seconds after the start of the run, not after its end
    EXPECT_EQ(runs.count(), 1u);
    advance(1s);
    EXPECT_EQ(runs.all(), (std::vector<Duration>{5s, 17s}));
}

TEST_F(RtTimers, LoopFollowsTheDelaysItsBodyAnswers) {
    // A worker polling every 10 s after a 15 s start, doubling its wait after each
    // failure up to 300 s, and ending when its script runs out.
    enum class Outcome { Ok, Fail, End };
    const std::vector<Outcome> script{Outcome::Ok,   Outcome::Fail, Outcome::Fail, Outcome::Fail, Outcome::Fail,
                                      Outcome::Fail, Outcome::Fail, Outcome::Ok,   Outcome::End};
    Runs runs;
    int failures = 0;
    Timer timer = keep(run_loop(15s, [&](std::stop_token) -> std::optional<Duration> {
        const Outcome outcome = script[runs.count()];
        runs.add(since(m_origin));
        if (outcome == Outcome::End) return std::nullopt;
        failures = outcome == Outcome::Ok ? 0 : failures + 1;
        if (failures == 0) return 10s;
        return std::min<Duration>(10s * (1 << failures), 300s);
    }));

    for (int second = 0; second < 1000; ++second) advance(1s);

    const std::vector<Duration> expected{15s, 25s, 45s, 85s, 165s, 325s, 625s, 925s, 935s};
    EXPECT_EQ(runs.all(), expected);
    EXPECT_TRUE(timer.stopped());
}

TEST_F(RtTimers, StoppedBeforeItIsDueItNeverRuns) {
    Runs runs;
    Timer every = keep(run_every(5s, 1s, [&](std::stop_token) { runs.add(since(m_origin)); }));
    Timer once = keep(run_after(5s, [&](std::stop_token) { runs.add(since(m_origin)); }));

    advance(4s);
    every.stop();
    once.stop();
    EXPECT_TRUE(every.stopped());
    EXPECT_TRUE(once.stopped());
    advance(10s);
    EXPECT_EQ(runs.count(), 0u);
}

TEST_F(RtTimers, StoppedDuringARunItFinishesThatRunOnly) {
    auto gate = std::make_shared<Gate>();
    auto entered = std::make_shared<Signal>();
    std::atomic<int> finished{0};
    std::atomic<bool> saw_stop{false};
    Timer timer = keep(run_every(1s, 1s, [&, gate, entered](std::stop_token stop) {
        entered->add();
        gate->wait();
        saw_stop = stop.stop_requested();
        ++finished;
    }));

    m_clock->advance(1s);
    ASSERT_TRUE(entered->wait_for_count(1));
    timer.stop();
    gate->open();
    settle();
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(saw_stop) << "the run sees the stop through its token";

    advance(10s);
    EXPECT_EQ(entered->count(), 1);
}

TEST_F(RtTimers, ARunMayStopItsOwnLoop) {
    std::atomic<int> runs{0};
    auto self = std::make_shared<Timer>();
    *self = keep(run_every(1s, 1s, [&runs, self](std::stop_token) {
        if (++runs == 3) self->stop();
    }));

    for (int second = 0; second < 10; ++second) advance(1s);
    EXPECT_EQ(runs, 3);
    EXPECT_TRUE(self->stopped());
}

TEST_F(RtTimers, TimersDueTogetherAllRunAndLaterOnesWait) {
    std::atomic<int> runs{0};
    for (int i = 1; i <= 50; ++i) keep(run_after(i * 100ms, [&](std::stop_token) { ++runs; }));

    advance(2500ms);
    EXPECT_EQ(runs, 25);
    advance(2500ms);
    EXPECT_EQ(runs, 50);
}

TEST_F(RtTimers, ARunThatThrowsEndsItsLoopOnly) {
    std::atomic<int> failing_runs{0};
    std::atomic<int> other_runs{0};
    Timer failing = keep(run_every(1s, 1s, [&](std::stop_token) {
        ++failing_runs;
        throw std::runtime_error("disk gone");
    }));
    keep(run_every(1s, 1s, [&](std::stop_token) { ++other_runs; }));

    advance(1s);
    advance(1s);
    advance(1s);
    EXPECT_EQ(failing_runs, 1);
    EXPECT_TRUE(failing.stopped());
    EXPECT_EQ(other_runs, 3);
}

TEST_F(RtTimers, ReplacingTheClockKeepsTheTimeLeft) {
    std::atomic<int> runs{0};
    keep(run_after(10s, [&](std::stop_token) { ++runs; }));
    advance(4s);

    // The new clock reads far earlier than the old one; 6 s are still left.
    auto other = std::make_shared<ManualClock>();
    set_clock(other);
    other->advance(5999ms);
    settle();
    EXPECT_EQ(runs, 0);
    other->advance(1ms);
    settle();
    EXPECT_EQ(runs, 1);
}

TEST_F(RtTimers, ManualClockMovesBothReadingsAndSetWallOnlyTheWall) {
    const WallTime wall = clock().now();
    const SteadyTime steady = clock().steady_now();
    m_clock->advance(90s);
    EXPECT_EQ(clock().now() - wall, 90s);
    EXPECT_EQ(clock().steady_now() - steady, 90s);

    m_clock->set_wall(wall - 1h);
    EXPECT_EQ(clock().now(), wall - 1h);
    EXPECT_EQ(clock().steady_now() - steady, 90s);

    m_clock->advance(-5s);
    EXPECT_EQ(clock().steady_now() - steady, 90s) << "steady time never goes back";
}

TEST_F(RtTimers, TheTimeTextIsTheInstalledClocks) {
    m_clock->set_wall(WallTime{} + 1740820502s + 250ms);
    EXPECT_EQ(now_text(), "2025-03-01T09:15:02.250+00:00");
    m_clock->advance(1h);
    EXPECT_EQ(now_text(), "2025-03-01T10:15:02.250+00:00");
}

// Holds a number of tasks inside the pool until released, and always releases them,
// even when an expectation fails first.
struct Blockers {
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::shared_ptr<Signal> started = std::make_shared<Signal>();
    std::shared_ptr<Signal> finished = std::make_shared<Signal>();
    int count = 0;

    void spawn_many(int n) {
        count += n;
        for (int i = 0; i < n; ++i) {
            spawn([gate = gate, started = started, finished = finished] {
                started->add();
                gate->wait();
                finished->add();
            });
        }
    }

    bool release() {
        gate->open();
        return finished->wait_for_count(count);
    }

    ~Blockers() { release(); }
};

// A poll() under a limit on the process clock: the thread's wake descriptor is readable after
// every move of the clock and after wake_descriptor(), and the limit it gives poll() is the
// time left on the process clock, rounded up.
TEST_F(RtTimers, PollsSeeTheClockMoveThroughTheThreadsWakeDescriptor) {
    const int fd = clock_wake_descriptor();
    EXPECT_EQ(clock_wake_descriptor(), fd) << "one descriptor per thread, kept";
    clear_wake_descriptor(fd);
    pollfd entry{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 0), 0);

    const SteadyTime due = m_clock->steady_now() + 2500ms;
    EXPECT_EQ(poll_limit_until(due), 2500);
    EXPECT_EQ(poll_limit_until(m_clock->steady_now() + std::chrono::microseconds(1)), 1) << "rounded up, never a busy zero";
    EXPECT_EQ(poll_limit_until(SteadyTime::max()), -1);

    // Another thread moves the clock while this one waits: the poll returns at once, not
    // after the 2.5 s of real time its limit asked for.
    std::thread mover([&] { m_clock->advance(3s); });
    entry.revents = 0;
    EXPECT_EQ(::poll(&entry, 1, poll_limit_until(due)), 1);
    mover.join();
    clear_wake_descriptor(fd);
    EXPECT_EQ(poll_limit_until(due), 0) << "the limit has passed on the process clock";

    std::thread waker([fd] { wake_descriptor(fd); });
    waker.join();
    entry.revents = 0;
    EXPECT_EQ(::poll(&entry, 1, 0), 1);
    clear_wake_descriptor(fd);
    entry.revents = 0;
    EXPECT_EQ(::poll(&entry, 1, 0), 0) << "emptied again";
}

TEST(RtPool, LongTasksDoNotHoldUpOthers) {
    // Every task waits for all the others to have started, which only ends if the pool
    // gives each one its own thread.
    constexpr int TASKS = 64;
    Blockers blockers;
    blockers.spawn_many(TASKS);
    ASSERT_TRUE(blockers.started->wait_for_count(TASKS));
    EXPECT_GE(task_pool_stats().threads, static_cast<std::size_t>(TASKS));

    auto short_task = std::make_shared<Signal>();
    spawn([short_task] { short_task->add(); });
    EXPECT_TRUE(short_task->wait_for_count(1)) << "a short task starved behind long ones";

    auto blocking_work = std::make_shared<Signal>();
    spawn_blocking([blocking_work] { blocking_work->add(); });
    EXPECT_TRUE(blocking_work->wait_for_count(1));

    EXPECT_TRUE(blockers.release());
}

TEST(RtPool, TaskPoolStopsGrowingAtItsBoundWhileBlockingWorkStillRuns) {
    Blockers blockers;
    blockers.spawn_many(static_cast<int>(TASK_POOL_MAX));
    ASSERT_TRUE(blockers.started->wait_for_count(static_cast<int>(TASK_POOL_MAX)));

    auto queued = std::make_shared<Signal>();
    spawn([queued] { queued->add(); });
    EXPECT_EQ(task_pool_stats().threads, TASK_POOL_MAX);
    EXPECT_EQ(queued->count(), 0) << "a task ran beyond the bound";

    // The blocking pool has threads of its own.
    auto blocking_work = std::make_shared<Signal>();
    spawn_blocking([blocking_work] { blocking_work->add(); });
    EXPECT_TRUE(blocking_work->wait_for_count(1));

    EXPECT_TRUE(blockers.release());
    EXPECT_TRUE(queued->wait_for_count(1)) << "the queued task runs once a thread is free";
}

TEST(RtPool, TimersFireWhateverTheTaskPoolHolds) {
    Blockers blockers;
    blockers.spawn_many(static_cast<int>(TASK_POOL_MAX));
    ASSERT_TRUE(blockers.started->wait_for_count(static_cast<int>(TASK_POOL_MAX)));
    auto fired = std::make_shared<Signal>();
    Timer timer = run_after(Duration::zero(), [fired](std::stop_token) { fired->add(); });
    EXPECT_TRUE(fired->wait_for_count(1)) << "a timer waited for the task pool";
    EXPECT_TRUE(blockers.release());
}

// Tasks asleep on the clock give their places to others: more of them than the pool's bound
// all start, a short task still runs beside them, and moving the clock wakes every one.
TEST(RtPool, TasksSleepingOnTheClockLeaveTheirPlaceInThePool) {
    auto manual = std::make_shared<ManualClock>();
    set_clock(manual);
    struct RealClockAfterwards {
        ~RealClockAfterwards() { set_clock(nullptr); }
    } restore;
    constexpr int SLEEPERS = static_cast<int>(TASK_POOL_MAX) + 44;
    auto asleep = std::make_shared<Signal>();
    auto woke = std::make_shared<Signal>();
    auto stopped = std::make_shared<Signal>();
    std::stop_source stop_one;
    const SteadyTime wake_at = manual->steady_now() + 1h;
    for (int i = 0; i < SLEEPERS; ++i) {
        std::stop_token token = i == 0 ? stop_one.get_token() : std::stop_token();
        spawn([=] {
            asleep->add();
            if (sleep_until(wake_at, token)) woke->add();
            else stopped->add();
        });
    }
    ASSERT_TRUE(asleep->wait_for_count(SLEEPERS)) << asleep->count() << " of " << SLEEPERS << " started";
    EXPECT_GE(task_pool_stats().sleeping, 1u);

    auto short_task = std::make_shared<Signal>();
    spawn([short_task] { short_task->add(); });
    EXPECT_TRUE(short_task->wait_for_count(1));

    stop_one.request_stop();
    EXPECT_TRUE(stopped->wait_for_count(1)) << "a stop ends the sleep";
    manual->advance(1h - 1ms);
    EXPECT_EQ(woke->count(), 0) << "none wakes before its time";
    manual->advance(1ms);
    EXPECT_TRUE(woke->wait_for_count(SLEEPERS - 1));
    EXPECT_EQ(stopped->count(), 1);
}

TEST(RtPool, IdleThreadsRetireAndThePoolGrowsAgain) {
    auto manual = std::make_shared<ManualClock>();
    set_clock(manual);
    struct RealClockAfterwards {
        ~RealClockAfterwards() { set_clock(nullptr); }
    } restore;
    {
        Blockers blockers;
        blockers.spawn_many(8);
        ASSERT_TRUE(blockers.started->wait_for_count(8));
        ASSERT_TRUE(blockers.release());
    }
    ASSERT_TRUE(eventually([] {
        const PoolStats stats = task_pool_stats();
        return stats.threads >= 8 && stats.idle == stats.threads;
    }));

    manual->advance(POOL_IDLE_RETIRE - 1ms);
    manual->advance(1ms);
    EXPECT_TRUE(eventually([] { return task_pool_stats().threads == 0; }))
        << task_pool_stats().threads << " threads left";

    auto again = std::make_shared<Signal>();
    spawn([again] { again->add(); });
    EXPECT_TRUE(again->wait_for_count(1));
}

TEST(RtPool, ATaskThatThrowsDoesNotTakeItsThreadDown) {
    spawn([] { throw std::runtime_error("bad reply"); });
    spawn_blocking([] { throw 7; });
    auto after = std::make_shared<Signal>();
    for (int i = 0; i < 4; ++i) {
        spawn([after] { after->add(); });
        spawn_blocking([after] { after->add(); });
    }
    EXPECT_TRUE(after->wait_for_count(8));
}

// The start-up step waits this way for the MCP gateway: a start that throws must still
// end the wait (the waiter runs on a thread of its own here, so a hang fails the test).
TEST(RtPool, WaitingForATaskEndsHoweverTheTaskEnds) {
    struct Case {
        const char* what;
        std::function<void()> task;
        bool returned;
    };
    const Case cases[] = {
        {"returns", [] {}, true},
        {"throws an exception", [] { throw std::runtime_error("the gateway could not bind"); }, false},
        {"throws anything else", [] { throw 7; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto answer = std::make_shared<std::promise<bool>>();
        auto waited = answer->get_future();
        std::thread([answer, task = c.task] { answer->set_value(spawn_and_wait(task)); }).detach();
        ASSERT_EQ(waited.wait_for(testing::GUARD), std::future_status::ready) << "the waiter was never woken";
        EXPECT_EQ(waited.get(), c.returned);
    }
}

}  // namespace
}  // namespace qir::rt

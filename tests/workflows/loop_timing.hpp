#pragma once
// What the background-loop tests share: a manual clock, an application on a temporary data
// folder, and a probe that records when each pass of a loop ran.
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qir::test {

class LoopTiming : public ::testing::Test {
protected:
    void SetUp() override {
        rt::set_clock(m_clock);
        m_origin = m_clock->steady_now();
    }
    void TearDown() override {
        for (rt::Timer& timer : m_timers) timer.stop();
        rt::settle();
        rt::set_clock(nullptr);
    }

    rt::Timer keep(rt::Timer timer) {
        m_timers.push_back(timer);
        return timer;
    }

    // Time since the test began.
    rt::Duration now() const { return std::chrono::duration_cast<rt::Duration>(rt::clock().steady_now() - m_origin); }
    void advance(rt::Duration by) {
        m_clock->advance(by);
        rt::settle();
    }
    // Moves the clock to `at` (never back) and lets every run that is due there finish.
    void advance_to(rt::Duration at) {
        if (at > now()) m_clock->advance(at - now());
        rt::settle();
    }

    // Records the time of each pass; safe to call from the loop's thread.
    void record() {
        std::lock_guard guard(m_lock);
        m_runs.push_back(now());
    }
    std::vector<rt::Duration> runs() {
        std::lock_guard guard(m_lock);
        return m_runs;
    }

    // Walks the clock to each expected time and checks that exactly one more pass ran there
    // and none just before it.
    void expect_passes_at(const std::vector<rt::Duration>& expected) {
        for (rt::Duration at : expected) {
            const std::size_t before = runs().size();
            if (at > now()) {
                advance_to(at - std::chrono::milliseconds(1));
                ASSERT_EQ(runs().size(), before) << "a pass ran before " << at.count() << " ms";
            }
            advance_to(at);
            ASSERT_EQ(runs().size(), before + 1) << "no pass at " << at.count() << " ms";
        }
    }

    std::shared_ptr<rt::ManualClock> m_clock = std::make_shared<rt::ManualClock>();
    TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};

private:
    rt::SteadyTime m_origin;
    std::vector<rt::Timer> m_timers;
    std::mutex m_lock;  // guards m_runs
    std::vector<rt::Duration> m_runs;
};

}  // namespace qir::test

// The speech library's recycle of the recognition task, on its main queue with a clock the test
// moves by hand.
#include "main_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace qir::speech {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when the test says so, and then wakes the queue.
class HandClock final : public QueueClock {
public:
    Clock::time_point now() const override { return Clock::time_point(m_since_start.load()); }
    void wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, Clock::time_point) const override { wake.wait(lock); }
    void advance(MainQueue& queue, Clock::duration by) {
        m_since_start = m_since_start.load() + by;
        queue.clock_moved();
        queue.settle();
    }

private:
    std::atomic<Clock::duration> m_since_start{std::chrono::hours(1)};
};

TEST(SpeechRecycle, TheTaskRestartsEveryFiftySecondsWhileListeningAndNeverAfterTheStop) {
    HandClock clock;
    MainQueue queue(clock);
    std::atomic<bool> listening = true;
    std::atomic<int> restarts = 0;
    Recycler recycler(queue, [&] { return listening.load(); }, [&] { ++restarts; });
    queue.post([&] { recycler.arm(); });
    queue.settle();

    for (int expected = 1; expected <= 3; ++expected) {
        clock.advance(queue, 50s - 1ms);
        EXPECT_EQ(restarts, expected - 1) << "restart " << expected << " is not yet due";
        clock.advance(queue, 1ms);
        EXPECT_EQ(restarts, expected) << "restart " << expected << " comes fifty seconds after the one before";
    }

    // Stopped between two restarts: the timer that comes finds the library not listening and
    // arms no other.
    listening = false;
    clock.advance(queue, 50s);
    listening = true;
    clock.advance(queue, 500s);
    EXPECT_EQ(restarts, 3);

    // Cancelled, as the stop does, nothing comes either.
    queue.post([&] { recycler.arm(); });
    queue.settle();
    recycler.cancel();
    clock.advance(queue, 500s);
    EXPECT_EQ(restarts, 3);
}

}  // namespace
}  // namespace qir::speech

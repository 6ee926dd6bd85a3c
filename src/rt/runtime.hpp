#pragma once
// The async runtime: an elastic pool for tasks (task commands, loops, start-up tasks),
// a pool for blocking work (owner prompts, database re-opens), timers and periodic
// loops that end on a stop token, and the process clock that every timed rule reads.
//
// Tasks, blocking work and timer runs see the task-local values (task_local.hpp) that
// were current where they were spawned or scheduled; see task_local.hpp.
//
// Shutdown: pool and timer threads are detached and the state they use is never
// destroyed, so process exit neither waits for a long task nor races static destructors.
// Work still running at exit simply stops with the process.
#include "core/result.hpp"

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>
#include <type_traits>

namespace qir::rt {

using Duration = std::chrono::milliseconds;
using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Time comes from here, never from std::chrono::*::now(), so tests can move it.
class Clock {
public:
    virtual ~Clock() = default;
    virtual WallTime now() const = 0;
    virtual SteadyTime steady_now() const = 0;
};

// The clock that production code reads; it follows whichever clock is installed, so a
// reference kept from an earlier call stays valid. Tests install a ManualClock;
// set_clock(nullptr) puts the system clocks back. Pending timers keep the time they
// had left when the clock is replaced.
const Clock& clock();
void set_clock(std::shared_ptr<Clock> clock);

// The clock's present time as stored times are written (utc::rfc3339).
std::string now_text();

// A clock that moves only when told to. Advancing it wakes every timer that became due
// (and lets idle pool threads notice how long they have been idle).
class ManualClock final : public Clock {
public:
    explicit ManualClock(WallTime start = WallTime{} + std::chrono::hours(24 * 365 * 56));
    WallTime now() const override;
    SteadyTime steady_now() const override;
    // Moves both readings forward; a negative step is ignored (steady time never goes back).
    void advance(Duration by);
    // Moves the wall reading only, as when the user changes the system time.
    void set_wall(WallTime wall);

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

// Runs `task` on the elastic task pool: a thread is added whenever every thread is busy
// (up to TASK_POOL_MAX, beyond which tasks queue), so a long task never holds up others.
void spawn(std::function<void()> task);
// Runs `work` on the separate pool for blocking work (up to BLOCKING_POOL_MAX threads).
void spawn_blocking(std::function<void()> work);
// Runs `task` on the task pool and waits until it has ended, however it ends: true when it
// returned, false when it threw (logged as any failed task is).
bool spawn_and_wait(std::function<void()> task);
// Runs `work` on the blocking pool and waits for it; a failure of the work as such (an
// exception, or no thread to run it) comes back as the error text.
template <class Work>
auto on_blocking_pool(Work work) -> Result<decltype(work())> {
    using T = decltype(work());
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(work));
    auto done = task->get_future();
    try {
        spawn_blocking([task] { (*task)(); });
        if constexpr (std::is_void_v<T>) {
            done.get();
            return {};
        } else {
            return done.get();
        }
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail("unknown error");
    }
}
// Runs `body` on an operating-system thread of its own that nobody waits for (short start-up
// chores that must not wait behind pool work). Not being able to start one means the process
// is out of resources, which nothing here can repair: the process stops.
void spawn_thread(std::function<void()> body);

// Waits until `when` on the process clock, without a timer: false when `stop` ended the wait
// first. A pool thread that waits here gives up its place in its pool until it wakes, so
// requests waiting on the clock (an approval polled every half second for minutes) never
// fill the pool that the commands deciding them need.
bool sleep_until(SteadyTime when, std::stop_token stop = {});
bool sleep_for(Duration duration, std::stop_token stop = {});

// For waits that poll() descriptors under a limit on the process clock: a descriptor of the
// calling thread's own, made once and kept while the thread lives, which becomes readable when
// the process clock is moved or replaced (a test's ManualClock) and when wake_descriptor() is
// called on it (a stop callback's way in). Such a wait gives poll() the time left as its own
// limit and reads the clock again whenever the descriptor wakes it, so it needs no timer.
// -1 when the process had no descriptor left to make it (poll() skips a negative descriptor).
int clock_wake_descriptor();
// Makes a descriptor of clock_wake_descriptor() readable (from any thread).
void wake_descriptor(int fd);
// Empties it again once a wait has seen it readable.
void clear_wake_descriptor(int fd);
// The whole milliseconds a poll() may wait before `when` passes on the process clock
// (rounded up, at most INT_MAX); -1 for SteadyTime::max(), meaning no limit.
int poll_limit_until(SteadyTime when);

inline constexpr std::size_t TASK_POOL_MAX = 256;
inline constexpr std::size_t BLOCKING_POOL_MAX = 64;
// Timer runs have a pool of their own: a timer fires whatever the task pool holds.
inline constexpr std::size_t TIMER_POOL_MAX = 256;
// A pool thread that has had nothing to do for this long (on the process clock) ends. Start-up
// fills the pools with a burst of work and then often nothing comes for minutes: its threads
// end soon after it, and making one again for the next burst costs microseconds.
inline constexpr Duration POOL_IDLE_RETIRE = std::chrono::seconds(2);

// For diagnostics and tests: threads of the task pool, and how many wait for work.
struct PoolStats {
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t sleeping = 0;  // in sleep_until, not counted against the pool's bound
};
PoolStats task_pool_stats();

// A scheduled timer or loop; destroying the handle does not stop it, stop() does.
// A run in progress when stop() is called finishes; no run starts after it.
class Timer {
public:
    Timer() = default;
    void stop();
    // True once stop() was called or the timer ended by itself (its one run is done,
    // or its loop answered nothing); a default-made Timer counts as stopped.
    bool stopped() const;

private:
    friend struct TimerAccess;
    std::shared_ptr<std::stop_source> m_stop;
};

// A handle over work made of several timers and tasks that all watch `stop` (a connection
// loop whose waits are timers and whose reading is a task): stopping the handle requests the
// stop, and the handle counts as stopped once anyone requested it.
Timer stop_handle(std::shared_ptr<std::stop_source> stop);

// Runs `fn` once after `delay` (measured on the process clock), on the timer pool.
// Every timer run gets the timer's stop token.
Timer run_after(Duration delay, std::function<void(std::stop_token)> fn);
// Runs `fn` once at `when` on the process clock (at once when that has passed), on the timer pool.
Timer run_at(SteadyTime when, std::function<void(std::stop_token)> fn);
// Runs `fn` after `first_delay`, then again `period` after each run ends.
Timer run_every(Duration first_delay, Duration period, std::function<void(std::stop_token)> fn);
// Runs `body` after `first_delay`; the body answers the delay before its next run
// (counted from when the run ends), or nothing to end the loop (for loops whose period
// changes, such as back-off). A body that throws ends its loop.
Timer run_loop(Duration first_delay, std::function<std::optional<Duration>(std::stop_token)> body);

// Waits until no timer run is in progress and none is due at the current clock reading.
// Tests call it after ManualClock::advance; production code never needs it. Never call it
// from a timer run (it would wait for itself), and note that a loop answering a zero delay
// under a ManualClock is due forever.
void settle();

}  // namespace qir::rt

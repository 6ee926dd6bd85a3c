#include "rt/runtime.hpp"

#include "rt/channel.hpp"
#include "rt/task_local.hpp"
#include "core/log.hpp"
#include "core/utc.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

namespace qir::rt {

namespace {

constexpr std::string_view TARGET = "qir_desktop_lib::rt";
constexpr std::string_view TASK_FAILED = "[rt] a task ended with an error: {}";
constexpr std::string_view LOOP_FAILED = "[rt] a timer run ended with an error, its loop ends: {}";
constexpr std::string_view THREAD_FAILED = "[rt] could not start a {} thread: {}";

// Waits on real time are bounded so that a deadline on a clock other than the real one
// (a ManualClock, or a clock swapped meanwhile) is re-read now and then even without a wake.
constexpr auto LONGEST_WAIT = std::chrono::hours(1);

std::string describe(std::exception_ptr failure) {
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

class SystemClock final : public Clock {
public:
    WallTime now() const override { return std::chrono::system_clock::now(); }
    SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
};

// What clock() hands out: it forwards to the installed clock.
class ProcessClock final : public Clock {
public:
    WallTime now() const override { return current()->now(); }
    SteadyTime steady_now() const override { return current()->steady_now(); }

    void install(std::shared_ptr<Clock> clock) {
        std::lock_guard guard(m_lock);
        m_current.swap(clock);
        // The old clock is released outside the lock.
    }

private:
    std::shared_ptr<Clock> current() const {
        std::lock_guard guard(m_lock);
        return m_current;
    }

    mutable std::mutex m_lock;  // guards m_current; held only to copy or swap it
    std::shared_ptr<Clock> m_current = std::make_shared<SystemClock>();
};

// The runtime's state lives in objects that are made once and never destroyed: detached
// threads may still use them while the process runs its static destructors.
ProcessClock& process_clock() {
    static ProcessClock* const clock = new ProcessClock;
    return *clock;
}

struct Job {
    std::function<void()> run;
    detail::LocalChain locals;
};

void run_job(Job& job) {
    detail::LocalChain& locals = detail::current_locals();
    locals = std::move(job.locals);
    try {
        job.run();
    } catch (...) {
        log::error(TARGET, TASK_FAILED, describe(std::current_exception()));
    }
    // Captures and values go before the worker takes its lock again: their destructors
    // may well spawn or stop timers.
    job.run = nullptr;
    locals.reset();
}

class Pool;
// The pool whose worker this thread is, if any.
thread_local Pool* t_pool = nullptr;

// A pool that adds a thread whenever a job arrives and no thread is free to take it,
// and whose threads end after POOL_IDLE_RETIRE without work. Threads asleep on the clock
// (sleep_until) do not count against the bound.
class Pool {
public:
    Pool(std::string_view name, std::size_t max_threads) : m_name(name), m_max(max_threads) {}

    void submit(Job job) {
        std::unique_lock guard(m_lock);
        m_jobs.push_back(std::move(job));
        const bool grow = needs_thread_locked();
        if (grow) ++m_threads;
        guard.unlock();
        if (!grow) {
            m_ready.notify_one();
            return;
        }
        start_thread();
    }

    // A worker of this pool begins or ends a wait on the clock: meanwhile its place goes to
    // a queued job.
    void begin_sleep() {
        std::unique_lock guard(m_lock);
        ++m_sleeping;
        const bool grow = needs_thread_locked();
        if (grow) ++m_threads;
        guard.unlock();
        if (grow) start_thread();
    }
    void end_sleep() {
        std::lock_guard guard(m_lock);
        --m_sleeping;
    }

    PoolStats stats() {
        std::lock_guard guard(m_lock);
        return {m_threads, m_idle, m_sleeping};
    }

    // Lets idle threads re-read the clock after it moved.
    void wake_idle() {
        { std::lock_guard guard(m_lock); }
        m_ready.notify_all();
    }

    // `now` is the first reading of a newly installed clock.
    void clock_replaced(SteadyTime now) {
        {
            std::lock_guard guard(m_lock);
            ++m_clock_generation;
            m_clock_replaced_at = now;
        }
        m_ready.notify_all();
    }

private:
    // A woken thread counts as idle until it runs again, and each one takes one job, so more
    // jobs than idle threads means one more thread is needed, if the bound allows it.
    bool needs_thread_locked() const { return m_jobs.size() > m_idle && m_threads - m_sleeping < m_max; }

    // Called with m_threads already counting the new thread.
    void start_thread() {
        try {
            std::thread([this] { work(); }).detach();
        } catch (const std::system_error& e) {
            // The job stays queued for a thread that is already running, or for the one
            // the next submit tries to start.
            {
                std::lock_guard guard(m_lock);
                --m_threads;
            }
            log::error(TARGET, THREAD_FAILED, m_name, e.what());
            m_ready.notify_one();
        }
    }

    void work() {
        t_pool = this;
        std::unique_lock guard(m_lock);
        SteadyTime idle_since = process_clock().steady_now();
        std::uint64_t generation = m_clock_generation;
        for (;;) {
            if (!m_jobs.empty()) {
                Job job = std::move(m_jobs.front());
                m_jobs.pop_front();
                guard.unlock();
                run_job(job);
                guard.lock();
                idle_since = process_clock().steady_now();
                continue;
            }
            if (generation != m_clock_generation) {
                // Readings of the old clock mean nothing on the new one: idle time starts over.
                generation = m_clock_generation;
                idle_since = m_clock_replaced_at;
            }
            const SteadyTime now = process_clock().steady_now();
            const auto idle_for = now - idle_since;
            if (idle_for >= POOL_IDLE_RETIRE) {
                --m_threads;
                return;
            }
            ++m_idle;
            m_ready.wait_for(guard, std::min<std::chrono::steady_clock::duration>(POOL_IDLE_RETIRE - idle_for, LONGEST_WAIT));
            --m_idle;
        }
    }

    const std::string_view m_name;
    const std::size_t m_max;
    std::mutex m_lock;  // guards m_jobs, m_threads, m_idle; may be held while reading the clock
    std::condition_variable m_ready;
    std::deque<Job> m_jobs;
    std::size_t m_threads = 0;  // started and not yet ended
    std::size_t m_idle = 0;     // waiting for a job
    std::size_t m_sleeping = 0; // running a job that sleeps on the clock
    std::uint64_t m_clock_generation = 0;  // counts set_clock calls
    SteadyTime m_clock_replaced_at;
};

Pool& task_pool() {
    static Pool* const pool = new Pool("task", TASK_POOL_MAX);
    return *pool;
}

Pool& blocking_pool() {
    static Pool* const pool = new Pool("blocking", BLOCKING_POOL_MAX);
    return *pool;
}

Pool& timer_pool() {
    static Pool* const pool = new Pool("timer", TIMER_POOL_MAX);
    return *pool;
}

// What sleep_until waits on: every move or change of the clock wakes it to read the clock again.
struct ClockSleepers {
    std::mutex lock;  // guards moves; taken before the clock is read, never inside a clock's lock
    std::condition_variable_any woken;
    std::uint64_t moves = 0;
};

ClockSleepers& clock_sleepers() {
    static ClockSleepers* const sleepers = new ClockSleepers;
    return *sleepers;
}

// The wake descriptors of the threads that made one: each clock move makes them all readable.
struct WakeDescriptors {
    std::mutex lock;  // guards fds
    std::vector<int> fds;
};

WakeDescriptors& wake_descriptors() {
    static WakeDescriptors* const descriptors = new WakeDescriptors;
    return *descriptors;
}

void wake_sleepers() {
    ClockSleepers& sleepers = clock_sleepers();
    {
        std::lock_guard guard(sleepers.lock);
        ++sleepers.moves;
    }
    sleepers.woken.notify_all();
    WakeDescriptors& descriptors = wake_descriptors();
    std::lock_guard guard(descriptors.lock);
    for (int fd : descriptors.fds) wake_descriptor(fd);
}

// One thread's wake descriptor, registered for clock moves from its making to the thread's end.
// A process out of descriptors gets none (-1): its waits then end by their data or their limit.
struct ThreadWakeDescriptor {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ThreadWakeDescriptor() {
        if (fd < 0) return;
        WakeDescriptors& descriptors = wake_descriptors();
        std::lock_guard guard(descriptors.lock);
        descriptors.fds.push_back(fd);
    }
    ~ThreadWakeDescriptor() {
        if (fd < 0) return;
        {
            WakeDescriptors& descriptors = wake_descriptors();
            std::lock_guard guard(descriptors.lock);
            std::erase(descriptors.fds, fd);
        }
        ::close(fd);
    }
};

using LoopBody = std::function<std::optional<Duration>(std::stop_token)>;

struct Loop {
    std::shared_ptr<std::stop_source> stop;
    LoopBody body;
    detail::LocalChain locals;
};

// One thread keeps the deadlines of every timer and hands each due run to the task pool;
// a run that answers a delay goes back into the queue when it ends.
class Scheduler {
public:
    std::shared_ptr<std::stop_source> start(Duration first_delay, LoopBody body) {
        return enqueue(std::move(body), [&] { return process_clock().steady_now() + std::max(first_delay, Duration::zero()); });
    }
    std::shared_ptr<std::stop_source> start_at(SteadyTime when, LoopBody body) {
        return enqueue(std::move(body), [&] { return when; });
    }

    void wake() {
        {
            std::lock_guard guard(m_lock);
            m_poked = true;
        }
        m_wake.notify_one();
    }

    void settle() {
        std::unique_lock guard(m_lock);
        m_settled.wait(guard, [&] {
            if (m_running > 0) return false;
            const SteadyTime now = process_clock().steady_now();
            for (const auto& [when, loop] : m_due) {
                if (when > now) break;
                if (!loop->stop->stop_requested()) return false;
            }
            return true;
        });
    }

    // Swaps the clock under the queue's lock so that pending deadlines keep the time
    // they had left, and no run that ends meanwhile measures on the old clock.
    void replace_clock(std::shared_ptr<Clock> clock) {
        {
            std::lock_guard guard(m_lock);
            const SteadyTime old_now = process_clock().steady_now();
            const SteadyTime new_now = clock->steady_now();
            process_clock().install(std::move(clock));
            std::multimap<SteadyTime, std::shared_ptr<Loop>> rebased;
            for (auto& [when, loop] : m_due) rebased.emplace(new_now + (when - old_now), std::move(loop));
            m_due = std::move(rebased);
            m_poked = true;
        }
        m_wake.notify_one();
        m_settled.notify_all();
    }

private:
    // The first run's time is read under the lock, so a clock moved or replaced meanwhile
    // cannot fall between the reading and the queueing.
    template <class FirstRun>
    std::shared_ptr<std::stop_source> enqueue(LoopBody body, FirstRun first_run) {
        auto loop = std::make_shared<Loop>(Loop{std::make_shared<std::stop_source>(), std::move(body),
                                                detail::current_locals()});
        auto stop = loop->stop;
        {
            std::lock_guard guard(m_lock);
            m_due.emplace(first_run(), std::move(loop));
            m_poked = true;
            if (!m_thread_started) {
                try {
                    std::thread([this] { keep_time(); }).detach();
                    m_thread_started = true;
                } catch (const std::system_error& e) {
                    // The loop stays queued; the next timer tries again.
                    log::error(TARGET, THREAD_FAILED, "timer", e.what());
                }
            }
        }
        m_wake.notify_one();
        return stop;
    }

    void keep_time() {
        std::unique_lock guard(m_lock);
        std::vector<std::shared_ptr<Loop>> ready;
        std::vector<std::shared_ptr<Loop>> dropped;
        for (;;) {
            m_poked = false;
            const SteadyTime now = process_clock().steady_now();
            for (auto it = m_due.begin(); it != m_due.end();) {
                if (it->second->stop->stop_requested()) {
                    dropped.push_back(std::move(it->second));
                    it = m_due.erase(it);
                } else if (it->first <= now) {
                    ready.push_back(std::move(it->second));
                    it = m_due.erase(it);
                    ++m_running;
                } else {
                    ++it;
                }
            }
            if (!ready.empty() || !dropped.empty()) {
                guard.unlock();
                for (auto& loop : ready) {
                    detail::LocalChain locals = loop->locals;
                    timer_pool().submit(Job{[this, loop = std::move(loop)] { run(loop); }, std::move(locals)});
                }
                ready.clear();
                dropped.clear();  // stopped loops' captures die outside the lock
                m_settled.notify_all();
                guard.lock();
                continue;
            }
            if (m_due.empty()) {
                m_wake.wait(guard, [&] { return m_poked; });
            } else {
                const auto until_due = std::min<std::chrono::steady_clock::duration>(m_due.begin()->first - now, LONGEST_WAIT);
                m_wake.wait_for(guard, until_due, [&] { return m_poked; });
            }
        }
    }

    void run(const std::shared_ptr<Loop>& loop) {
        std::optional<Duration> next;
        if (!loop->stop->stop_requested()) {
            try {
                next = loop->body(loop->stop->get_token());
            } catch (...) {
                log::error(TARGET, LOOP_FAILED, describe(std::current_exception()));
                next.reset();
            }
        }
        // A loop that ends is marked stopped before its run stops counting, so whoever settle()
        // lets go sees it stopped. Stop callbacks run here, outside the lock.
        if (!next) loop->stop->request_stop();
        {
            std::lock_guard guard(m_lock);
            --m_running;
            if (next && !loop->stop->stop_requested()) {
                m_due.emplace(process_clock().steady_now() + std::max(*next, Duration::zero()), loop);
                m_poked = true;
            }
        }
        m_wake.notify_one();
        m_settled.notify_all();
    }

    std::mutex m_lock;  // guards everything below; may be held while reading the clock
    std::condition_variable m_wake;     // the timer thread waits here
    std::condition_variable m_settled;  // settle() waits here
    std::multimap<SteadyTime, std::shared_ptr<Loop>> m_due;  // equal deadlines keep their order
    std::size_t m_running = 0;  // runs handed to the pool and not yet ended
    bool m_poked = false;       // the queue or the clock changed since the timer thread looked
    bool m_thread_started = false;
};

Scheduler& scheduler() {
    static Scheduler* const scheduler = new Scheduler;
    return *scheduler;
}

// Everything that waits on the clock re-reads it.
void clock_moved() {
    scheduler().wake();
    task_pool().wake_idle();
    blocking_pool().wake_idle();
    timer_pool().wake_idle();
    wake_sleepers();
}

}  // namespace

struct TimerAccess {
    static Timer make(std::shared_ptr<std::stop_source> stop) {
        Timer timer;
        timer.m_stop = std::move(stop);
        return timer;
    }
};

namespace detail {

LocalChain& current_locals() {
    thread_local LocalChain chain;
    return chain;
}

}  // namespace detail

const Clock& clock() { return process_clock(); }

std::string now_text() { return utc::rfc3339(process_clock().now()); }

void set_clock(std::shared_ptr<Clock> clock) {
    if (!clock) clock = std::make_shared<SystemClock>();
    scheduler().replace_clock(std::move(clock));
    const SteadyTime now = process_clock().steady_now();
    task_pool().clock_replaced(now);
    blocking_pool().clock_replaced(now);
    timer_pool().clock_replaced(now);
    wake_sleepers();
}

struct ManualClock::Impl {
    mutable std::mutex lock;  // guards wall and steady; taken last, after any runtime lock
    WallTime wall;
    SteadyTime steady;
};

ManualClock::ManualClock(WallTime start) : m_impl(std::make_shared<Impl>()) {
    m_impl->wall = start;
}

WallTime ManualClock::now() const {
    std::lock_guard guard(m_impl->lock);
    return m_impl->wall;
}

SteadyTime ManualClock::steady_now() const {
    std::lock_guard guard(m_impl->lock);
    return m_impl->steady;
}

void ManualClock::advance(Duration by) {
    if (by <= Duration::zero()) return;
    {
        std::lock_guard guard(m_impl->lock);
        m_impl->wall += by;
        m_impl->steady += by;
    }
    clock_moved();
}

void ManualClock::set_wall(WallTime wall) {
    {
        std::lock_guard guard(m_impl->lock);
        m_impl->wall = wall;
    }
    clock_moved();
}

void spawn(std::function<void()> task) {
    if (!task) return;
    task_pool().submit(Job{std::move(task), detail::current_locals()});
}

void spawn_blocking(std::function<void()> work) {
    if (!work) return;
    blocking_pool().submit(Job{std::move(work), detail::current_locals()});
}

void spawn_thread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& error) {
        log::stop_process(fmt::format("failed to spawn thread: {}", error.what()));
    }
}

bool spawn_and_wait(std::function<void()> task) {
    if (!task) return true;
    // The waiter is woken on every way out of the task: a promise that is only set after
    // the task returned leaves it waiting for good once the task throws.
    auto done = std::make_shared<std::promise<bool>>();
    auto finished = done->get_future();
    spawn([done, task = std::move(task)] {
        bool returned = false;
        try {
            task();
            returned = true;
        } catch (...) {
            log::error(TARGET, TASK_FAILED, describe(std::current_exception()));
        }
        done->set_value(returned);
    });
    try {
        return finished.get();
    } catch (const std::future_error&) {
        return false;  // the task was dropped without running
    }
}

PoolStats task_pool_stats() { return task_pool().stats(); }

bool sleep_until(SteadyTime when, std::stop_token stop) {
    struct PlaceGiven {
        Pool* pool;
        explicit PlaceGiven(Pool* p) : pool(p) {
            if (pool) pool->begin_sleep();
        }
        ~PlaceGiven() {
            if (pool) pool->end_sleep();
        }
    } place(t_pool);
    ClockSleepers& sleepers = clock_sleepers();
    std::unique_lock guard(sleepers.lock);
    for (;;) {
        if (stop.stop_requested()) return false;
        const SteadyTime now = process_clock().steady_now();
        if (now >= when) return true;
        const std::uint64_t seen = sleepers.moves;
        const auto left = std::min<std::chrono::steady_clock::duration>(when - now, LONGEST_WAIT);
        sleepers.woken.wait_for(guard, stop, left, [&] { return sleepers.moves != seen; });
    }
}

int clock_wake_descriptor() {
    thread_local ThreadWakeDescriptor descriptor;
    return descriptor.fd;
}

void wake_descriptor(int fd) {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);  // a counter already set wakes the poll all the same
}

void clear_wake_descriptor(int fd) {
    std::uint64_t count = 0;
    (void)!::read(fd, &count, sizeof count);  // nothing to take is as good: the caller reads the clock again
}

int poll_limit_until(SteadyTime when) {
    if (when == SteadyTime::max()) return -1;
    const auto left = when - process_clock().steady_now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool sleep_for(Duration duration, std::stop_token stop) {
    return sleep_until(process_clock().steady_now() + std::max(duration, Duration::zero()), std::move(stop));
}

void Timer::stop() {
    if (m_stop && m_stop->request_stop()) scheduler().wake();
}

bool Timer::stopped() const { return !m_stop || m_stop->stop_requested(); }

Timer stop_handle(std::shared_ptr<std::stop_source> stop) { return TimerAccess::make(std::move(stop)); }

Timer run_after(Duration delay, std::function<void(std::stop_token)> fn) {
    return run_loop(delay, [fn = std::move(fn)](std::stop_token stop) -> std::optional<Duration> {
        fn(std::move(stop));
        return std::nullopt;
    });
}

Timer run_at(SteadyTime when, std::function<void(std::stop_token)> fn) {
    if (!fn) return Timer{};
    return TimerAccess::make(scheduler().start_at(when, [fn = std::move(fn)](std::stop_token stop) -> std::optional<Duration> {
        fn(std::move(stop));
        return std::nullopt;
    }));
}

Timer run_every(Duration first_delay, Duration period, std::function<void(std::stop_token)> fn) {
    return run_loop(first_delay, [period, fn = std::move(fn)](std::stop_token stop) -> std::optional<Duration> {
        fn(std::move(stop));
        return period;
    });
}

Timer run_loop(Duration first_delay, std::function<std::optional<Duration>(std::stop_token)> body) {
    if (!body) return Timer{};
    return TimerAccess::make(scheduler().start(first_delay, std::move(body)));
}

void settle() { scheduler().settle(); }

}  // namespace qir::rt

#pragma once
// The speech library's serial "main queue": one thread that runs the queued steps first, then
// the timers that are due, then one audio buffer, so starts, resets, the recycle timer and stops
// never overlap. Its timers follow a clock that tests replace with one they move by hand.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qir::speech {

using Clock = std::chrono::steady_clock;

// The time the queue's timers follow.
class QueueClock {
public:
    virtual ~QueueClock() = default;
    virtual Clock::time_point now() const = 0;
    // Waits on `wake` (`lock` held) until `when` on this clock has come, or until woken. A clock
    // moved by hand waits until woken: MainQueue::clock_moved wakes it.
    virtual void wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, Clock::time_point when) const = 0;
};
// The steady clock.
const QueueClock& steady_queue_clock();

inline constexpr std::size_t QUEUED_BUFFERS = 512;  // about ten seconds of audio, for a recognizer briefly behind

class MainQueue {
public:
    using Step = std::function<void()>;
    explicit MainQueue(const QueueClock& clock = steady_queue_clock());
    // Ends the thread once the step it runs is over; what is queued is dropped.
    ~MainQueue();
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    void post(Step step);
    // A step `delay` from now, kept under `id`; a later timer with the same id replaces it.
    void post_after(Clock::duration delay, int id, Step step);
    void cancel(int id);
    // Audio for `on_audio`; when the queue is full the oldest buffer goes, and this answers true.
    bool post_audio(std::vector<float> samples);
    void drop_audio();
    // The queue's clock was moved: timers that became due run.
    void clock_moved();
    // Waits until nothing is queued or running and no timer is due (for tests).
    void settle();

    // Set before the first audio is posted.
    std::function<void(std::vector<float>)> on_audio;

private:
    struct Timer {
        Clock::time_point when;
        int id;
        Step step;
    };
    template <class F>
    void add(F&& change);
    bool due_locked() const;
    void run();

    const QueueClock& m_clock;
    std::mutex m_lock;  // guards everything below
    std::condition_variable m_wake;
    std::condition_variable m_idle_changed;
    std::deque<Step> m_steps;
    std::vector<Timer> m_timers;
    std::deque<std::vector<float>> m_audio;
    bool m_idle = true;
    bool m_ending = false;
    std::thread m_thread;
};

// The recycle: every RECYCLE_EVERY while listening the recognition task starts again.
inline constexpr auto RECYCLE_EVERY = std::chrono::seconds(50);

class Recycler {
public:
    Recycler(MainQueue& queue, std::function<bool()> listening, std::function<void()> restart)
        : m_queue(queue), m_listening(std::move(listening)), m_restart(std::move(restart)) {}
    // The next restart RECYCLE_EVERY from now; each restart arms the one after it while listening.
    void arm();
    void cancel();

private:
    MainQueue& m_queue;
    std::function<bool()> m_listening;
    std::function<void()> m_restart;
};

}  // namespace qir::speech

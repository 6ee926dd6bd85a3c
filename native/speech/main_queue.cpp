#include "main_queue.hpp"

#include <algorithm>

namespace qir::speech {
namespace {

constexpr int RECYCLE_TIMER = 1;

class SteadyQueueClock final : public QueueClock {
public:
    Clock::time_point now() const override { return Clock::now(); }
    void wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, Clock::time_point when) const override {
        wake.wait_until(lock, when);
    }
};

}  // namespace

const QueueClock& steady_queue_clock() {
    static const SteadyQueueClock clock;
    return clock;
}

MainQueue::MainQueue(const QueueClock& clock) : m_clock(clock) {}

MainQueue::~MainQueue() {
    {
        std::lock_guard hold(m_lock);
        m_ending = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

template <class F>
void MainQueue::add(F&& change) {
    {
        std::lock_guard hold(m_lock);
        change();
        if (!m_thread.joinable()) m_thread = std::thread([this] { run(); });
    }
    m_wake.notify_one();
}

void MainQueue::post(Step step) {
    add([&] { m_steps.push_back(std::move(step)); });
}

void MainQueue::post_after(Clock::duration delay, int id, Step step) {
    add([&] {
        std::erase_if(m_timers, [&](const Timer& t) { return t.id == id; });
        m_timers.push_back(Timer{m_clock.now() + delay, id, std::move(step)});
    });
}

void MainQueue::cancel(int id) {
    std::lock_guard hold(m_lock);
    std::erase_if(m_timers, [&](const Timer& t) { return t.id == id; });
}

bool MainQueue::post_audio(std::vector<float> samples) {
    bool dropped = false;
    add([&] {
        if (m_audio.size() >= QUEUED_BUFFERS) {
            m_audio.pop_front();
            dropped = true;
        }
        m_audio.push_back(std::move(samples));
    });
    return dropped;
}

void MainQueue::drop_audio() {
    std::lock_guard hold(m_lock);
    m_audio.clear();
}

void MainQueue::clock_moved() {
    { std::lock_guard hold(m_lock); }  // a thread about to wait sees the new time or the wake
    m_wake.notify_all();
}

void MainQueue::settle() {
    std::unique_lock hold(m_lock);
    m_idle_changed.wait(hold, [&] { return m_idle && m_steps.empty() && m_audio.empty() && !due_locked(); });
}

bool MainQueue::due_locked() const {
    auto now = m_clock.now();
    return std::any_of(m_timers.begin(), m_timers.end(), [&](const Timer& t) { return t.when <= now; });
}

void MainQueue::run() {
    std::unique_lock hold(m_lock);
    auto run_unlocked = [&](auto&& work) {
        m_idle = false;
        hold.unlock();
        work();
        hold.lock();
    };
    while (!m_ending) {
        if (!m_steps.empty()) {
            Step step = std::move(m_steps.front());
            m_steps.pop_front();
            run_unlocked(step);
            continue;
        }
        auto now = m_clock.now();
        auto due = std::find_if(m_timers.begin(), m_timers.end(), [&](const Timer& t) { return t.when <= now; });
        if (due != m_timers.end()) {
            Step step = std::move(due->step);
            m_timers.erase(due);
            run_unlocked(step);
            continue;
        }
        if (!m_audio.empty()) {
            auto samples = std::move(m_audio.front());
            m_audio.pop_front();
            run_unlocked([&] {
                if (on_audio) on_audio(std::move(samples));
            });
            continue;
        }
        m_idle = true;
        m_idle_changed.notify_all();
        if (m_timers.empty()) {
            m_wake.wait(hold);
        } else {
            auto next = std::min_element(m_timers.begin(), m_timers.end(), [](const Timer& a, const Timer& b) { return a.when < b.when; })->when;
            m_clock.wait_until(m_wake, hold, next);
        }
    }
}

void Recycler::arm() {
    m_queue.post_after(RECYCLE_EVERY, RECYCLE_TIMER, [this] {
        if (!m_listening()) return;
        m_restart();
        arm();
    });
}

void Recycler::cancel() { m_queue.cancel(RECYCLE_TIMER); }

}  // namespace qir::speech

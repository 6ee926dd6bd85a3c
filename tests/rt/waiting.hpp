#pragma once
// Helpers for tests that wait for other threads. Real time appears only as a guard, so
// that a fault shows as a failed expectation instead of a hung test; no test passes time
// by waiting.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qir::rt::testing {

inline constexpr auto GUARD = std::chrono::seconds(30);

// Counts events and lets a test wait for a count.
class Signal {
public:
    void add() {
        {
            std::lock_guard guard(m_lock);
            ++m_count;
        }
        m_changed.notify_all();
    }

    int count() const {
        std::lock_guard guard(m_lock);
        return m_count;
    }

    // False when the guard ran out first.
    bool wait_for_count(int count) {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, GUARD, [&] { return m_count >= count; });
    }

private:
    mutable std::mutex m_lock;  // guards m_count
    std::condition_variable m_changed;
    int m_count = 0;
};

// Holds whoever waits on it until it is opened; opening it again is harmless.
class Gate {
public:
    ~Gate() { open(); }

    void open() {
        {
            std::lock_guard guard(m_lock);
            m_open = true;
        }
        m_opened.notify_all();
    }

    void wait() {
        std::unique_lock guard(m_lock);
        m_opened.wait(guard, [&] { return m_open; });
    }

private:
    std::mutex m_lock;  // guards m_open
    std::condition_variable m_opened;
    bool m_open = false;
};

// Polls a state that other threads change and that has no signal of its own.
template <class Pred>
bool eventually(Pred pred) {
    const auto give_up = std::chrono::steady_clock::now() + GUARD;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace qir::rt::testing

#pragma once
// A multi-producer, multi-consumer channel that can be closed. Unbounded: send never waits.
// After close(), send refuses values, and receivers still get what was sent before
// the close, then nothing.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace qir::rt {

template <class T>
class Channel {
public:
    // False when the channel is closed (the value is dropped).
    bool send(T value) {
        {
            std::lock_guard guard(m_lock);
            if (m_closed) return false;
            m_items.push_back(std::move(value));
        }
        m_ready.notify_one();
        return true;
    }

    // Waits for a value; nothing when the channel is closed and drained, or on stop.
    std::optional<T> recv(std::stop_token stop = {}) {
        std::unique_lock guard(m_lock);
        m_ready.wait(guard, stop, [&] { return !m_items.empty() || m_closed; });
        return pop_locked();
    }

    // A value if one is waiting; never blocks.
    std::optional<T> try_recv() {
        std::lock_guard guard(m_lock);
        return pop_locked();
    }

    // Wakes every waiting receiver; values already sent can still be received.
    void close() {
        {
            std::lock_guard guard(m_lock);
            m_closed = true;
        }
        m_ready.notify_all();
    }

    bool closed() const {
        std::lock_guard guard(m_lock);
        return m_closed;
    }

private:
    std::optional<T> pop_locked() {
        if (m_items.empty()) return std::nullopt;
        T value = std::move(m_items.front());
        m_items.pop_front();
        return value;
    }

    mutable std::mutex m_lock;  // guards m_items and m_closed
    std::condition_variable_any m_ready;
    std::deque<T> m_items;
    bool m_closed = false;
};

}  // namespace qir::rt

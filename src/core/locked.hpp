#pragma once
// State that several threads touch, kept with its lock: the guard is the only way in, so a
// module can hand out its state without handing out its mutex, and nobody forgets to lock.
// Holders keep a guard for one piece of work and never across an owner prompt, a network
// call or a wait for a child process.
#include <mutex>
#include <optional>
#include <utility>

namespace qir {

template <class T>
class Locked {
public:
    template <class... A>
    explicit Locked(A&&... args) : m_value(std::forward<A>(args)...) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    // The value, locked until the guard goes.
    class Guard {
    public:
        T& operator*() const { return *m_value; }
        T* operator->() const { return m_value; }

    private:
        friend class Locked;
        Guard(T* value, std::unique_lock<std::mutex> hold) : m_value(value), m_hold(std::move(hold)) {}
        T* m_value;
        std::unique_lock<std::mutex> m_hold;
    };

    [[nodiscard]] Guard lock() { return Guard(&m_value, std::unique_lock(m_mutex)); }

    // Nothing when someone else holds the value at this moment.
    [[nodiscard]] std::optional<Guard> try_lock() {
        std::unique_lock hold(m_mutex, std::try_to_lock);
        if (!hold.owns_lock()) return std::nullopt;
        return Guard(&m_value, std::move(hold));
    }

    // Runs `callback` on the locked value and answers what it answers.
    template <class F>
    decltype(auto) with_locked(F&& callback) {
        auto held = lock();
        return std::forward<F>(callback)(*held);
    }

private:
    std::mutex m_mutex;  // guards m_value
    T m_value;
};

}  // namespace qir

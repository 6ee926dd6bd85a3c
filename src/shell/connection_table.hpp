#pragma once
// The bridge's open connections: how many there may be, how long each may stay in what it
// is doing, and which one gives way when the table is full. Every peer of the bridge is
// 127.0.0.1, so a cap per client would mean nothing: the cap is on all connections, and
// when it is reached the connection that has been idle longest is dropped first.
#include "rt/runtime.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qir::shell {

// What a connection is doing; each phase has its own time limit.
enum class Phase : std::uint8_t {
    Idle,       // no request under way: waiting for the first byte of the next one
    Headers,    // a request's headers are arriving
    Body,       // the body of a request that passed the key and origin checks is arriving
    Waiting,    // a command is running; it answers whenever it ends (no limit)
    Writing,    // an answer or event records are being written
    Streaming,  // an open event stream between writes (no limit)
    Closing,    // a refusal was sent; what the peer still sends is read and thrown away
};

struct ConnectionLimits {
    std::size_t max_connections = 4096;
    rt::Duration idle = std::chrono::seconds(60);     // from the end of the last answer
    rt::Duration headers = std::chrono::seconds(10);  // from a request's first byte
    rt::Duration body = std::chrono::seconds(60);     // from the end of its headers
    rt::Duration write = std::chrono::seconds(30);    // per answer or batch of event records
    rt::Duration closing = std::chrono::seconds(2);
};

class ConnectionTable {
public:
    // One connection's place in the table. The connection moves it from phase to phase on
    // its own thread; the sweep and the admission of others read it from theirs.
    class Entry {
    public:
        void enter(Phase phase, rt::SteadyTime now);
        Phase phase() const { return m_phase.load(std::memory_order_acquire); }

    private:
        friend class ConnectionTable;
        std::atomic<Phase> m_phase{Phase::Idle};
        std::atomic<std::int64_t> m_since{0};  // when the phase began, in steady clock ticks
        std::function<void()> m_close;         // asks the connection to close; any thread
        std::size_t m_index = 0;               // place in m_entries, under the table's lock
        bool m_listed = false;                 // under the table's lock
    };

    explicit ConnectionTable(ConnectionLimits limits) : m_limits(limits) {}

    // Admits a new connection. When the table is full, the connection idle longest gives
    // way, else the one whose headers have been arriving longest; when every connection is
    // busy (a body, a command, an answer, an event stream), nothing is admitted (nullptr)
    // and the caller closes the new socket. `close` may be called more than once.
    std::shared_ptr<Entry> admit(std::function<void()> close, rt::SteadyTime now);
    void remove(const std::shared_ptr<Entry>& entry);

    // Closes every connection that has spent longer than its phase allows; returns how many.
    std::size_t sweep(rt::SteadyTime now);
    // The sweep need run only while the table holds a connection. After an admission: true
    // when the caller is to start the sweep's loop (none runs). After each sweep: false, and
    // the loop ends, once the table is empty. Both are decided under the table's lock, so a
    // connection admitted while the loop ends starts it again.
    bool start_sweeping();
    bool keep_sweeping();
    // Closes every connection (the bridge is stopping).
    void close_all();

    std::size_t size() const;
    const ConnectionLimits& limits() const { return m_limits; }

private:
    void unlist(Entry& entry);  // with m_lock held
    std::optional<rt::Duration> allowed(Phase phase) const;

    const ConnectionLimits m_limits;
    mutable std::mutex m_lock;  // guards m_entries and every entry's m_index and m_listed
    std::vector<std::shared_ptr<Entry>> m_entries;
    bool m_sweeping = false;  // under m_lock
};

// After an admission to `table`: starts its sweep every `period` on the process clock unless
// one runs, until a sweep finds the table empty. The loop holds the table weakly (a pointer
// that shares its owner's count). A default-made, stopped Timer when nothing was started.
rt::Timer sweep_while_open(const std::shared_ptr<ConnectionTable>& table, rt::Duration period);

}  // namespace qir::shell

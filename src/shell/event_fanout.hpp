#pragma once
// The bridge's event streams are fed from one place: one listener on the event hub writes
// each event as a server-sent-event record once, and every open stream gets the same record
// in a bounded queue of its own. A stream whose reader does not keep up is dropped when its
// queue is full; it never holds up the emitting thread or the other streams.
#include "core/locked.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qir::shell {

class EventHub;
struct Event;

struct FanoutLimits {
    std::size_t queue_records = 1024;           // per stream
    std::size_t queue_bytes = 8 * 1024 * 1024;  // per stream
};

class EventFanout {
public:
    using Record = std::shared_ptr<const std::string>;

    class Subscriber {
    public:
        // Every queued record, oldest first, leaving the queue empty.
        std::vector<Record> take();
        // True once the queue overflowed or the fan-out closed: the stream must end.
        bool dropped() const;

    private:
        friend class EventFanout;
        // Queues one record; false when it overflowed the queue, which drops the subscriber.
        void push(const Record& record, const FanoutLimits& limits);
        void drop();

        struct Queue {
            std::deque<Record> records;
            std::size_t bytes = 0;
            bool dropped = false;
        };
        mutable Locked<Queue> m_queue;
        // Told when the queue stops being empty or the subscriber is dropped; runs on the
        // emitting thread, so it only schedules the stream's write. Set before the subscriber
        // is published, never changed after.
        std::function<void()> m_wake;
    };

    EventFanout(EventHub& hub, FanoutLimits limits);
    ~EventFanout();
    EventFanout(const EventFanout&) = delete;
    EventFanout& operator=(const EventFanout&) = delete;

    std::shared_ptr<Subscriber> subscribe(std::function<void()> wake);
    void unsubscribe(const std::shared_ptr<Subscriber>& subscriber);

    // Queues the ": keep-alive" comment to every stream.
    void keep_alive();
    // Drops every stream (the bridge is stopping).
    void close_all();

    std::size_t subscribers() const;

    // The record of one event as a stream carries it.
    static std::string record(const Event& event);
    static constexpr std::string_view CONNECTED = ": connected\n\n";
    static constexpr std::string_view KEEP_ALIVE = ": keep-alive\n\n";

private:
    void publish(const Record& record);

    EventHub& m_hub;
    const FanoutLimits m_limits;
    std::uint64_t m_listener = 0;
    const Record m_keep_alive;
    // Taken before any subscriber's lock.
    mutable Locked<std::vector<std::shared_ptr<Subscriber>>> m_subscribers;
};

}  // namespace qir::shell

#pragma once
// The bridge's event streams are fed from one place: one listener on the event hub writes
// each event as a server-sent-event record once, and every open stream gets the same record.
// A stream whose socket is idle gets it at once, written by the emitting thread itself without
// waiting (the model reader's piece of a reply reaches the page in one step), or, while that
// thread holds its writes (HeldWrites), with the records that follow it in one write; the
// rest waits in a bounded queue of the stream's own, which the stream's connection writes,
// everything waiting in one write. While a reader
// lags, consecutive "chat-stream" pieces of one conversation waiting in its queue are joined
// into one record, so a burst of small pieces costs the reader what the text costs. A reply's
// records are never what overflows a queue's bytes: a slow reader gets the whole reply. A
// stream whose queue is still full, in records or in bytes of other records, is dropped
// (logged once); it never holds up the emitting thread or the other streams.
#include "core/locked.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace qir::shell {

class EventHub;
struct Event;

struct FanoutLimits {
    std::size_t queue_records = 1024;           // per stream
    std::size_t queue_bytes = 8 * 1024 * 1024;  // per stream, of records other than a reply's
    // From this many waiting records on, a "chat-stream" piece joins the one queued before it.
    std::size_t join_from_records = 16;
    // A thread that holds its writes writes a stream's held records once this many wait.
    std::size_t held_records = 128;
};

class EventFanout {
public:
    using Record = std::shared_ptr<const std::string>;

    class HeldWrites;

    class Subscriber : public std::enable_shared_from_this<Subscriber> {
    public:
        ~Subscriber();
        // Every queued record, oldest first, leaving the queue empty.
        std::vector<Record> take();
        // True once the queue overflowed or the fan-out closed: the stream must end.
        bool dropped() const;

        // For a stream with a socket (subscribe_socket): what its connection writes next, as
        // one buffer: the bytes a direct write left unsent, then every waiting record framed
        // as one chunk. While a batch is being written, and while a direct or held write is
        // under way, nothing else writes to the socket; written() ends a batch.
        struct Batch {
            bool dropped = false;
            std::string bytes;
            bool empty() const { return bytes.empty(); }
        };
        Batch take_batch();
        void written();

    private:
        friend class EventFanout;
        friend class HeldWrites;
        // Queues one record, or joins it to the last waiting one; an overflow drops the subscriber.
        // With the socket idle and nothing waiting, writes it at once instead, or holds it when
        // this thread holds its writes.
        void push(const Record& record, const FanoutLimits& limits);
        void write_now(const Record& record);
        // Writes the held records in one write (on the thread that holds them).
        void write_held();
        // What the socket did not take of `bytes` after `sent`, kept to be written first; the
        // end of a write on the emitting thread.
        void keep_unsent(std::string_view bytes, ssize_t sent, std::size_t charged_bytes);
        void drop();

        struct Waiting {
            Record record;
            // Set once later pieces were joined to it: the payload to write in place of `record`.
            std::shared_ptr<nlohmann::ordered_json> joined;
        };
        // Joins a "chat-stream" piece to the waiting record before it when both are pieces of
        // one conversation's reply; false when they cannot be joined.
        static bool join_piece(Waiting& last, const std::string& record);
        static std::vector<Record> rendered(std::deque<Waiting>& waiting);
        // Appends the waiting records to `out` framed as one chunk; answers how many of their
        // bytes count against the stream's byte budget.
        static std::size_t append_chunk(std::string& out, std::deque<Waiting>& waiting);
        struct Queue {
            std::deque<Waiting> records;
            std::string unsent;  // the framed rest of a direct write, written before the records
            std::size_t bytes = 0;
            bool dropped = false;
            bool writing = false;  // a batch, a direct write or a held one is on its way to the socket
            // The waiting records are held by the thread held_by, which writes them (writing is
            // set too, so nobody else does).
            bool held = false;
            std::thread::id held_by;
        };
        mutable Locked<Queue> m_queue;
        // Told when there is something to write and nobody writing, or the subscriber is
        // dropped; runs on the emitting thread, so it only schedules the stream's write. Set
        // before the subscriber is published, never changed after.
        std::function<void()> m_wake;
        // A descriptor of the stream's socket of its own (so it stays valid however the
        // connection ends), for direct writes; -1 for a stream without one.
        int m_fd = -1;
    };

    EventFanout(EventHub& hub, FanoutLimits limits);
    ~EventFanout();
    EventFanout(const EventFanout&) = delete;
    EventFanout& operator=(const EventFanout&) = delete;

    std::shared_ptr<Subscriber> subscribe(std::function<void()> wake);
    // A stream whose records may be written straight to `socket` (a connected, non-blocking
    // socket; the subscriber keeps a duplicate of its descriptor). The stream's own first bytes
    // count as a batch being written: direct writes start once it calls written().
    std::shared_ptr<Subscriber> subscribe_socket(std::function<void()> wake, int socket);
    void unsubscribe(const std::shared_ptr<Subscriber>& subscriber);

    // Queues the ": keep-alive" comment to every stream.
    void keep_alive();
    // Drops every stream (the bridge is stopping).
    void close_all();

    std::size_t subscribers() const;

    // While one lives on a thread, a record this thread would write straight to an idle
    // stream's socket is held instead, with whatever follows it on that stream, and the held
    // records go out in one write per stream when flush() is called, when a stream holds
    // FanoutLimits::held_records of them, or when the last HeldWrites of the thread ends. A
    // thread that reads a model's reply holds its writes from one wait for the network to the
    // next: a burst of pieces read at once costs one write and one wake of the page, not one
    // each. It must flush before it waits for anything.
    class HeldWrites {
    public:
        HeldWrites();
        ~HeldWrites();
        HeldWrites(const HeldWrites&) = delete;
        HeldWrites& operator=(const HeldWrites&) = delete;
        void flush();

    private:
        friend class Subscriber;
        // The streams this thread holds records for, or null while it holds none.
        static std::vector<std::shared_ptr<Subscriber>>* held();
        std::vector<std::shared_ptr<Subscriber>> m_streams;
        bool m_outer;  // the first of its thread: later ones share its streams
    };

    // The record of one event as a stream carries it.
    static std::string record(const Event& event);
    static constexpr std::string_view CONNECTED = ": connected\n\n";
    static constexpr std::string_view KEEP_ALIVE = ": keep-alive\n\n";

private:
    void publish(const Record& record);
    static std::string chat_stream_record(const nlohmann::ordered_json& payload);

    EventHub& m_hub;
    const FanoutLimits m_limits;
    std::uint64_t m_listener = 0;
    const Record m_keep_alive;
    // Taken before any subscriber's lock.
    mutable Locked<std::vector<std::shared_ptr<Subscriber>>> m_subscribers;
};

}  // namespace qir::shell

#pragma once
// Readers for streamed HTTP bodies: server-sent events (the hosted model APIs) and JSON lines
// (the local model server). Both take the body in whatever pieces the network delivers and
// hand on whole events or lines; an event or line split across pieces is put together first.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qir::stream_readers {

// The longest line, and the longest event's data, a reader holds (as the MCP transports cap a
// message): a peer that never ends a line would otherwise grow memory without bound.
inline constexpr std::size_t MAX_LINE_BYTES = 16 * 1024 * 1024;

// One dispatched event. `event` is "message" when the stream named none.
struct SseEvent {
    std::string event;
    std::string data;  // the data lines joined by "\n"
    std::string id;    // the last event id seen so far
};

// The event-stream format as browsers read it: lines end with "\r\n", "\n" or "\r"; a blank
// line dispatches the event; lines beginning ":" are comments (keep-alives); one space after
// the field's colon is dropped; an event without data is not dispatched; a byte-order mark
// at the very start is skipped.
class SseReader {
public:
    // Answering false stops the reader: the rest of this piece and all later ones are dropped.
    using Handler = std::function<bool(const SseEvent&)>;

    explicit SseReader(std::size_t limit = MAX_LINE_BYTES) : m_limit(limit) {}

    // False once a handler stopped the reader, or a line or an event's data passed the limit.
    bool feed(std::string_view bytes, const Handler& on_event);
    // Bytes of an event that no blank line ended are dropped at the end of the stream.
    bool stopped() const { return m_stopped; }
    // The reader stopped because a line or an event grew past the limit.
    bool overflowed() const { return m_overflowed; }

private:
    bool line(std::string_view text, const Handler& on_event);
    bool overflow();

    std::size_t m_limit;
    bool m_overflowed = false;

    std::string m_partial;     // a line not yet ended
    bool m_after_cr = false;   // the last piece ended with "\r": a "\n" opening the next belongs to it
    bool m_started = false;    // past the byte-order mark check
    bool m_stopped = false;
    bool m_has_data = false;
    std::string m_event_type;
    std::string m_data;
    SseEvent m_event;
};

// Newline-delimited JSON: one value a line; a "\r" before the "\n" and blank lines are
// ignored. The line is handed on as text; parsing it is the caller's.
class JsonLinesReader {
public:
    using Handler = std::function<bool(std::string_view line)>;

    explicit JsonLinesReader(std::size_t limit = MAX_LINE_BYTES) : m_limit(limit) {}

    // False once a handler stopped the reader or a line passed the limit.
    bool feed(std::string_view bytes, const Handler& on_line);
    // A last line without a newline is handed on here.
    bool finish(const Handler& on_line);
    bool stopped() const { return m_stopped; }
    // The reader stopped because a line grew past the limit.
    bool overflowed() const { return m_overflowed; }

private:
    bool emit(std::string_view line, const Handler& on_line);

    std::size_t m_limit;
    std::string m_partial;
    bool m_stopped = false;
    bool m_overflowed = false;
};

}  // namespace qir::stream_readers

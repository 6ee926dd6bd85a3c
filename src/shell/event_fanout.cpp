#include "shell/event_fanout.hpp"

#include "core/log.hpp"
#include "shell/events.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace qir::shell {

namespace {

constexpr std::string_view LOG_TARGET = "qir_desktop_lib::bridge";
constexpr std::string_view CHAT_STREAM_HEAD = "event: chat-stream\ndata: ";
constexpr std::string_view RECORD_END = "\n\n";
constexpr std::string_view CHUNK_END = "\r\n";

// What a record costs against its stream's byte budget. A reply's own records (its pieces, the
// whole reply sent again after a reconnect, and the record that ends it with the full text)
// cost nothing: the page must end with the whole reply however slowly it reads, and the reply
// bounds them. A reader that stopped reading is still cut, by its connection's write deadline.
std::size_t charged(std::string_view record) {
    for (std::string_view head : {"event: chat-stream\n", "event: chat-stream-resume\n", "event: chat-stream-done\n"})
        if (record.starts_with(head)) return 0;
    return record.size();
}

// The payload of a "chat-stream" record that carries a piece of a reply, or none. Only the
// pieces the engines write qualify: "conversation_id", "content" and "done": false, nothing else.
std::optional<nlohmann::ordered_json> reply_piece(std::string_view record) {
    if (!record.starts_with(CHAT_STREAM_HEAD) || !record.ends_with(RECORD_END)) return std::nullopt;
    std::string_view text = record.substr(CHAT_STREAM_HEAD.size(), record.size() - CHAT_STREAM_HEAD.size() - RECORD_END.size());
    auto payload = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!payload.is_object() || payload.size() != 3) return std::nullopt;
    auto id = payload.find("conversation_id");
    auto content = payload.find("content");
    auto done = payload.find("done");
    if (id == payload.end() || content == payload.end() || done == payload.end()) return std::nullopt;
    if (!content->is_string() || *done != false) return std::nullopt;
    return payload;
}

}  // namespace

std::string EventFanout::chat_stream_record(const nlohmann::ordered_json& payload) {
    std::string text(CHAT_STREAM_HEAD);
    text += payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    text += RECORD_END;
    return text;
}

bool EventFanout::Subscriber::join_piece(Waiting& last, const std::string& record) {
    if (!record.starts_with(CHAT_STREAM_HEAD)) return false;
    if (!last.joined && !last.record->starts_with(CHAT_STREAM_HEAD)) return false;
    auto piece = reply_piece(record);
    if (!piece) return false;
    if (!last.joined) {
        auto earlier = reply_piece(*last.record);
        if (!earlier || (*earlier)["conversation_id"] != (*piece)["conversation_id"]) return false;
        last.joined = std::make_shared<nlohmann::ordered_json>(std::move(*earlier));
    } else if ((*last.joined)["conversation_id"] != (*piece)["conversation_id"]) {
        return false;
    }
    (*last.joined)["content"].get_ref<std::string&>() += (*piece)["content"].get_ref<const std::string&>();
    return true;
}

// Joined records are written here, on the stream's side, once per take.
std::vector<EventFanout::Record> EventFanout::Subscriber::rendered(std::deque<Waiting>& waiting) {
    std::vector<Record> records;
    records.reserve(waiting.size());
    for (Waiting& entry : waiting)
        records.push_back(entry.joined ? std::make_shared<const std::string>(chat_stream_record(*entry.joined)) : std::move(entry.record));
    return records;
}

std::size_t EventFanout::Subscriber::append_chunk(std::string& out, std::deque<Waiting>& waiting) {
    if (waiting.empty()) return 0;
    const std::vector<Record> records = rendered(waiting);
    std::size_t size = 0, charged_bytes = 0;
    for (const Record& record : records) {
        size += record->size();
        charged_bytes += charged(*record);
    }
    out.reserve(out.size() + size + 24);
    fmt::format_to(std::back_inserter(out), "{:x}\r\n", size);
    for (const Record& record : records) out += *record;
    out += CHUNK_END;
    return charged_bytes;
}

EventFanout::Subscriber::~Subscriber() {
    if (m_fd >= 0) ::close(m_fd);
}

std::vector<EventFanout::Record> EventFanout::Subscriber::take() {
    std::deque<Waiting> waiting;
    {
        auto queue = m_queue.lock();
        waiting.swap(queue->records);
        queue->bytes = 0;
    }
    return rendered(waiting);
}

EventFanout::Subscriber::Batch EventFanout::Subscriber::take_batch() {
    Batch batch;
    std::deque<Waiting> waiting;
    {
        auto queue = m_queue.lock();
        if (queue->dropped) {
            batch.dropped = true;
            return batch;
        }
        if (queue->writing) return batch;  // whoever writes looks at the queue again when done
        batch.bytes.swap(queue->unsent);
        waiting.swap(queue->records);
        queue->bytes = 0;
        queue->writing = !batch.bytes.empty() || !waiting.empty();
    }
    (void)append_chunk(batch.bytes, waiting);  // the budget was given back with the queue
    return batch;
}

void EventFanout::Subscriber::written() { m_queue.lock()->writing = false; }

bool EventFanout::Subscriber::dropped() const {
    return m_queue.lock()->dropped;
}

void EventFanout::Subscriber::push(const Record& record, const FanoutLimits& limits) {
    bool wake = false;
    bool direct = false;
    bool newly_held = false;
    bool write_held_now = false;
    std::optional<std::string> closed;
    auto* held = HeldWrites::held();
    {
        auto queue = m_queue.lock();
        if (queue->dropped) return;
        if (m_fd >= 0 && !queue->writing && queue->records.empty() && queue->unsent.empty()) {
            // The socket is idle: this thread writes the record itself, outside the lock, now
            // or, while it holds its writes, with those that follow.
            queue->writing = true;
            if (held) {
                queue->held = true;
                queue->held_by = std::this_thread::get_id();
                queue->records.push_back(Waiting{record, nullptr});
                queue->bytes += charged(*record);
                newly_held = true;
            } else {
                direct = true;
            }
        } else {
            // Held records go out in one write anyway; joining them would only cost time.
            if (!queue->held && queue->records.size() >= limits.join_from_records && !queue->records.empty() &&
                join_piece(queue->records.back(), *record))
                return;  // already queued: the stream is awake
            if (queue->bytes + charged(*record) > limits.queue_bytes)
                closed = fmt::format("more than {} bytes waiting", limits.queue_bytes);
            else if (queue->records.size() >= limits.queue_records)
                closed = fmt::format("more than {} records waiting", limits.queue_records);
            if (closed) {
                // A reader this far behind has stopped reading; keeping its backlog would only
                // grow memory, and skipping records would show it a stream with holes.
                queue->dropped = true;
                queue->held = false;
                queue->records.clear();
                std::string().swap(queue->unsent);
                queue->bytes = 0;
                wake = true;
            } else {
                // A writer at work looks at the queue again when it is done.
                wake = queue->records.empty() && queue->unsent.empty() && !queue->writing;
                queue->records.push_back(Waiting{record, nullptr});
                queue->bytes += charged(*record);
                write_held_now = queue->held && queue->held_by == std::this_thread::get_id() && queue->records.size() >= limits.held_records;
            }
        }
    }
    if (direct) return write_now(record);
    if (newly_held) return held->push_back(shared_from_this());
    if (write_held_now) return write_held();
    if (closed) log::warn(LOG_TARGET, "[bridge] an event stream is closed: its reader fell behind ({})", *closed);
    if (wake && m_wake) m_wake();
}

void EventFanout::Subscriber::write_now(const Record& record) {
    char head[24];
    const int head_size = std::snprintf(head, sizeof head, "%zx\r\n", record->size());
    iovec parts[3] = {{head, static_cast<std::size_t>(head_size)},
                      {const_cast<char*>(record->data()), record->size()},
                      {const_cast<char*>(CHUNK_END.data()), CHUNK_END.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 3;
    // Never waits: what the socket does not take at once is left to the stream's connection,
    // which also finds out whether a failed write means the connection is gone.
    const ssize_t sent = ::sendmsg(m_fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    std::string framed;
    if (sent < static_cast<ssize_t>(head_size + record->size() + CHUNK_END.size())) {
        framed.reserve(head_size + record->size() + CHUNK_END.size());
        for (const iovec& part : parts) framed.append(static_cast<const char*>(part.iov_base), part.iov_len);
    }
    keep_unsent(framed, framed.empty() ? 0 : sent, charged(*record));
}

void EventFanout::Subscriber::write_held() {
    std::deque<Waiting> waiting;
    {
        auto queue = m_queue.lock();
        if (!queue->held) return;
        queue->held = false;
        if (queue->dropped) return;
        waiting.swap(queue->records);
        queue->bytes = 0;
    }
    std::string bytes;
    const std::size_t charged_bytes = append_chunk(bytes, waiting);
    // Never waits, as a direct write.
    const ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    keep_unsent(bytes, sent, charged_bytes);
}

void EventFanout::Subscriber::keep_unsent(std::string_view bytes, ssize_t sent, std::size_t charged_bytes) {
    const std::size_t done = sent > 0 ? std::min(bytes.size(), static_cast<std::size_t>(sent)) : 0;
    bool wake = false;
    {
        auto queue = m_queue.lock();
        queue->writing = false;
        if (!queue->dropped) {
            queue->unsent.append(bytes.substr(done));
            // The rest counts as much of the budget as its records did, at most.
            queue->bytes += std::min(charged_bytes, queue->unsent.size());
            wake = !queue->unsent.empty() || !queue->records.empty();
        }
    }
    if (wake && m_wake) m_wake();
}

void EventFanout::Subscriber::drop() {
    {
        auto queue = m_queue.lock();
        if (queue->dropped) return;
        queue->dropped = true;
        queue->held = false;
        queue->records.clear();
        std::string().swap(queue->unsent);
        queue->bytes = 0;
    }
    if (m_wake) m_wake();
}

EventFanout::EventFanout(EventHub& hub, FanoutLimits limits)
    : m_hub(hub), m_limits(limits), m_keep_alive(std::make_shared<const std::string>(KEEP_ALIVE)) {
    m_listener = m_hub.listen([this](const Event& event) { publish(std::make_shared<const std::string>(record(event))); });
}

EventFanout::~EventFanout() {
    m_hub.unlisten(m_listener);
    close_all();
}

std::string EventFanout::record(const Event& event) {
    std::string text;
    text.reserve(event.name.size() + event.payload_json.size() + 16);
    text += "event: ";
    text += event.name;
    text += "\ndata: ";
    text += event.payload_json;
    text += "\n\n";
    return text;
}

std::shared_ptr<EventFanout::Subscriber> EventFanout::subscribe(std::function<void()> wake) {
    auto subscriber = std::make_shared<Subscriber>();
    subscriber->m_wake = std::move(wake);
    m_subscribers.lock()->push_back(subscriber);
    return subscriber;
}

std::shared_ptr<EventFanout::Subscriber> EventFanout::subscribe_socket(std::function<void()> wake, int socket) {
    auto subscriber = std::make_shared<Subscriber>();
    subscriber->m_wake = std::move(wake);
    // Without a descriptor of its own the stream is still written, by its connection alone.
    subscriber->m_fd = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    subscriber->m_queue.lock()->writing = true;
    m_subscribers.lock()->push_back(subscriber);
    return subscriber;
}

void EventFanout::unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
    std::erase(*m_subscribers.lock(), subscriber);
}

void EventFanout::publish(const Record& record) {
    auto subscribers = m_subscribers.lock();
    for (auto& subscriber : *subscribers) subscriber->push(record, m_limits);
}

void EventFanout::keep_alive() { publish(m_keep_alive); }

void EventFanout::close_all() {
    std::vector<std::shared_ptr<Subscriber>> all;
    {
        all.swap(*m_subscribers.lock());
    }
    for (auto& subscriber : all) subscriber->drop();
}

std::size_t EventFanout::subscribers() const {
    return m_subscribers.lock()->size();
}

namespace {
thread_local std::vector<std::shared_ptr<EventFanout::Subscriber>>* t_held = nullptr;
}

std::vector<std::shared_ptr<EventFanout::Subscriber>>* EventFanout::HeldWrites::held() { return t_held; }

EventFanout::HeldWrites::HeldWrites() : m_outer(t_held == nullptr) {
    if (m_outer) t_held = &m_streams;
}

EventFanout::HeldWrites::~HeldWrites() {
    if (!m_outer) return;
    flush();
    t_held = nullptr;
}

void EventFanout::HeldWrites::flush() {
    if (!t_held) return;
    // Taken first: a write that wakes a stream's connection must find this thread holding none.
    std::vector<std::shared_ptr<Subscriber>> streams;
    streams.swap(*t_held);
    for (auto& stream : streams) stream->write_held();
}

}  // namespace qir::shell

#include "shell/event_fanout.hpp"

#include "shell/events.hpp"

#include <algorithm>

namespace qir::shell {

std::vector<EventFanout::Record> EventFanout::Subscriber::take() {
    std::lock_guard guard(m_lock);
    std::vector<Record> records(std::make_move_iterator(m_queue.begin()), std::make_move_iterator(m_queue.end()));
    m_queue.clear();
    m_bytes = 0;
    return records;
}

bool EventFanout::Subscriber::dropped() const {
    std::lock_guard guard(m_lock);
    return m_dropped;
}

void EventFanout::Subscriber::push(const Record& record, const FanoutLimits& limits) {
    bool wake = false;
    {
        std::lock_guard guard(m_lock);
        if (m_dropped) return;
        if (m_queue.size() >= limits.queue_records || m_bytes + record->size() > limits.queue_bytes) {
            // A reader this far behind has stopped reading; keeping its backlog would only
            // grow memory, and skipping records would show it a stream with holes.
            m_dropped = true;
            m_queue.clear();
            m_bytes = 0;
            wake = true;
        } else {
            wake = m_queue.empty();
            m_queue.push_back(record);
            m_bytes += record->size();
        }
    }
    if (wake && m_wake) m_wake();
}

void EventFanout::Subscriber::drop() {
    {
        std::lock_guard guard(m_lock);
        if (m_dropped) return;
        m_dropped = true;
        m_queue.clear();
        m_bytes = 0;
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
    std::lock_guard guard(m_lock);
    m_subscribers.push_back(subscriber);
    return subscriber;
}

void EventFanout::unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
    std::lock_guard guard(m_lock);
    std::erase(m_subscribers, subscriber);
}

void EventFanout::publish(const Record& record) {
    std::lock_guard guard(m_lock);
    for (auto& subscriber : m_subscribers) subscriber->push(record, m_limits);
}

void EventFanout::keep_alive() { publish(m_keep_alive); }

void EventFanout::close_all() {
    std::vector<std::shared_ptr<Subscriber>> all;
    {
        std::lock_guard guard(m_lock);
        all.swap(m_subscribers);
    }
    for (auto& subscriber : all) subscriber->drop();
}

std::size_t EventFanout::subscribers() const {
    std::lock_guard guard(m_lock);
    return m_subscribers.size();
}

}  // namespace qir::shell

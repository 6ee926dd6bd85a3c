#include "shell/event_fanout.hpp"

#include "shell/events.hpp"

#include <algorithm>

namespace qir::shell {

std::vector<EventFanout::Record> EventFanout::Subscriber::take() {
    auto queue = m_queue.lock();
    std::vector<Record> records(std::make_move_iterator(queue->records.begin()), std::make_move_iterator(queue->records.end()));
    queue->records.clear();
    queue->bytes = 0;
    return records;
}

bool EventFanout::Subscriber::dropped() const {
    return m_queue.lock()->dropped;
}

void EventFanout::Subscriber::push(const Record& record, const FanoutLimits& limits) {
    bool wake = false;
    {
        auto queue = m_queue.lock();
        if (queue->dropped) return;
        if (queue->records.size() >= limits.queue_records || queue->bytes + record->size() > limits.queue_bytes) {
            // A reader this far behind has stopped reading; keeping its backlog would only
            // grow memory, and skipping records would show it a stream with holes.
            queue->dropped = true;
            queue->records.clear();
            queue->bytes = 0;
            wake = true;
        } else {
            wake = queue->records.empty();
            queue->records.push_back(record);
            queue->bytes += record->size();
        }
    }
    if (wake && m_wake) m_wake();
}

void EventFanout::Subscriber::drop() {
    {
        auto queue = m_queue.lock();
        if (queue->dropped) return;
        queue->dropped = true;
        queue->records.clear();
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

}  // namespace qir::shell

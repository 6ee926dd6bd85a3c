#include "support/event_stream.hpp"

#include <algorithm>
#include <string_view>

namespace qir::test {

using nlohmann::json;

EventStream::EventStream(int port, std::string key) : m_client("127.0.0.1", port) {
    m_client.set_read_timeout(std::chrono::seconds(120));
    m_reader = std::thread([this, key] {
        m_client.Get("/events", {{"X-QIR-Key", key}}, [this](const char* data, size_t size) {
            std::lock_guard guard(m_lock);
            m_buffer.append(data, size);
            m_changed.notify_all();
            return !m_closing;
        });
    });
    // Events sent before the stream is open are not this stream's: wait until it is.
    std::unique_lock hold(m_lock);
    m_changed.wait_for(hold, std::chrono::seconds(20), [&] { return m_buffer.find(": connected") != std::string::npos; });
}

EventStream::~EventStream() {
    {
        std::lock_guard guard(m_lock);
        m_closing = true;
    }
    m_client.stop();
    m_reader.join();
}

std::vector<json> EventStream::named(const std::string& name) {
    std::lock_guard guard(m_lock);
    std::vector<json> out;
    for (auto& [event, payload] : parse())
        if (event == name) out.push_back(std::move(payload));
    return out;
}

std::vector<json> EventStream::wait_for(const std::string& name, std::size_t count, std::chrono::seconds limit) {
    auto of_name = [&] {
        std::vector<json> out;
        for (auto& [event, payload] : parse())
            if (event == name) out.push_back(std::move(payload));
        return out;
    };
    std::unique_lock guard(m_lock);
    m_changed.wait_for(guard, limit, [&] { return of_name().size() >= count; });
    return of_name();
}

std::vector<EventStream::Event> EventStream::of(const std::string& conversation) {
    std::lock_guard guard(m_lock);
    std::vector<Event> out;
    for (auto& event : parse())
        if (event.second.is_object() && event.second.value("conversation_id", "") == conversation) out.push_back(std::move(event));
    return out;
}

bool EventStream::wait_for_in(const std::string& conversation, const std::string& name, std::chrono::seconds limit) {
    std::unique_lock guard(m_lock);
    return m_changed.wait_for(guard, limit, [&] {
        for (const auto& [event, payload] : parse())
            if (event == name && payload.is_object() && payload.value("conversation_id", "") == conversation) return true;
        return false;
    });
}

// Complete events only: each ends with a blank line; its "event: " line names it and its
// "data: " line carries the payload.
std::vector<EventStream::Event> EventStream::parse() const {
    std::vector<Event> out;
    for (std::size_t at = 0, end; (end = m_buffer.find("\n\n", at)) != std::string::npos; at = end + 2) {
        std::string name;
        json payload;
        for (std::size_t line = at; line < end;) {
            std::size_t stop = std::min(m_buffer.find('\n', line), end);
            std::string_view text(m_buffer.data() + line, stop - line);
            if (text.starts_with("event: ")) name = text.substr(7);
            if (text.starts_with("data: ")) payload = json::parse(text.substr(6), nullptr, false);
            line = stop + 1;
        }
        if (!name.empty()) out.emplace_back(std::move(name), std::move(payload));
    }
    return out;
}

}  // namespace qir::test

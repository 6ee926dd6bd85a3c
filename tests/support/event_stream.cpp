#include "support/event_stream.hpp"

#include <httplib.h>

namespace qir::test {

EventStream::EventStream(int port, std::string key) : m_client(std::make_unique<httplib::Client>("127.0.0.1", port)) {
    m_client->set_read_timeout(std::chrono::seconds(120));
    m_reader = std::thread([this, key] {
        m_client->Get("/events", {{"X-QIR-Key", key}}, [this](const char* data, size_t size) {
            std::lock_guard guard(m_lock);
            m_buffer.append(data, size);
            m_changed.notify_all();
            return !m_closing;
        });
    });
}

EventStream::~EventStream() {
    {
        std::lock_guard guard(m_lock);
        m_closing = true;
    }
    m_client->stop();
    m_reader.join();
}

std::vector<nlohmann::json> EventStream::named(const std::string& name) {
    std::lock_guard guard(m_lock);
    return parse(name);
}

std::vector<nlohmann::json> EventStream::wait_for(const std::string& name, std::size_t count, std::chrono::seconds limit) {
    std::unique_lock guard(m_lock);
    m_changed.wait_for(guard, limit, [&] { return parse(name).size() >= count; });
    return parse(name);
}

std::vector<nlohmann::json> EventStream::parse(const std::string& name) const {
    std::vector<nlohmann::json> out;
    const std::string head = "event: " + name + "\ndata: ";
    for (std::size_t at = m_buffer.find(head); at != std::string::npos; at = m_buffer.find(head, at + 1)) {
        std::size_t start = at + head.size();
        std::size_t end = m_buffer.find('\n', start);
        if (end == std::string::npos) break;
        out.push_back(nlohmann::json::parse(m_buffer.substr(start, end - start), nullptr, false));
    }
    return out;
}

}  // namespace qir::test

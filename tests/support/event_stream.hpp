#pragma once
// The events of a running program's /events stream as they arrive, read on a thread of their
// own: by name, by conversation, and waited for.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qir::test {

class EventStream {
public:
    using Event = std::pair<std::string, nlohmann::json>;  // name, payload

    // Returns once the stream is open (its ": connected" line has come), or after 20 seconds.
    EventStream(int port, std::string key);
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // The payloads of every complete event of that name so far.
    std::vector<nlohmann::json> named(const std::string& name);
    // Waits until `count` events of that name arrived; those so far.
    std::vector<nlohmann::json> wait_for(const std::string& name, std::size_t count = 1, std::chrono::seconds limit = std::chrono::seconds(30));

    // Every complete event so far whose payload names the conversation, in order.
    std::vector<Event> of(const std::string& conversation);
    // Waits until an event of that name arrived for the conversation.
    bool wait_for_in(const std::string& conversation, const std::string& name, std::chrono::seconds limit = std::chrono::seconds(60));

private:
    std::vector<Event> parse() const;

    httplib::Client m_client;
    std::thread m_reader;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_buffer;
    bool m_closing = false;
};

}  // namespace qir::test

#pragma once
// The events of a running program's /events stream as they arrive, read on a thread of its
// own, for tests that drive the real program through its bridge.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Client;
}

namespace qir::test {

class EventStream {
public:
    EventStream(int port, std::string key);
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // The payloads of every complete event of that name so far.
    std::vector<nlohmann::json> named(const std::string& name);
    // Waits until `count` events of that name arrived.
    std::vector<nlohmann::json> wait_for(const std::string& name, std::size_t count = 1, std::chrono::seconds limit = std::chrono::seconds(30));

private:
    std::vector<nlohmann::json> parse(const std::string& name) const;

    std::unique_ptr<httplib::Client> m_client;
    std::thread m_reader;
    std::mutex m_lock;  // guards m_buffer and m_closing
    std::condition_variable m_changed;
    std::string m_buffer;
    bool m_closing = false;
};

}  // namespace qir::test

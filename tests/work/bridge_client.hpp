#pragma once
// The interface's side of an in-process bridge: command calls over HTTP and the events of
// one /events stream, read on a thread of their own.
#include "app/router.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "work/task_world.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qir::test {

class BridgeClient {
public:
    explicit BridgeClient(shell::App& app) : m_bridge(&app, &app.events(), app::dispatch_command, KEY) {
        EXPECT_TRUE(m_bridge.start(0));
        m_bridge.open_commands();
        m_reader = std::thread([this] {
            httplib::Client client("127.0.0.1", m_bridge.port());
            client.set_read_timeout(60, 0);
            client.Get("/events", httplib::Headers{{"X-QIR-Key", KEY}}, [this](const char* data, size_t size) {
                {
                    std::lock_guard guard(m_lock);
                    m_text.append(data, size);
                }
                m_changed.notify_all();
                return true;
            });
        });
        std::unique_lock guard(m_lock);
        m_connected = m_changed.wait_for(guard, TASK_WAIT, [&] { return m_text.starts_with(": connected"); });
    }
    ~BridgeClient() {
        m_bridge.stop();  // ends the event stream
        m_reader.join();
    }

    bool connected() const { return m_connected; }

    struct Answer {
        int status = 0;
        nlohmann::json body;
    };
    Answer call(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) { return call_text(command, args.dump()); }

    // A call whose body is sent exactly as written, for texts a JSON value cannot hold.
    Answer call_text(const std::string& command, const std::string& body) {
        httplib::Client client("127.0.0.1", m_bridge.port());
        client.set_read_timeout(60, 0);
        auto res = client.Post("/ipc/" + command, httplib::Headers{{"X-QIR-Key", KEY}}, body, "application/json");
        if (!res) return {};
        return {res->status, nlohmann::json::parse(res->body, nullptr, false)};
    }

    struct StreamEvent {
        std::string name;
        nlohmann::json data;
    };
    // The events read so far, with their names.
    std::vector<StreamEvent> events() {
        std::lock_guard guard(m_lock);
        return parse(m_text);
    }
    // Waits until an event satisfies `match`.
    bool wait_for(const std::function<bool(const StreamEvent&)>& match) {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, TASK_WAIT, [&] {
            for (const auto& e : parse(m_text))
                if (match(e)) return true;
            return false;
        });
    }

private:
    static std::vector<StreamEvent> parse(const std::string& text) {
        std::vector<StreamEvent> found;
        std::size_t at = 0;
        for (std::size_t end; (end = text.find("\n\n", at)) != std::string::npos; at = end + 2) {
            std::string_view block(text.data() + at, end - at);
            if (!block.starts_with("event: ")) continue;
            auto newline = block.find('\n');
            auto data = block.find("data: ");
            found.push_back({std::string(block.substr(7, newline - 7)),
                             nlohmann::json::parse(block.substr(data + 6), nullptr, false)});
        }
        return found;
    }

    static constexpr const char* KEY = "bridge-test-key";
    shell::Bridge m_bridge;
    std::thread m_reader;
    std::mutex m_lock;  // guards m_text
    std::condition_variable m_changed;
    std::string m_text;
    bool m_connected = false;
};

}  // namespace qir::test

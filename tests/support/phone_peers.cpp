#include "support/phone_peers.hpp"

#include "phone/protocol_labels.hpp"
#include "phone/relay_socket.hpp"
#include "support/build_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace qir::test {
namespace {

class FnWriter final : public relay::WsWriter {
public:
    explicit FnWriter(std::function<Result<void>(std::string_view)> fn) : m_fn(std::move(fn)) {}
    Result<void> write_text(std::string_view text) override { return m_fn(text); }

private:
    std::function<Result<void>(std::string_view)> m_fn;
};

}  // namespace

PhoneSim::PhoneSim() : m_peer({"/usr/bin/python3", (source_dir() / "tests" / "peers" / "phone_sim.py").string()}) {
    call({{"op", "init"},
          {"labels",
           {{"e2e", protocol_labels::E2E},
            {"legacy", protocol_labels::LEGACY_PAIRING},
            {"pairing", protocol_labels::PAIRING},
            {"offer", protocol_labels::PAIRING_OFFER},
            {"confirm", protocol_labels::PAIRING_CONFIRM},
            {"approval", protocol_labels::APPROVAL}}}});
}

nlohmann::json PhoneSim::call(nlohmann::json request, bool expect_ok) {
    const std::string op = request.value("op", "");
    if (!m_peer.send_line(request.dump())) {
        ADD_FAILURE() << "the phone simulator is not running";
        return nlohmann::json::object();
    }
    auto line = m_peer.read_line();
    if (!line) {
        ADD_FAILURE() << "the phone simulator did not answer " << op;
        return nlohmann::json::object();
    }
    auto answer = nlohmann::json::parse(*line, nullptr, false);
    if (expect_ok) {
        EXPECT_EQ(answer.value("ok", false), true) << op << ": " << *line;
    }
    return answer;
}

bool pair_through_relay(PhoneSim& phone, const std::string& desktop_id, const std::string& device_id) {
    auto send = [&](const std::string& type, const nlohmann::json& payload) {
        phone.call({{"op", "send"}, {"frame", {{"type", type}, {"target_device_id", desktop_id}, {"payload", payload}}}});
    };
    auto receive = [&] { return phone.call({{"op", "recv"}}); };
    send("phone_key.offer", phone.call({{"op", "offer"}, {"phone_device_id", device_id}, {"label", "Anna"}})["payload"]);
    auto hello = receive()["frame"];
    if (hello.value("type", "") != "desktop_key.hello") {
        ADD_FAILURE() << "no hello: " << hello.dump();
        return false;
    }
    auto revealed = phone.call({{"op", "hello"}, {"payload", hello["payload"]}});
    send("pairing.reveal", revealed["reveal"]);
    send("pairing.confirm", phone.call({{"op", "confirm"}})["payload"]);
    if (receive().value("type", "") != "e2e.ready") {
        ADD_FAILURE() << "the session was not activated";
        return false;
    }
    auto rekey = receive();
    if (rekey.value("type", "") != "e2e.rekey") {
        ADD_FAILURE() << "no first re-key: " << rekey.dump();
        return false;
    }
    auto ack = phone.call({{"op", "rekey"}, {"plaintext", rekey["plaintext"]}});
    phone.call({{"op", "send"}, {"frame", {{"type", "e2e.rekey.ack"}, {"target_device_id", desktop_id}, {"encrypted", true}, {"payload", ack["envelope"]}}}});
    auto ready = receive();
    if (ready.value("type", "") != "e2e.ready" || nlohmann::json::parse(ready.value("plaintext", "{}"))["epoch"] != 1) {
        ADD_FAILURE() << "the first re-key did not complete: " << ready.dump();
        return false;
    }
    return true;
}

LoopbackRelay::LoopbackRelay() : m_peer({"node", "relay.js"}, (source_dir() / "tests" / "peers" / "relay").string()) { start(); }

LoopbackRelay::LoopbackRelay(const std::filesystem::path& key_pem, const std::filesystem::path& cert_pem)
    : m_peer({"node", "relay.js", "--tls", key_pem.string(), cert_pem.string()}, (source_dir() / "tests" / "peers" / "relay").string()),
      m_tls(true) {
    start();
}

void LoopbackRelay::start() {
    auto listening = next_event("listening");
    if (!listening) {
        ADD_FAILURE() << "the loopback relay did not start";
        return;
    }
    m_port = listening->value("port", 0);
}

std::string LoopbackRelay::base_url() const { return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port); }

bool LoopbackRelay::read_one(std::chrono::milliseconds limit) {
    auto line = m_peer.read_line(limit);
    if (!line) return false;
    auto record = nlohmann::json::parse(*line, nullptr, false);
    if (record.is_object()) m_records.push_back(std::move(record));
    return true;
}

std::optional<nlohmann::json> LoopbackRelay::next_event(const std::string& event, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::size_t& cursor = m_cursors[event];
    for (;;) {
        for (; cursor < m_records.size(); ++cursor)
            if (m_records[cursor].value("event", "") == event) return m_records[cursor++];
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero() || !read_one(left)) return std::nullopt;
    }
}

std::size_t LoopbackRelay::count(const std::string& event) {
    while (read_one(std::chrono::milliseconds(1))) {
    }
    return static_cast<std::size_t>(std::count_if(m_records.begin(), m_records.end(), [&](const auto& r) { return r.value("event", "") == event; }));
}

std::optional<std::string> LoopbackRelay::next_message(std::chrono::milliseconds limit) {
    auto record = next_event("message", limit);
    if (!record) return std::nullopt;
    return record->value("text", "");
}

void LoopbackRelay::command(const nlohmann::json& line, const std::string& acknowledged_by) {
    m_peer.send_line(line.dump());
    EXPECT_TRUE(next_event(acknowledged_by)) << "the relay did not take " << line.dump();
}

void LoopbackRelay::drop() { command({{"op", "drop"}}, "dropped"); }
void LoopbackRelay::close_all() { command({{"op", "close"}}, "closing"); }
void LoopbackRelay::stall() { command({{"op", "stall"}}, "stalled"); }
void LoopbackRelay::queue_endless_key_reply() { command({{"op", "key"}, {"status", 200}, {"endless", true}}, "key-queued"); }
void LoopbackRelay::set_upgrade(const std::string& mode) { command({{"op", "upgrade"}, {"mode", mode}}, "upgrade-mode"); }
void LoopbackRelay::queue_key_reply(int status, const std::string& body) { command({{"op", "key"}, {"status", status}, {"body", body}}, "key-queued"); }
void LoopbackRelay::send_to(const std::string& device_id, const nlohmann::json& frame) {
    command({{"op", "send"}, {"device_id", device_id}, {"frame", frame}}, "sent");
}

Result<std::shared_ptr<relay::WsWriter>> LoopbackRelay::connect_writer() {
    auto connected = relay::WsConnection::connect({"127.0.0.1", std::to_string(m_port), "/ws/qir/relay/", {}});
    if (!connected) return fail(connected.error().text);
    auto connection = *connected;
    m_connections.push_back(connection);
    return connection->writer();
}

std::shared_ptr<relay::WsWriter> writer_fn(std::function<Result<void>(std::string_view)> fn) {
    return std::make_shared<FnWriter>(std::move(fn));
}

}  // namespace qir::test

#pragma once
// The phone link's outside peers: the phone simulator (tests/peers/phone_sim.py, Python with
// python3-cryptography) and the loopback WebSocket relay (tests/peers/relay, Node with
// `ws`), plus a socket writer stand-in for the few cases no real socket can produce.
#include "core/result.hpp"
#include "phone/relay.hpp"
#include "support/line_peer.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace qir::test {

// The simulated phone; every request must succeed unless `expect_ok` is false.
class PhoneSim {
public:
    PhoneSim();  // starts it and hands it the protocol labels
    nlohmann::json call(nlohmann::json request, bool expect_ok = true);
    bool running() const { return m_peer.running(); }

private:
    LinePeer m_peer;
};

// A phone joined to the relay as `device_id`, whose identity key this computer already
// trusts, pairs with the desktop `desktop_id` through the relay (offer, hello, reveal,
// confirmation) and completes the first re-key, so both sides stand at epoch 1. False (with
// the failure recorded) when a step did not come back as it should.
bool pair_through_relay(PhoneSim& phone, const std::string& desktop_id, const std::string& device_id);

// The loopback relay; each thing it reports comes back as one record. Records of each kind
// are handed out in order, each once.
class LoopbackRelay {
public:
    // Plain WebSocket, or TLS with this key and certificate (PEM files).
    LoopbackRelay();
    LoopbackRelay(const std::filesystem::path& key_pem, const std::filesystem::path& cert_pem);
    int port() const { return m_port; }
    // "http://127.0.0.1:<port>" (or https), the base address a client is given.
    std::string base_url() const;
    // The next text message received (any connection); nothing when none came in time.
    std::optional<std::string> next_message(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The next record of that event ("upgrade", "open", "close", "key-request", ...).
    std::optional<nlohmann::json> next_event(const std::string& event, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // How many records of that event arrived so far (without waiting).
    std::size_t count(const std::string& event);
    // Cuts every client connection at once.
    void drop();
    // Closes every client connection with a close frame.
    void close_all();
    // Stops reading every open client connection, which stays open.
    void stall();
    // How later upgrades are answered: "accept", "404" or "hang".
    void set_upgrade(const std::string& mode);
    // The answer to the next key request.
    void queue_key_reply(int status, const std::string& body);
    // The next key request is answered 200 with a body that never ends.
    void queue_endless_key_reply();
    // Writes a frame to a connected device as the server.
    void send_to(const std::string& device_id, const nlohmann::json& frame);
    // Connects a writer to the relay (path "/ws/qir/relay/").
    Result<std::shared_ptr<relay::WsWriter>> connect_writer();

private:
    void start();
    // Sends a command and waits for its acknowledgement record.
    void command(const nlohmann::json& line, const std::string& acknowledged_by);
    bool read_one(std::chrono::milliseconds limit);

    LinePeer m_peer;
    bool m_tls = false;
    int m_port = 0;
    std::vector<nlohmann::json> m_records;
    std::map<std::string, std::size_t> m_cursors;  // by event: the next record to look at
    std::vector<std::shared_ptr<void>> m_connections;
};

// A writer that hands each text to a function.
std::shared_ptr<relay::WsWriter> writer_fn(std::function<Result<void>(std::string_view)> fn);

}  // namespace qir::test

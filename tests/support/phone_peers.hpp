#pragma once
// The phone link's outside peers: the phone simulator (tests/peers/phone_sim.py, Python with
// python3-cryptography) and the loopback WebSocket relay (tests/peers/relay, Node with
// `ws`), plus a socket writer stand-in for the few cases no real socket can produce.
#include "core/result.hpp"
#include "phone/relay.hpp"
#include "support/line_peer.hpp"

#include <nlohmann/json.hpp>

#include <functional>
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

// The loopback relay; each received text message comes back as one record.
class LoopbackRelay {
public:
    LoopbackRelay();
    int port() const { return m_port; }
    // The next text message received (any connection); nothing when none came in time.
    std::optional<std::string> next_message(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Cuts every client connection at once.
    void drop();
    // Connects a writer to the relay (path "/ws/qir/relay/").
    Result<std::shared_ptr<relay::WsWriter>> connect_writer();

private:
    LinePeer m_peer;
    int m_port = 0;
    std::vector<std::shared_ptr<void>> m_connections;
};

// A writer that hands each text to a function.
std::shared_ptr<relay::WsWriter> writer_fn(std::function<Result<void>(std::string_view)> fn);

}  // namespace qir::test

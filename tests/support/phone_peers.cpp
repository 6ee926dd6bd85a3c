#include "support/phone_peers.hpp"

#include "phone/protocol_labels.hpp"
#include "phone/relay_socket.hpp"
#include "support/build_paths.hpp"

#include <gtest/gtest.h>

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
            {"confirm", protocol_labels::PAIRING_CONFIRM}}}});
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

LoopbackRelay::LoopbackRelay() : m_peer({"node", "relay.js"}, (source_dir() / "tests" / "peers" / "relay").string()) {
    auto line = m_peer.read_line();
    if (!line) {
        ADD_FAILURE() << "the loopback relay did not start";
        return;
    }
    auto record = nlohmann::json::parse(*line, nullptr, false);
    m_port = record.value("port", 0);
}

std::optional<std::string> LoopbackRelay::next_message(std::chrono::milliseconds limit) {
    while (auto line = m_peer.read_line(limit)) {
        auto record = nlohmann::json::parse(*line, nullptr, false);
        if (record.value("event", "") == "message") return record.value("text", "");
    }
    return std::nullopt;
}

void LoopbackRelay::drop() {
    m_peer.send_line("drop");
    while (auto line = m_peer.read_line()) {
        if (nlohmann::json::parse(*line, nullptr, false).value("event", "") == "dropped") return;
    }
}

Result<std::shared_ptr<relay::WsWriter>> LoopbackRelay::connect_writer() {
    auto connection = TRY(relay::WsConnection::connect({"127.0.0.1", std::to_string(m_port), "/ws/qir/relay/", {}}));
    m_connections.push_back(connection);
    return connection->writer();
}

std::shared_ptr<relay::WsWriter> writer_fn(std::function<Result<void>(std::string_view)> fn) {
    return std::make_shared<FnWriter>(std::move(fn));
}

}  // namespace qir::test

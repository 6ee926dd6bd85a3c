#pragma once
// The relay's WebSocket transport: one client connection whose writing half is what
// `RelayState::sender` holds. The WebSocket library stays inside relay_socket.cpp.
#include "core/result.hpp"
#include "phone/relay.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qir::relay {

struct WsEndpoint {
    std::string host;    // a name or address
    std::string port;    // "80", "8443", ...
    std::string target;  // the request path and query, "/ws/qir/relay/?..."
    std::vector<std::pair<std::string, std::string>> headers;  // added to the upgrade request
};

// One open WebSocket connection. Its operations run on a thread of its own, so the writing
// half may be used from any thread while a reader waits on the same connection.
class WsConnection {
public:
    // Connects and completes the upgrade (plain TCP); the upgrade's failure text otherwise.
    static Result<std::shared_ptr<WsConnection>> connect(const WsEndpoint& endpoint);
    ~WsConnection();
    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;

    // The writing half: one text message written and flushed per call. It keeps the
    // connection alive while anyone holds it.
    std::shared_ptr<WsWriter> writer();
    // Sends a close frame (when still open) and stops the connection's thread.
    void close();

    struct Impl;

private:
    explicit WsConnection(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> m_impl;
};

}  // namespace qir::relay

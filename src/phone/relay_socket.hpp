#pragma once
// The relay's WebSocket transport: one client connection, plain or over TLS, whose writing
// half is what `RelayState::sender` holds and whose reading half the connection loop reads.
// The WebSocket and TLS libraries stay inside relay_socket.cpp.
#include "core/result.hpp"
#include "phone/relay.hpp"
#include "rt/runtime.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace qir::relay {

// How long the relay may stay silent before the connection counts as lost: it answers our
// heartbeat every 30 seconds, and a ping of the WebSocket layer besides.
inline constexpr rt::Duration IDLE_LIMIT = std::chrono::seconds(60);
// How long one message may take to be handed to the relay; a relay that stops reading lets
// the socket's buffers fill, and the connection is then dropped and made again.
inline constexpr rt::Duration WRITE_TIME_LIMIT = std::chrono::seconds(10);
inline constexpr std::string_view WRITE_STALLED =
    "The relay did not take the message within 10 seconds; the connection is dropped and made again.";

struct WsEndpoint {
    std::string host;    // a name or address
    std::string port;    // "80", "8443", ...
    std::string target;  // the request path and query, "/ws/qir/relay/?..."
    std::vector<std::pair<std::string, std::string>> headers;  // added to the upgrade request
    // TLS with the peer's certificate checked against the system's trusted authorities and
    // the host name, which is also sent as SNI.
    bool tls = false;
    // Nothing received for this long (a ping is sent at half of it) ends the connection.
    rt::Duration idle_limit = IDLE_LIMIT;
};

// Why a connection could not be made: the text for the log and the interface, and the
// HTTP status when the server answered the upgrade with something else than 101.
struct ConnectFailure {
    std::string text;
    int http_status = 0;
    friend std::ostream& operator<<(std::ostream& out, const ConnectFailure& failure) { return out << failure.text; }
};

// The time connecting, TLS and the upgrade may take together, on the process clock.
inline constexpr rt::Duration CONNECT_TIME_LIMIT = std::chrono::seconds(30);
inline constexpr std::string_view CONNECT_TIMED_OUT = "The relay did not answer within 30 seconds.";

// One inbound event of the reading half.
struct WsFrame {
    enum class Kind { Text, Closed, Failed, Ended };
    Kind kind = Kind::Ended;
    std::string text;  // the message (Text) or the error (Failed)
};

// One open WebSocket connection. Its operations run on a thread of its own, so the writing
// half may be used from any thread while a reader waits on the same connection.
class WsConnection {
public:
    // Connects and completes the upgrade within `limit` (measured on the process clock).
    static std::expected<std::shared_ptr<WsConnection>, ConnectFailure> connect(const WsEndpoint& endpoint,
                                                                                rt::Duration limit = CONNECT_TIME_LIMIT);
    ~WsConnection();
    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;

    // The writing half: one text message written and flushed per call, within
    // WRITE_TIME_LIMIT on the process clock (past it the connection is shut and the write
    // fails with WRITE_STALLED). Writes from several threads go out one after the other,
    // whole. It keeps the connection alive while anyone holds it.
    std::shared_ptr<WsWriter> writer();
    // The reading half: waits for the next text message, skipping binary ones (pings are
    // answered by the WebSocket layer). Only one reader at a time.
    WsFrame read();
    // Sends a close frame (when still open) and stops the connection's thread; a read in
    // progress ends.
    void close();

    struct Impl;

private:
    explicit WsConnection(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> m_impl;
};

}  // namespace qir::relay

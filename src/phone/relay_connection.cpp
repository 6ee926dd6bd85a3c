#include "phone/relay_connection.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "phone/phone_push.hpp"
#include "phone/relay.hpp"
#include "phone/relay_dispatch.hpp"
#include "phone/relay_socket.hpp"
#include "phone/relay_upkeep.hpp"
#include "protection/security_settings.hpp"
#include "shell/app.hpp"
#include "shell/app_loop.hpp"
#include "storage/settings.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

namespace qir::relay {
namespace {

constexpr std::string_view LOOP_LOG = "qir_desktop_lib::relay";
constexpr std::string_view RELAY_PATH = "/ws/qir/relay/";
constexpr std::string_view RELAY_STATUS = "relay-status";
constexpr std::string_view PLAIN_REFUSED =
    "The relay address is not encrypted (ws://) and not on this computer: the sign-in token is not sent over it.";

std::atomic<bool> LOOP_STARTED{false};

// A header value that the HTTP layer may send as it is: no control characters.
bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) { return (c >= 0 && c < 0x20 && c != '\t') || c == 0x7F; });
}

void emit_status(shell::App& app, const nlohmann::json& payload) { app.emit(std::string(RELAY_STATUS), payload); }

// The loop's state, shared by its timers and its connection's reading task.
class RelayLoop : public std::enable_shared_from_this<RelayLoop> {
public:
    RelayLoop(shell::App& app, AttemptFn attempt) : m_app(app), m_life(app.life()), m_attempt(std::move(attempt)) {}

    rt::Timer start() {
        // Stopping the handle also stops the pending wait at once.
        m_on_stop.emplace(m_stop->get_token(), [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->m_next.lock()->stop();
        });
        // The App's end stops the loop, and with it a live connection.
        m_on_end.emplace(m_life->ending(), [stop = m_stop] { stop->request_stop(); });
        schedule(rt::Duration::zero());
        return rt::stop_handle(m_stop);
    }

private:
    void schedule(rt::Duration delay) {
        if (m_stop->stop_requested()) return;
        auto next = m_next.lock();
        *next = rt::run_after(delay, [self = shared_from_this()](std::stop_token) { self->run_attempt(); });
    }

    // The wait before the next attempt; its line is logged once the wait has begun.
    void back_off() {
        const auto delay = RECONNECT_DELAYS[std::min<std::uint64_t>(m_attempts, RECONNECT_DELAYS.size() - 1)];
        ++m_attempts;
        schedule(delay);
        log::info(LOOP_LOG, "[relay] Reconnecting in {}s...", delay.count());
    }

    void run_attempt() {
        if (m_stop->stop_requested()) return;
        auto hold = m_life->hold();
        if (!hold) return;
        // A live connection holds the loop: no timer does while it lasts.
        auto ended = [self = shared_from_this()] { self->connection_ended(); };
        switch (m_attempt(m_app, m_stop->get_token(), ended)) {
            case Attempt::SignedOut:
                schedule(SIGNED_OUT_RECHECK);
                return;
            case Attempt::BadUrl:
                schedule(BAD_URL_RETRY);
                return;
            case Attempt::ConnectFailed:
                back_off();
                return;
            case Attempt::Connected:
                m_attempts = 0;  // the connection's end schedules the next attempt
                return;
            case Attempt::EndpointMissing:
                LOOP_STARTED.store(false, std::memory_order_release);
                m_stop->request_stop();
                return;
        }
    }

    void connection_ended() { back_off(); }

    shell::App& m_app;
    std::shared_ptr<shell::AppLife> m_life;
    AttemptFn m_attempt;
    std::shared_ptr<std::stop_source> m_stop = std::make_shared<std::stop_source>();
    std::optional<std::stop_callback<std::function<void()>>> m_on_stop;
    std::optional<std::stop_callback<std::function<void()>>> m_on_end;
    Locked<rt::Timer> m_next;
    // Touched by one attempt or one connection end at a time: they follow each other.
    std::uint64_t m_attempts = 0;
};

// What a live connection needs until it ends.
struct Live {
    std::shared_ptr<WsConnection> connection;
    rt::Timer heartbeat;
};

void read_until_closed(shell::App& app, const std::shared_ptr<Live>& live) {
    for (;;) {
        WsFrame frame = live->connection->read();
        switch (frame.kind) {
            case WsFrame::Kind::Text: {
                auto message = decode_relay_message(frame.text);
                if (!message) {
                    log::warn(LOOP_LOG, "[relay] Failed to parse message: {}", message.error());
                    continue;
                }
                dispatch_inbound(app, *message);
                continue;
            }
            case WsFrame::Kind::Closed:
                log::info(LOOP_LOG, "[relay] Server closed connection");
                return;
            case WsFrame::Kind::Failed:
                log::warn(LOOP_LOG, "[relay] WebSocket error: {}", frame.text);
                return;
            case WsFrame::Kind::Ended:
                return;
        }
    }
}

// The interface hears of the drop first; the wait to reconnect begins after it.
void disconnect(shell::App& app, Live& live, const ConnectionEnded& ended) {
    live.heartbeat.stop();
    auto relay = relay_state(app);
    if (relay) {
        *relay->connected.lock() = false;
        *relay->sender.lock() = nullptr;
    }
    live.connection->close();
    emit_status(app, nlohmann::json{{"connected", false}});
    log::warn(LOOP_LOG, "[relay] Disconnected from relay server");
    ended();
}

}  // namespace

std::string relay_url(shell::App& app) {
    std::string base = security_settings::platform_base_url(app);
    base = qir::text::replace_all(base, "https://", "wss://");
    base = qir::text::replace_all(base, "http://", "ws://");
    while (base.ends_with("/api")) base.resize(base.size() - 4);
    while (base.ends_with('/')) base.pop_back();
    return base + std::string(RELAY_PATH);
}

std::string connection_url(std::string_view endpoint, std::string_view token, std::string_view device_id) {
    return fmt::format("{}?token={}&device_id={}&device_type=desktop", endpoint, url::percent_encode(token), url::percent_encode(device_id));
}

bool is_loopback_host(std::string_view host) { return security_settings::is_loopback_host(host); }

Attempt connect_once(shell::App& app, std::stop_token stop, ConnectionEnded ended) {
    const std::string token = access_token(app);
    if (token.empty()) return Attempt::SignedOut;
    const std::string device = device_id(app);
    const std::string endpoint = relay_url(app);

    auto parts = url::parse(connection_url(endpoint, token, device), url::Schemes::Any);
    if (!parts || !parts->host || (parts->scheme != "ws" && parts->scheme != "wss")) {
        log::warn(LOOP_LOG, "[relay] bad relay URL: {}", parts ? std::string("the scheme is not ws or wss") : parts.error());
        return Attempt::BadUrl;
    }
    auto connect_failed = [&](const std::string& text) {
        log::warn(LOOP_LOG, "[relay] Connection failed: {}", text);
        emit_status(app, nlohmann::json{{"connected", false}, {"fatal", false}, {"reason", "connect-failed"}, {"detail", text}});
        return Attempt::ConnectFailed;
    };
    // Both addresses are checked before the key fetch, which carries the token too.
    const bool tls = parts->scheme == "wss";
    std::string host = *parts->host;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if ((!tls && !is_loopback_host(host)) || !security_settings::is_safe_platform_address(security_settings::platform_base_url(app)))
        return connect_failed(std::string(PLAIN_REFUSED));
    fetch_legacy_key(app, token);
    log::info(LOOP_LOG, "[relay] Connecting to relay server...");

    WsEndpoint target;
    target.host = host;
    target.port = parts->port.value_or(tls ? "443" : "80");
    target.target = parts->path.value_or("/") + (parts->query ? "?" + *parts->query : "");
    target.tls = tls;
    if (const std::string bearer = "Bearer " + token; valid_header_value(bearer)) target.headers.emplace_back("Authorization", bearer);

    auto connection = WsConnection::connect(target);
    if (!connection) {
        if (connection.error().http_status == 404) {
            log::warn(LOOP_LOG, "[relay] Connection failed: {}", connection.error().text);
            log::error(LOOP_LOG,
                       "[relay] {} has no relay endpoint (404). Mobile jobs and phone approvals cannot reach this desktop until the server "
                       "exposes it. Not retrying.",
                       endpoint);
            emit_status(app, nlohmann::json{{"connected", false},
                                            {"fatal", true},
                                            {"reason", "endpoint-missing"},
                                            {"detail", endpoint + " returned 404 — the server has no relay endpoint."}});
            return Attempt::EndpointMissing;
        }
        return connect_failed(connection.error().text);
    }

    log::info(LOOP_LOG, "[relay] Connected to relay server");
    auto live = std::make_shared<Live>();
    live->connection = *connection;
    if (auto relay = relay_state(app)) {
        *relay->connected.lock() = true;
        *relay->sender.lock() = live->connection->writer();
    }
    emit_status(app, nlohmann::json{{"connected", true}, {"device_id", device}});
    maintain_sessions(app);
    // The number re-sent is for the log and the tests.
    shell::spawn_holding(app, [](shell::App& app) { (void)phone_push::resend_pending(app, "relay connected"); });
    live->heartbeat = heartbeat_task(app, token);
    // The reading holds the App: the App's end stops the loop, which closes the connection.
    shell::spawn_holding(app, [live, stop, ended = std::move(ended)](shell::App& app) {
        {
            // Stopping the loop closes the connection, which ends the reading below.
            std::stop_callback on_stop(stop, [live] { live->connection->close(); });
            read_until_closed(app, live);
        }
        disconnect(app, *live, ended);
    });
    return Attempt::Connected;
}

rt::Timer heartbeat_task(shell::App& app, std::string token) {
    auto beats = std::make_shared<std::uint64_t>(0);
    return shell::run_loop(app, HEARTBEAT_PERIOD, [token = std::move(token), beats](shell::App& app) -> std::optional<rt::Duration> {
        auto relay = relay_state(app);
        if (!relay || !ws_send(*relay, HEARTBEAT_FRAME)) return std::nullopt;
        (void)phone_push::resend_pending(app, "heartbeat", std::nullopt, true);  // the number re-sent is for the log
        if (++*beats % BEATS_PER_UPKEEP == 0) {
            fetch_legacy_key(app, token);
            maintain_sessions(app);
        }
        return HEARTBEAT_PERIOD;
    });
}

rt::Timer run_relay_loop(shell::App& app, AttemptFn attempt) { return std::make_shared<RelayLoop>(app, std::move(attempt))->start(); }

rt::Timer start_relay(shell::App& app) {
    if (LOOP_STARTED.exchange(true)) {
        log::debug(LOOP_LOG, "[relay] start_relay called again — one loop already running");
        return {};
    }
    return run_relay_loop(app, connect_once);
}

}  // namespace qir::relay

#include "integrations/webhook_listener.hpp"

#include "core/log.hpp"
#include "integrations/webhook_store.hpp"
#include "integrations/webhooks.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"

#include <boost/asio.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>
#include <thread>

// GCC 12 pairs the coroutine frame's sized operator delete of Asio's awaitable with the
// global operator new when it inlines the frame at -O1, and warns of a mismatch that is not
// there: the frame is allocated and freed by Asio's own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qir::webhooks {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view WL_LOG = "qir_desktop_lib::webhooks";
// A sender gets this long for its whole request; a silent connection is closed after it.
constexpr std::chrono::seconds WL_READ_LIMIT{15};

// The App is reached only under a hold of its life: the App's end stops the listener, and a
// connection still open then finishes without it.
struct WlListener {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::atomic<std::size_t> open_connections{0};
    std::shared_ptr<shell::AppLife> life;
};

asio::awaitable<void> wl_write(tcp::socket& socket, const InboundReply& reply) {
    boost::system::error_code ignored;
    co_await asio::async_write(socket, asio::buffer(reply.head), asio::redirect_error(asio::use_awaitable, ignored));
    if (!reply.body.empty() && !ignored)
        co_await asio::async_write(socket, asio::buffer(reply.body), asio::redirect_error(asio::use_awaitable, ignored));
}

// Reads the header block, then as many body bytes as Content-Length announces.
asio::awaitable<void> wl_serve(std::shared_ptr<WlListener> listener, tcp::socket accepted, shell::App& app,
                               std::chrono::milliseconds read_limit) {
    struct Count {
        std::atomic<std::size_t>& n;
        ~Count() { --n; }
    } count{listener->open_connections};
    // The connection owns its socket; the read limit only looks at it while it lives. The limit
    // runs on the process clock and is stopped when the connection ends; a run already due by
    // then closes nothing, since the socket is gone.
    auto socket_owner = std::make_shared<tcp::socket>(std::move(accepted));
    tcp::socket& socket = *socket_owner;
    rt::Timer limit = rt::run_after(read_limit, [watched = std::weak_ptr<tcp::socket>(socket_owner),
                                                 io = std::weak_ptr<WlListener>(listener)](std::stop_token stop) {
        auto held = io.lock();
        if (!held || stop.stop_requested()) return;
        // The socket belongs to the listener's thread: it is closed there.
        asio::post(held->io, [watched] {
            if (auto open = watched.lock()) {
                boost::system::error_code ignored;
                open->close(ignored);
            }
        });
    });
    struct StopLimit {
        rt::Timer& timer;
        ~StopLimit() { timer.stop(); }
    } stop_limit{limit};
    // The header block first, then as many body bytes as Content-Length announces.
    std::string data;
    boost::system::error_code ec;
    char chunk[8192];
    std::size_t head_end = std::string::npos;
    bool head_too_large = false;
    while (head_end == std::string::npos) {
        const std::size_t n = co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || n == 0) break;
        data.append(chunk, n);
        if (auto blank = data.find("\r\n\r\n"); blank != std::string::npos) head_end = blank + 4;
        if (head_end == std::string::npos ? data.size() > INBOUND_HEAD_MAX : head_end > INBOUND_HEAD_MAX) {
            head_too_large = true;
            break;
        }
    }
    if (data.empty()) co_return;  // nothing arrived: no reply
    if (head_too_large) {
        limit.stop();
        // Named, not a temporary: g++ 12 destroys temporaries inside co_await twice.
        const InboundReply refused{std::string(REPLY_HEAD_TOO_LARGE), ""};
        co_await wl_write(socket, refused);
        co_return;
    }
    if (head_end != std::string::npos) {
        const std::string_view head = std::string_view(data).substr(0, head_end);
        if (inbound_has_transfer_encoding(head)) {
            // Only a body of announced length is read; a chunked one would otherwise pass as empty.
            limit.stop();
            const InboundReply refused{std::string(REPLY_LENGTH_REQUIRED), ""};
            co_await wl_write(socket, refused);
            co_return;
        }
        const auto length = inbound_content_length(head);
        if (!length || *length > INBOUND_BODY_MAX) {
            limit.stop();
            const InboundReply too_large{std::string(REPLY_TOO_LARGE), ""};
            co_await wl_write(socket, too_large);
            co_return;
        }
        const std::size_t want = head_end + *length;
        while (data.size() < want) {
            const std::size_t n = co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
            if (ec || n == 0) co_return;  // the sender gave up or ran out of time: the request is incomplete
            data.append(chunk, n);
        }
        data.resize(want);
    }
    limit.stop();
    std::optional<InboundReply> reply;
    if (auto hold = listener->life->hold()) reply = serve_inbound(app, data);
    if (reply) co_await wl_write(socket, *reply);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
}

void wl_publish(shell::App& app, bool running, std::uint16_t port) {
    app.emit("webhook-listener-status", nlohmann::json{{"port", port}, {"running", running}});
}

// Connections already accepted finish on their own after the loop has ended.
asio::awaitable<void> wl_accept_loop(std::shared_ptr<WlListener> listener, std::shared_ptr<WebhookState> state, shell::App& app,
                                     std::chrono::milliseconds read_limit) {
    while (true) {
        boost::system::error_code ec;
        tcp::socket socket = co_await listener->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted || !listener->acceptor.is_open()) {
            log::info(WL_LOG, "Webhook listener shutting down");
            auto held = state->lock();
            held->port.reset();
            held->running = false;
            if (auto hold = listener->life->hold()) wl_publish(app, false, 0);
            co_return;
        }
        if (ec) {
            log::warn(WL_LOG, "Webhook listener accept error: {}", ec.message());
            continue;
        }
        if (listener->open_connections.load() >= INBOUND_CONNECTIONS_MAX) continue;  // the socket closes here
        ++listener->open_connections;
        asio::co_spawn(listener->io, wl_serve(listener, std::move(socket), app, read_limit), asio::detached);
    }
}

}  // namespace

Result<void> start_listener(shell::App& app, std::uint16_t port) { return start_listener(app, port, WL_READ_LIMIT); }

Result<void> start_listener(shell::App& app, std::uint16_t port, std::chrono::milliseconds read_limit) {
    auto state = webhook_state(app);
    if (!state) return fail("Webhook state not registered");
    if (state->lock()->port) return fail("Listener already running");
    auto listener = std::make_shared<WlListener>();
    listener->life = app.life();
    boost::system::error_code ec;
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    listener->acceptor.open(at.protocol(), ec);
    if (!ec) listener->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener->acceptor.bind(at, ec);
    if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(fmt::format("Failed to bind port {}: {}", port, ec.message()));
    // Port 0 asks the system for a free port: the status names the one actually bound.
    const std::uint16_t bound = listener->acceptor.local_endpoint(ec).port();
    std::stop_source stop;
    {
        auto held = state->lock();
        if (held->stop) held->stop->request_stop();
        held->stop = stop;
        held->port = bound;
        held->running = true;
    }
    wl_publish(app, true, bound);
    log::info(WL_LOG, "Webhook listener started on port {}", bound);
    asio::co_spawn(listener->io, wl_accept_loop(listener, state, app, read_limit), asio::detached);
    std::thread([listener, stop] {
        std::stop_callback on_end(listener->life->ending(), [stop]() mutable { stop.request_stop(); });
        std::stop_callback on_stop(stop.get_token(), [listener] {
            asio::post(listener->io, [listener] {
                boost::system::error_code ignored;
                listener->acceptor.close(ignored);
            });
        });
        listener->io.run();
    }).detach();
    return {};
}

void stop_listener(shell::App& app) {
    auto state = webhook_state(app);
    if (!state) return;
    std::optional<std::stop_source> stop = std::exchange(state->lock()->stop, std::nullopt);
    if (stop) stop->request_stop();
}

std::string listener_status_json(shell::App& app) {
    auto state = webhook_state(app);
    std::uint16_t port = 0;
    if (state) port = state->lock()->port.value_or(0);
    return nlohmann::json{{"port", port}, {"running", port != 0}}.dump();
}

}  // namespace qir::webhooks

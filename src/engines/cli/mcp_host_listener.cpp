#include "engines/cli/mcp_host_listener.hpp"

#include "core/log.hpp"
#include "core/util.hpp"
#include "engines/cli/mcp_host.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/connection_table.hpp"

#include <boost/asio.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

// GCC 12 pairs the coroutine frame's sized operator delete of Asio's awaitable with the
// global operator new when it inlines the frame at -O1, and warns of a mismatch that is not
// there: the frame is allocated and freed by Asio's own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qir::mcp_host {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view GW_LOG = "qir_desktop_lib::mcp_host";
constexpr std::string_view HEAD_END = "\r\n\r\n";
// Accepting pauses this long when the process has no descriptor left, instead of spinning.
constexpr std::chrono::milliseconds GW_ACCEPT_BACKOFF{100};

struct GwListener {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    asio::steady_timer backoff{io};
    shell::ConnectionTable table{shell::ConnectionLimits{GATEWAY_MAX_CONNECTIONS}};
    // The listener outlives any one App (a test's): the App is reached only under a hold of its
    // life, and a request that comes after the App ended is refused.
    shell::App* app = nullptr;
    std::shared_ptr<shell::AppLife> life;
    std::string token;
    // Closes connections that overstay their phase: a reply its client never reads stays in
    // the writing phase, which has a limit the receive timer does not cover. It runs while a
    // connection is open; only the listener's own thread starts it.
    rt::Timer sweeper;
};

// One connection's socket, closed once from whichever side ends it first: the coroutine, the
// receive limit, or the table making room.
struct GwConnection {
    explicit GwConnection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    bool closed = false;
    bool timed_out = false;
    void close() {
        if (closed) return;
        closed = true;
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
};

rt::SteadyTime gw_now() { return rt::clock().steady_now(); }

// Serves the message on the task pool and resumes the connection with the reply on its own
// thread; the listener's thread never blocks on a tool call.
// The initiation captures references only (the caller keeps the listener): a shared_ptr
// captured here was released once more than it was taken (GCC 12 with this Asio), which freed
// the App's life under a hold.
asio::awaitable<GatewayReply> gw_serve_on_pool(GwListener& listener, std::string body) {
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(GatewayReply)>(
        [&listener, &executor](auto handler, std::string message) {
            auto resume = std::make_shared<decltype(handler)>(std::move(handler));
            rt::spawn([&app = *listener.app, life = listener.life, executor, resume, message = std::move(message)] {
                GatewayReply reply{"503 Service Unavailable", nlohmann::json{{"error", shell::APP_CLOSING}}.dump(), std::nullopt};
                try {
                    if (auto hold = life->hold()) reply = serve_gateway_message(app, message);
                } catch (const std::exception& error) {
                    log::error(GW_LOG, "[mcp-host] serving a request failed: {}", error.what());
                    reply = GatewayReply{"500 Internal Server Error", R"({"error":"internal error"})", std::nullopt};
                }
                asio::post(executor, [resume, reply = std::move(reply)]() mutable { std::move(*resume)(std::move(reply)); });
            });
        },
        asio::use_awaitable, std::move(body));
}

asio::awaitable<std::string> gw_handle(std::shared_ptr<GwListener> listener, std::shared_ptr<GwConnection> connection,
                                       std::shared_ptr<shell::ConnectionTable::Entry> entry, rt::Timer& receive_limit) {
    tcp::socket& socket = connection->socket;
    auto ended = [&](std::string why) { return connection->timed_out ? std::string("request timed out before it was fully received") : why; };
    std::string buffer;
    std::vector<char> chunk(GATEWAY_READ_CHUNK);
    error_code ec;

    // The head.
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
        std::size_t n = co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof || (!ec && n == 0)) co_return ended("connection closed before headers");
        if (ec) co_return ended(ec.message());
        if (buffer.empty()) entry->enter(shell::Phase::Headers, gw_now());
        std::size_t from = buffer.size() >= 3 ? buffer.size() - 3 : 0;
        buffer.append(chunk.data(), n);
        if (std::size_t found = buffer.find(HEAD_END, from); found != std::string::npos) head_end = found + HEAD_END.size();
        else if (buffer.size() > GATEWAY_HEAD_MAX) co_return ended("header too large");
    }
    GatewayRequest request = parse_gateway_head(std::string_view(buffer).substr(0, head_end));

    // The checks, before any byte of the body is taken in.
    std::optional<GatewayReply> reply = check_gateway_request(request, listener->token);
    if (reply) receive_limit.stop();
    if (!reply) {
        if (request.content_length > GATEWAY_BODY_MAX) co_return ended("body too large");
        entry->enter(shell::Phase::Body, gw_now());
        std::string body = buffer.substr(head_end);
        while (body.size() < request.content_length) {
            std::size_t n = co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::eof || (!ec && n == 0)) break;  // what came is the body
            if (ec) co_return ended(ec.message());
            body.append(chunk.data(), n);
        }
        // Received: the serving has no limit, the writing the table's.
        receive_limit.stop();
        if (connection->timed_out) co_return ended("");
        if (body.size() > request.content_length) body.resize(request.content_length);
        entry->enter(shell::Phase::Waiting, gw_now());
        reply = co_await gw_serve_on_pool(*listener, std::move(body));
    }
    if (connection->closed) co_return std::string(connection->timed_out ? "request timed out before it was fully received" : "connection closed");
    entry->enter(shell::Phase::Writing, gw_now());
    const std::string text = http_reply_text(*reply);
    co_await asio::async_write(socket, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec.message();
    co_return std::string();
}

asio::awaitable<void> gw_serve(std::shared_ptr<GwListener> listener, tcp::socket socket) {
    auto connection = std::make_shared<GwConnection>(std::move(socket));
    std::weak_ptr<GwConnection> weak = connection;
    auto close_later = [listener, weak] {
        asio::post(listener->io, [weak] {
            if (auto open = weak.lock()) open->close();
        });
    };
    std::shared_ptr<shell::ConnectionTable::Entry> entry = listener->table.admit(close_later, gw_now());
    if (!entry) {
        // Every open connection is busy with a request: this one is turned away.
        connection->close();
        co_return;
    }
    if (rt::Timer started = shell::sweep_while_open(std::shared_ptr<shell::ConnectionTable>(listener, &listener->table), GATEWAY_SWEEP_PERIOD);
        !started.stopped())
        listener->sweeper = std::move(started);
    // The limit covers receiving; the writing has the table's limit, and the reply's work none.
    rt::Timer receive_limit = rt::run_after(GATEWAY_RECEIVE_LIMIT, [listener, weak](std::stop_token) {
        asio::post(listener->io, [weak] {
            auto open = weak.lock();
            if (!open || open->closed) return;
            open->timed_out = true;
            open->close();
        });
    });
    // Stopped once the request is in, and here whatever way the connection ended.
    struct StopLimit {
        rt::Timer& timer;
        ~StopLimit() { timer.stop(); }
    } stop_limit{receive_limit};
    std::string ended = co_await gw_handle(listener, connection, entry, receive_limit);
    connection->close();
    listener->table.remove(entry);
    if (!ended.empty()) log::debug(GW_LOG, "[mcp-host] connection ended: {}", ended);
}

asio::awaitable<void> gw_accept_loop(std::shared_ptr<GwListener> listener) {
    while (true) {
        error_code ec;
        tcp::socket socket = co_await listener->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted || !listener->acceptor.is_open()) co_return;
        if (ec) {
            log::warn(GW_LOG, "[mcp-host] accept error: {}", ec.message());
            if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
                listener->backoff.expires_after(GW_ACCEPT_BACKOFF);
                co_await listener->backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            continue;
        }
        error_code peer_ec;
        tcp::endpoint peer = socket.remote_endpoint(peer_ec);
        if (peer_ec || !loopback_peer(peer.address().to_string())) {
            error_code ignored;
            socket.close(ignored);
            continue;
        }
        asio::co_spawn(listener->io, gw_serve(listener, std::move(socket)), asio::detached);
    }
}

// Binds 127.0.0.1 on a port the system picks, holding any port in 8000 to 8999 open while it
// asks again, so that the next bind is given another.
Result<void> gw_bind(GwListener& listener) {
    std::vector<std::unique_ptr<tcp::acceptor>> refused;
    const tcp::endpoint any_port(asio::ip::make_address_v4("127.0.0.1"), 0);
    for (int attempt = 0; attempt < GATEWAY_BIND_ATTEMPTS; ++attempt) {
        auto acceptor = std::make_unique<tcp::acceptor>(listener.io);
        error_code ec;
        acceptor->open(any_port.protocol(), ec);
        if (!ec) acceptor->bind(any_port, ec);
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return fail(fmt::format("mcp-host bind failed: {}", ec.message()));
        tcp::endpoint bound = acceptor->local_endpoint(ec);
        if (ec) return fail(fmt::format("mcp-host local_addr failed: {}", ec.message()));
        if (is_refused_port(bound.port())) {
            refused.push_back(std::move(acceptor));
            continue;
        }
        listener.acceptor = std::move(*acceptor);
        return {};
    }
    return fail("mcp-host: could not obtain a port outside 8000-8999");
}

}  // namespace

Result<void> start_gateway(shell::App& app) {
    auto listener = std::make_shared<GwListener>();
    if (auto bound = gw_bind(*listener); !bound) {
        log::warn(GW_LOG, "[mcp-host] disabled: {}", bound.error());
        return bound;
    }
    error_code ec;
    const std::uint16_t port = listener->acceptor.local_endpoint(ec).port();
    listener->app = &app;
    listener->life = app.life();
    listener->token = util::random_hex(32);
    app.state().try_manage(std::make_shared<GatewayInfo>(GatewayInfo{listener->token, port}));
    log::info(GW_LOG, "[mcp-host] listening on 127.0.0.1:{} (gateway tier for CLI engines)", port);
    asio::co_spawn(listener->io, gw_accept_loop(listener), asio::detached);
    // Lives as long as the process: the gateway is never stopped.
    std::thread([listener] { listener->io.run(); }).detach();
    return {};
}

}  // namespace qir::mcp_host

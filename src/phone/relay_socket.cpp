// The only unit that sees Boost.Beast and its TLS stream: a WebSocket client whose operations
// all run on one I/O thread of the connection, so writers on any thread and a reader can
// share it. Beast allows one read and one write in flight at a time: the single reader keeps
// the first, and the writes wait their turn in a queue on the I/O thread, so no caller holds a
// lock while its message is on the way.
#include "phone/relay_socket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace qir::relay {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view CLOSED = "The relay connection is closed.";
// How long a close frame may wait for the server's answer before the socket is simply shut.
constexpr std::chrono::seconds CLOSE_GRACE{5};

using PlainStream = beast::tcp_stream;
using TlsStream = ssl::stream<beast::tcp_stream>;

}  // namespace

struct WsConnection::Impl {
    virtual ~Impl() = default;
    virtual Result<void> write(std::string_view text, rt::Duration limit) = 0;
    virtual WsFrame read() = 0;
    virtual void close() = 0;
};

namespace {

template <class Next>
struct StreamImpl final : WsConnection::Impl, std::enable_shared_from_this<StreamImpl<Next>> {
    net::io_context ioc{1};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::optional<ssl::context> tls;  // before `ws`, which keeps a reference to it
    tcp::resolver resolver{ioc};
    std::optional<websocket::stream<Next>> ws;
    net::steady_timer close_timer{ioc};
    beast::flat_buffer buffer;  // used by the one reader only
    std::thread thread;
    std::mutex state_lock;  // guards closed; taken before an operation is handed to the I/O thread
    bool closed = false;

    StreamImpl() {
        if constexpr (std::is_same_v<Next, TlsStream>) {
            tls.emplace(ssl::context::tls_client);
            // The system's authorities (SSL_CERT_FILE and SSL_CERT_DIR are honoured).
            tls->set_default_verify_paths();
            tls->set_verify_mode(ssl::verify_peer);
            ws.emplace(ioc, *tls);
        } else {
            ws.emplace(ioc);
        }
        work.emplace(net::make_work_guard(ioc));
        thread = std::thread([this] { ioc.run(); });
    }

    ~StreamImpl() override {
        work.reset();
        ioc.stop();
        if (thread.joinable()) thread.join();
    }

    // Stops whatever the connection is doing now (a resolve, a connect, a handshake).
    void abort() {
        net::post(ioc, [this] {
            resolver.cancel();
            beast::error_code ignored;
            beast::get_lowest_layer(*ws).socket().close(ignored);
        });
    }

    net::awaitable<std::optional<ConnectFailure>> handshake(WsEndpoint endpoint) {
        try {
            auto addresses = co_await resolver.async_resolve(endpoint.host, endpoint.port, net::use_awaitable);
            co_await beast::get_lowest_layer(*ws).async_connect(addresses, net::use_awaitable);
            if constexpr (std::is_same_v<Next, TlsStream>) {
                if (!SSL_set_tlsext_host_name(ws->next_layer().native_handle(), endpoint.host.c_str()))
                    co_return ConnectFailure{"The relay's host name cannot be sent for TLS.", 0};
                ws->next_layer().set_verify_callback(ssl::host_name_verification(endpoint.host));
                co_await ws->next_layer().async_handshake(ssl::stream_base::client, net::use_awaitable);
            }
            // A peer that stays silent past the idle limit is gone, however open its socket looks:
            // a ping goes out at half the limit, and the stream fails when nothing came back.
            websocket::stream_base::timeout liveness = websocket::stream_base::timeout::suggested(beast::role_type::client);
            liveness.idle_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(endpoint.idle_limit);
            liveness.keep_alive_pings = true;
            ws->set_option(liveness);
            ws->set_option(websocket::stream_base::decorator([headers = endpoint.headers](websocket::request_type& request) {
                for (const auto& [name, value] : headers) request.set(name, value);
            }));
            websocket::response_type response;
            beast::error_code ec;
            co_await ws->async_handshake(response, endpoint.host + ":" + endpoint.port, endpoint.target,
                                         net::redirect_error(net::use_awaitable, ec));
            if (ec == websocket::error::upgrade_declined) {
                const int status = static_cast<int>(response.result_int());
                co_return ConnectFailure{fmt::format("The relay answered the upgrade with HTTP {}.", status), status};
            }
            if (ec) co_return ConnectFailure{ec.message(), 0};
            co_return std::nullopt;
        } catch (const boost::system::system_error& e) {
            co_return ConnectFailure{e.code().message(), 0};
        }
    }

    // One message waiting to be written, and the caller waiting for its outcome.
    struct Pending {
        std::string text;
        std::promise<Result<void>> done;
    };
    std::deque<std::shared_ptr<Pending>> queue;  // on the I/O thread only; the front is being written
    bool stalled = false;                        // on the I/O thread only

    // Writes the front of the queue; each completion starts the next.
    void write_next() {
        if (queue.empty()) return;
        auto pending = queue.front();
        ws->text(true);
        ws->async_write(net::buffer(pending->text), [this, pending](beast::error_code ec, std::size_t) {
            queue.pop_front();
            if (!ec) {
                pending->done.set_value(Result<void>{});
                write_next();
                return;
            }
            // A failed write leaves the stream unusable: every message behind it fails too.
            const std::string why = stalled ? std::string(WRITE_STALLED) : ec.message();
            pending->done.set_value(fail(why));
            for (auto& waiting : queue) waiting->done.set_value(fail(why));
            queue.clear();
        });
    }

    // The write is still queued or on the way past its limit: the peer has stopped reading.
    void shut_if_waiting(const std::shared_ptr<Pending>& late) {
        if (!late || std::find(queue.begin(), queue.end(), late) == queue.end()) return;
        stalled = true;
        beast::error_code ignored;
        beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(*ws).socket().close(ignored);
    }

    // A peer that stops reading lets the socket's buffers fill, and a write then never ends:
    // past the limit the socket is shut, which fails the write and every one queued behind it
    // and ends the reader, so the connection loop drops the link and makes it again.
    Result<void> write(std::string_view text, rt::Duration limit) override {
        auto pending = std::make_shared<Pending>();
        pending->text = std::string(text);
        auto answer = pending->done.get_future();
        {
            std::lock_guard guard(state_lock);
            if (closed) return fail(std::string(CLOSED));
            net::post(ioc, [this, pending] {
                if (stalled) {
                    pending->done.set_value(fail(std::string(WRITE_STALLED)));
                    return;
                }
                queue.push_back(pending);
                if (queue.size() == 1) write_next();
            });
        }
        std::weak_ptr<Pending> weak = pending;
        rt::Timer deadline = rt::run_after(limit, [self = this->weak_from_this(), weak](std::stop_token) {
            auto alive = self.lock();
            if (!alive || weak.expired()) return;
            std::lock_guard guard(alive->state_lock);
            if (alive->closed) return;
            // Posted handlers run on the I/O thread, which the destructor joins first.
            net::post(alive->ioc, [raw = alive.get(), weak] { raw->shut_if_waiting(weak.lock()); });
        });
        pending.reset();
        Result<void> outcome = fail(std::string(CLOSED));
        try {
            outcome = answer.get();
        } catch (const std::future_error&) {
            // the connection went away before the write ran
        }
        deadline.stop();
        return outcome;
    }

    WsFrame read() override {
        for (;;) {
            auto done = std::make_shared<std::promise<std::pair<beast::error_code, bool>>>();
            auto answer = done->get_future();
            {
                std::lock_guard guard(state_lock);
                if (closed) return {WsFrame::Kind::Ended, {}};
                net::post(ioc, [this, done] {
                    ws->async_read(buffer, [this, done](beast::error_code ec, std::size_t) { done->set_value({ec, ws->got_text()}); });
                });
            }
            std::pair<beast::error_code, bool> got;
            try {
                got = answer.get();
            } catch (const std::future_error&) {
                return {WsFrame::Kind::Ended, {}};
            }
            const auto& [ec, is_text] = got;
            if (ec == websocket::error::closed) return {WsFrame::Kind::Closed, {}};
            if (ec == net::error::eof || ec == net::error::operation_aborted || ec == ssl::error::stream_truncated)
                return {WsFrame::Kind::Ended, {}};
            if (ec) return {WsFrame::Kind::Failed, ec.message()};
            std::string text = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            if (is_text) return {WsFrame::Kind::Text, std::move(text)};
        }
    }

    void close() override {
        {
            std::lock_guard guard(state_lock);
            if (closed) return;
            closed = true;
            net::post(ioc, [this] {
                // The liveness timer would otherwise keep the I/O thread until its next turn.
                websocket::stream_base::timeout off;
                off.handshake_timeout = websocket::stream_base::none();
                off.idle_timeout = websocket::stream_base::none();
                off.keep_alive_pings = false;
                ws->set_option(off);
                auto shut = [this] {
                    beast::error_code ignored;
                    beast::get_lowest_layer(*ws).socket().close(ignored);
                };
                if (ws->is_open()) {
                    close_timer.expires_after(CLOSE_GRACE);
                    close_timer.async_wait([shut](beast::error_code ec) {
                        if (!ec) shut();
                    });
                    ws->async_close(websocket::close_code::normal, [this, shut](beast::error_code) {
                        close_timer.cancel();
                        shut();
                    });
                } else {
                    shut();
                }
                work.reset();
            });
        }
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
};

template <class Next>
std::expected<std::shared_ptr<WsConnection::Impl>, ConnectFailure> open_stream(const WsEndpoint& endpoint, rt::Duration limit) {
    auto impl = std::make_shared<StreamImpl<Next>>();
    // 0 connecting, 1 done, 2 timed out: whichever comes first decides.
    auto outcome = std::make_shared<std::atomic<int>>(0);
    std::weak_ptr<StreamImpl<Next>> weak = impl;
    rt::Timer watchdog = rt::run_after(limit, [weak, outcome](std::stop_token) {
        int connecting = 0;
        if (!outcome->compare_exchange_strong(connecting, 2)) return;
        if (auto alive = weak.lock()) alive->abort();
    });
    auto finished = net::co_spawn(impl->ioc, impl->handshake(endpoint), net::use_future);
    std::optional<ConnectFailure> failure;
    try {
        failure = finished.get();
    } catch (const std::exception& e) {
        failure = ConnectFailure{e.what(), 0};
    }
    watchdog.stop();
    int connecting = 0;
    if (!outcome->compare_exchange_strong(connecting, 1)) failure = ConnectFailure{std::string(CONNECT_TIMED_OUT), 0};
    if (failure) return std::unexpected(std::move(*failure));
    return impl;
}

class Writer final : public WsWriter {
public:
    explicit Writer(std::shared_ptr<WsConnection::Impl> impl) : m_impl(std::move(impl)) {}
    Result<void> write_text(std::string_view text) override { return m_impl->write(text, WRITE_TIME_LIMIT); }

private:
    std::shared_ptr<WsConnection::Impl> m_impl;
};

}  // namespace

WsConnection::WsConnection(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}

WsConnection::~WsConnection() { close(); }

std::expected<std::shared_ptr<WsConnection>, ConnectFailure> WsConnection::connect(const WsEndpoint& endpoint, rt::Duration limit) {
    auto impl = endpoint.tls ? open_stream<TlsStream>(endpoint, limit) : open_stream<PlainStream>(endpoint, limit);
    if (!impl) return std::unexpected(std::move(impl.error()));
    return std::shared_ptr<WsConnection>(new WsConnection(std::move(*impl)));
}

std::shared_ptr<WsWriter> WsConnection::writer() { return std::make_shared<Writer>(m_impl); }

WsFrame WsConnection::read() { return m_impl->read(); }

void WsConnection::close() {
    if (m_impl) m_impl->close();
}

}  // namespace qir::relay

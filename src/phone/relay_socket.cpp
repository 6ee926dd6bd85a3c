// The only unit that sees Boost.Beast: a WebSocket client whose operations all run on one
// I/O thread of the connection, so a writer on any thread and a reader can share it
// (Beast allows one read and one write in flight at a time, which the relay's sender lock
// and its single reader keep).
#include "phone/relay_socket.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <future>
#include <mutex>
#include <thread>

namespace qir::relay {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {
constexpr std::string_view CLOSED = "The relay connection is closed.";
}  // namespace

struct WsConnection::Impl {
    net::io_context ioc{1};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    websocket::stream<beast::tcp_stream> ws{ioc};
    std::thread thread;
    std::mutex state_lock;  // guards closed; taken before an operation is handed to the I/O thread
    bool closed = false;

    ~Impl() {
        if (thread.joinable()) {
            work.reset();
            ioc.stop();
            thread.join();
        }
    }

    Result<void> write(std::string_view text) {
        auto done = std::make_shared<std::promise<Result<void>>>();
        auto answer = done->get_future();
        {
            std::lock_guard guard(state_lock);
            if (closed) return fail(std::string(CLOSED));
            auto message = std::make_shared<std::string>(text);
            net::post(ioc, [this, message, done] {
                ws.text(true);
                ws.async_write(net::buffer(*message), [message, done](beast::error_code ec, std::size_t) {
                    if (ec)
                        done->set_value(fail(ec.message()));
                    else
                        done->set_value(Result<void>{});
                });
            });
        }
        try {
            return answer.get();
        } catch (const std::future_error&) {
            return fail(std::string(CLOSED));  // the connection went away before the write ran
        }
    }

    void close() {
        {
            std::lock_guard guard(state_lock);
            if (closed) return;
            closed = true;
            net::post(ioc, [this] {
                if (ws.is_open()) ws.async_close(websocket::close_code::normal, [](beast::error_code) {});
                work.reset();
            });
        }
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
};

namespace {

class Writer final : public WsWriter {
public:
    explicit Writer(std::shared_ptr<WsConnection::Impl> impl) : m_impl(std::move(impl)) {}
    Result<void> write_text(std::string_view text) override { return m_impl->write(text); }

private:
    std::shared_ptr<WsConnection::Impl> m_impl;
};

}  // namespace

WsConnection::WsConnection(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}

WsConnection::~WsConnection() { close(); }

Result<std::shared_ptr<WsConnection>> WsConnection::connect(const WsEndpoint& endpoint) {
    auto impl = std::make_shared<Impl>();
    beast::error_code ec;
    tcp::resolver resolver(impl->ioc);
    auto addresses = resolver.resolve(endpoint.host, endpoint.port, ec);
    if (ec) return fail(ec.message());
    beast::get_lowest_layer(impl->ws).expires_after(std::chrono::seconds(30));
    beast::get_lowest_layer(impl->ws).connect(addresses, ec);
    if (ec) return fail(ec.message());
    beast::get_lowest_layer(impl->ws).expires_never();
    impl->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    impl->ws.set_option(websocket::stream_base::decorator([headers = endpoint.headers](websocket::request_type& request) {
        for (const auto& [name, value] : headers) request.set(name, value);
    }));
    impl->ws.handshake(endpoint.host + ":" + endpoint.port, endpoint.target, ec);
    if (ec) return fail(ec.message());
    impl->work.emplace(net::make_work_guard(impl->ioc));
    impl->thread = std::thread([raw = impl.get()] { raw->ioc.run(); });
    return std::shared_ptr<WsConnection>(new WsConnection(std::move(impl)));
}

std::shared_ptr<WsWriter> WsConnection::writer() { return std::make_shared<Writer>(m_impl); }

void WsConnection::close() {
    if (m_impl) m_impl->close();
}

}  // namespace qir::relay

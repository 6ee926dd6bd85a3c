#include "shell/bridge.hpp"

#include "shell/assets.hpp"
#include "shell/events.hpp"
#include "core/log.hpp"

#include <httplib.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace qir::shell {
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::bridge";
constexpr std::size_t EVENT_BACKLOG = 1000;
constexpr auto KEEPALIVE = std::chrono::seconds(15);
// Task commands answer whenever they finish (a chat turn can take minutes), and every
// open event stream holds a thread, so the server gets a generous pool.
constexpr std::size_t SERVER_THREADS = 64;

bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// One open /events stream: a bounded queue fed by the hub, drained by the server thread.
struct EventStream {
    std::mutex lock;  // guards queue and closed
    std::condition_variable ready;
    std::deque<Event> queue;
    bool closed = false;

    void push(const Event& event) {
        {
            std::lock_guard guard(lock);
            if (queue.size() >= EVENT_BACKLOG) queue.pop_front();
            queue.push_back(event);
        }
        ready.notify_one();
    }
};

}  // namespace

struct Bridge::Impl {
    App* app;
    EventHub* events;
    Dispatcher dispatch;
    std::string key;
    httplib::Server server;
    std::thread thread;
    int port = 0;
    int listen_fd = -1;
    std::mutex streams_lock;  // guards streams
    std::vector<std::shared_ptr<EventStream>> streams;
    std::mutex open_lock;  // guards commands_open
    std::condition_variable opened;
    bool commands_open = false;

    void open_commands() {
        {
            std::lock_guard guard(open_lock);
            commands_open = true;
        }
        opened.notify_all();
    }

    // Wakes every open event stream so that stopping never waits for a keep-alive tick.
    void close_streams() {
        std::lock_guard guard(streams_lock);
        for (auto& stream : streams) {
            {
                std::lock_guard stream_guard(stream->lock);
                stream->closed = true;
            }
            stream->ready.notify_all();
        }
        streams.clear();
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

    bool has_key(const httplib::Request& req) const { return same_secret(req.get_header_value("X-QIR-Key"), key); }

    // DNS-rebinding and cross-site pages show up as a foreign Host or Origin.
    bool own_origin(const httplib::Request& req) const {
        if (req.get_header_value("Host") != "127.0.0.1:" + std::to_string(port)) return false;
        return !req.has_header("Origin") || req.get_header_value("Origin") == origin();
    }

    static void json_string(httplib::Response& res, int status, std::string_view text) {
        res.status = status;
        res.set_content(nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
    }

    void handle_ipc(const httplib::Request& req, httplib::Response& res) {
        const std::string command = req.matches[1];
        if (!has_key(req)) {
            res.status = 403;  // dropped: no detail for a caller without the key
            return;
        }
        if (!own_origin(req)) return json_string(res, 403, fmt::format("Command {} not allowed by ACL", command));

        Payload payload;
        if (req.get_header_value("Content-Type").starts_with("application/octet-stream")) {
            payload = BytesPayload{req.body};
        } else if (req.body.empty()) {
            payload = nlohmann::json();
        } else {
            auto parsed = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
            if (parsed.is_discarded()) return json_string(res, 400, "The command's arguments are not valid JSON.");
            payload = std::move(parsed);
        }

        // The page may load while set-up is still running; its calls wait for what set-up prepares.
        {
            std::unique_lock guard(open_lock);
            opened.wait(guard, [this] { return commands_open; });
        }

        std::promise<std::pair<bool, std::string>> answered;
        auto answer = answered.get_future();
        auto reply = std::make_shared<Reply>([&answered](bool resolved, std::string text) { answered.set_value({resolved, std::move(text)}); });
        bool matched = dispatch(CommandCall{command, std::move(payload), app, reply});
        if (!matched) reply->reject(fmt::format("Command {} not found", command));
        auto [resolved, text] = answer.get();
        res.status = resolved ? 200 : (matched ? 400 : 404);
        res.set_content(std::move(text), "application/json");
    }

    void handle_events(const httplib::Request& req, httplib::Response& res) {
        if (!has_key(req)) {
            res.status = 403;
            return;
        }
        if (!own_origin(req)) return json_string(res, 403, "Event stream not allowed by ACL");
        auto stream = std::make_shared<EventStream>();
        {
            std::lock_guard guard(streams_lock);
            streams.push_back(stream);
        }
        auto id = events->listen([stream](const Event& event) { stream->push(event); });
        res.set_header("Cache-Control", "no-cache");
        res.set_chunked_content_provider(
            "text/event-stream",
            [stream](size_t offset, httplib::DataSink& sink) {
                // The first bytes tell the client that its listener is in place.
                if (offset == 0) return sink.write(": connected\n\n", 13);
                std::unique_lock guard(stream->lock);
                if (!stream->ready.wait_for(guard, KEEPALIVE, [&] { return !stream->queue.empty() || stream->closed; })) {
                    guard.unlock();
                    return sink.write(": keep-alive\n\n", 14);
                }
                if (stream->closed) return false;
                std::string chunk;
                while (!stream->queue.empty()) {
                    auto& event = stream->queue.front();
                    chunk += "event: " + event.name + "\ndata: " + event.payload_json + "\n\n";
                    stream->queue.pop_front();
                }
                guard.unlock();
                return sink.write(chunk.data(), chunk.size());
            },
            [this, id, stream](bool) {
                events->unlisten(id);
                {
                    std::lock_guard guard(stream->lock);
                    stream->closed = true;
                }
                std::lock_guard guard(streams_lock);
                std::erase(streams, stream);
            });
    }

    void handle_asset(const httplib::Request& req, httplib::Response& res) {
        if (!own_origin(req)) {
            res.status = 403;
            return;
        }
        // The raw target: the asset lookup does its own percent-decoding, exactly once.
        std::string_view target = req.target;
        auto asset = assets::serve(target.substr(0, target.find_first_of("?#")));
        res.status = asset.status;
        if (!asset.content_security_policy.empty()) res.set_header("Content-Security-Policy", asset.content_security_policy);
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cache-Control", "no-cache");
        res.set_content(std::move(asset.body), asset.mime);
    }
};

Bridge::Bridge(App* app, EventHub* events, Dispatcher dispatch, std::string key) : m_impl(std::make_unique<Impl>()) {
    m_impl->app = app;
    m_impl->events = events;
    m_impl->dispatch = std::move(dispatch);
    m_impl->key = std::move(key);
}

Bridge::~Bridge() { stop(); }

Result<void> Bridge::start(int port) {
    auto& impl = *m_impl;
    impl.server.new_task_queue = [] { return new httplib::ThreadPool(SERVER_THREADS); };
    impl.server.set_keep_alive_max_count(1000);
    impl.server.set_tcp_nodelay(true);
    // Plain SO_REUSEADDR instead of the library's SO_REUSEPORT, which would let another
    // process of this user bind the same port and receive a share of the page's calls.
    impl.server.set_socket_options([&impl](int fd) {
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        impl.listen_fd = fd;
    });
    impl.server.Post(R"(/ipc/([^/]*))", [&impl](const httplib::Request& req, httplib::Response& res) { impl.handle_ipc(req, res); });
    impl.server.Get("/events", [&impl](const httplib::Request& req, httplib::Response& res) { impl.handle_events(req, res); });
    impl.server.Get(R"(/.*)", [&impl](const httplib::Request& req, httplib::Response& res) { impl.handle_asset(req, res); });
    if (port == 0) {
        impl.port = impl.server.bind_to_any_port("127.0.0.1");
        if (impl.port <= 0) return fail("The interface bridge could not listen on 127.0.0.1.");
    } else {
        if (!impl.server.bind_to_port("127.0.0.1", port)) return fail(fmt::format("The interface bridge could not listen on 127.0.0.1:{}.", port));
        impl.port = port;
    }
    // The library listens with a backlog of 5, which drops connections when the page and
    // its workers open many at once; listening again on Linux only raises the backlog.
    if (impl.listen_fd >= 0) ::listen(impl.listen_fd, SOMAXCONN);
    impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
    log::info(LOG, "[bridge] listening on 127.0.0.1:{}", impl.port);
    return {};
}

void Bridge::open_commands() { m_impl->open_commands(); }

void Bridge::stop() {
    if (!m_impl) return;
    m_impl->open_commands();  // calls still waiting are answered rather than cut off
    m_impl->close_streams();
    m_impl->server.stop();
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

int Bridge::port() const { return m_impl->port; }
std::string Bridge::origin() const { return m_impl->origin(); }
const std::string& Bridge::key() const { return m_impl->key; }

}  // namespace qir::shell

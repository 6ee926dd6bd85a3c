#include "shell/bridge.hpp"

#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "core/util.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/events.hpp"
#include "shell/http_exchange.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qir::shell {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr std::string_view LOG = "qir_desktop_lib::bridge";

constexpr std::string_view NOT_FOUND = "Command {} not found";
constexpr std::string_view NOT_ALLOWED = "Command {} not allowed by ACL";
constexpr std::string_view SHELL_NOT_ALLOWED = "Shell operation {} not allowed by ACL";
constexpr std::string_view SHELL_NOT_FOUND = "Shell operation {} not found";
constexpr std::string_view SHELL_NOT_OBJECT = "The arguments of shell operation {} must be a JSON object.";
constexpr std::string_view SHELL_FAILED = "Shell operation {} failed before it could answer.";
constexpr std::string_view STREAM_NOT_ALLOWED = "Event stream not allowed by ACL";
constexpr std::string_view NOT_JSON = "The command's arguments are not valid JSON.";
// nlohmann keeps the last of two equal member names, so a command would act on a value the
// caller's own check of the first may never have seen: a repeat is refused, never chosen.
constexpr std::string_view REPEATED = "invalid args `{}` for command `{}`: the member is given twice.";
constexpr std::string_view TOO_DEEP = "The command's arguments are nested more than 512 levels deep.";
constexpr std::string_view TOO_LARGE = "The command's arguments are larger than the {} the bridge accepts.";
constexpr std::string_view FAILED = "Command {} failed before it could answer.";

constexpr auto KEEPALIVE = std::chrono::seconds(15);
// Deadlines are enforced by one sweep of the connection table, so an idle connection needs
// no timer of its own; a deadline is kept to within this period. The sweep runs only while
// the table holds a connection, so an idle program with no page open is not woken for it.
constexpr auto SWEEP_PERIOD = std::chrono::seconds(1);
// A connection's read buffer: header chunks and body chunks pass through it.
constexpr std::size_t READ_BUFFER_MAX = 64 * 1024;
// What a refused peer may still send, read and thrown away so that it sees the refusal
// rather than a reset, before the connection is cut.
constexpr std::size_t LINGER_BYTES = 1024 * 1024;
constexpr std::size_t SCRATCH_BYTES = 16 * 1024;
// The first read of a request; the buffer grows when a request is larger.
constexpr std::size_t FIRST_READ_BYTES = 1024;
// Buffers up to this size stay with an idle connection for its next request.
constexpr std::size_t KEPT_BUFFER_BYTES = 4 * 1024;
// Accepting stops for this long when the process is out of file descriptors.
constexpr auto ACCEPT_BACKOFF = std::chrono::milliseconds(100);

std::string json_text(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct Answer {
    explicit Answer(int status, std::string content_type = {}, std::string body = {})
        : status(status), content_type(std::move(content_type)), body(std::move(body)) {}

    int status;
    std::string content_type;
    std::string body;
    std::string extra_headers;  // whole "Name: value\r\n" lines
    bool head_only = false;     // a HEAD request: the length of the body, not the body
};

// The status line and headers; the body is written after them as it stands.
std::string head_of(const Answer& answer, bool keep_alive) {
    std::string out;
    out.reserve(160 + answer.extra_headers.size());
    out += fmt::format("HTTP/1.1 {} {}\r\n", answer.status, http_exchange::reason_phrase(answer.status));
    if (!answer.content_type.empty()) out += fmt::format("Content-Type: {}\r\n", answer.content_type);
    out += fmt::format("Content-Length: {}\r\n", answer.body.size());
    out += answer.extra_headers;
    if (!keep_alive) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
}

std::size_t default_io_threads() {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(cores / 2, 2, 4);
}

// Connections beyond what the process may open would fail at accept; the table gives way
// before that, with room left for the rest of the application's files and pipes.
std::size_t connection_cap(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
    return std::min<std::size_t>(wanted, std::max<std::size_t>(16, limit.rlim_cur / 2));
}

class Connection;

// Which table a POST names: the application's commands or the shell's own operations.
enum class Route { Command, Shell };

}  // namespace

struct Bridge::Core : std::enable_shared_from_this<Bridge::Core> {
    App* app = nullptr;
    // Calls are entered on the pool, some after the bridge has stopped (those it answers
    // rather than cuts off): each holds the App while it is entered.
    std::shared_ptr<AppLife> life;
    EventHub* events = nullptr;
    Dispatcher dispatch;
    AnswersAtOnce answers_at_once;
    ShellDispatcher shell;
    std::string key;
    BridgeLimits limits;
    int port = 0;
    std::string host;    // "127.0.0.1:<port>"
    std::string origin;  // "http://127.0.0.1:<port>"

    asio::io_context ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    Strand accept_strand{asio::make_strand(ioc)};  // the acceptor's operations and its closing
    tcp::acceptor acceptor{accept_strand};
    asio::steady_timer accept_backoff{accept_strand};
    std::optional<ConnectionTable> table;
    std::optional<EventFanout> fanout;
    std::vector<std::thread> threads;
    std::mutex sweep_lock;  // guards sweeper and sweeps_stopped
    rt::Timer sweeper;
    bool sweeps_stopped = false;  // the bridge is stopping: no sweep starts again
    rt::Timer keep_alive;

    std::mutex gate_lock;  // guards commands_open, parked and waiting_for
    bool commands_open = false;
    std::vector<std::function<void()>> parked;
    std::optional<std::string> waiting_for;  // what set-up waits for, told at GET /startup

    // Work posted from other threads (answers, event wake-ups) stops once the I/O threads
    // are told to finish, so nothing is left queued on a context that no longer runs.
    std::mutex post_lock;  // guards running
    bool running = false;

    template <class Fn>
    void post(const Strand& strand, Fn&& fn) {
        std::lock_guard guard(post_lock);
        if (running) asio::post(strand, std::forward<Fn>(fn));
    }

    // As post, but runs `fn` at once when called on `strand` itself.
    template <class Fn>
    void run_on(const Strand& strand, Fn&& fn) {
        if (strand.running_in_this_thread()) return std::forward<Fn>(fn)();
        post(strand, std::forward<Fn>(fn));
    }

    rt::SteadyTime now() const { return rt::clock().steady_now(); }

    // Called once a connection is in the table.
    void arm_sweep() {
        std::lock_guard guard(sweep_lock);
        if (sweeps_stopped) return;
        if (rt::Timer started = sweep_while_open(std::shared_ptr<ConnectionTable>(shared_from_this(), &*table), SWEEP_PERIOD); !started.stopped())
            sweeper = std::move(started);
    }

    void stop_sweeps() {
        std::lock_guard guard(sweep_lock);
        sweeps_stopped = true;
        sweeper.stop();
    }

    bool has_key(const http::request<http::string_body>& req) const {
        auto found = req.find("X-QIR-Key");
        return found != req.end() && util::same_secret(found->value(), key);
    }

    // DNS-rebinding and cross-site pages show up as a foreign Host or Origin.
    bool own_origin(const http::request<http::string_body>& req) const {
        auto hosts = req.equal_range(http::field::host);
        if (std::distance(hosts.first, hosts.second) != 1 || hosts.first->value() != host) return false;
        auto origins = req.equal_range(http::field::origin);
        for (auto it = origins.first; it != origins.second; ++it)
            if (it->value() != origin) return false;
        return true;
    }

    // While set-up runs, keeps what `later()` makes to run once it has opened commands, and
    // answers true; answers false (and makes nothing) once commands are open.
    template <class Make>
    bool park_until_open(Make&& later) {
        std::lock_guard guard(gate_lock);
        if (commands_open) return false;
        parked.emplace_back(later());
        return true;
    }

    std::string startup_json() {
        std::lock_guard guard(gate_lock);
        return nlohmann::json{{"open", commands_open}, {"waiting", waiting_for ? nlohmann::json(*waiting_for) : nlohmann::json()}}.dump();
    }

    void open_commands() {
        std::vector<std::function<void()>> waiting;
        {
            std::lock_guard guard(gate_lock);
            commands_open = true;
            waiting_for.reset();
            waiting.swap(parked);
        }
        for (auto& deliver : waiting) deliver();
    }

    void accept_next();
    void accept_ready();
};

namespace {

using Core = Bridge::Core;

// What the bridge keeps of a call besides what it hands to the router: the router may
// release a call unanswered, and the bridge then answers it as not found.
struct Pending {
    std::atomic<bool> not_found{false};
};

struct Delivery {
    Delivery(std::shared_ptr<Core> core, std::string command, Payload payload, std::shared_ptr<Reply> reply, std::shared_ptr<Pending> pending)
        : core(std::move(core)), command(std::move(command)), payload(std::move(payload)), reply(std::move(reply)), pending(std::move(pending)) {}

    void run() {
        std::string name = command;
        auto hold = core->life ? core->life->hold() : std::nullopt;
        if (core->life && !hold) return reply->reject(APP_CLOSING);
        try {
            bool matched = core->dispatch(CommandCall{std::move(command), std::move(payload), core->app, reply});
            if (!matched) {
                pending->not_found = true;
                reply->reject(fmt::format(fmt::runtime(NOT_FOUND), name));
            }
        } catch (const std::exception& e) {
            log::error(LOG, "[bridge] delivering {} failed: {}", json_text(name), e.what());
            reply->reject(fmt::format(fmt::runtime(FAILED), name));
        }
    }

    std::shared_ptr<Core> core;
    std::string command;
    Payload payload;
    std::shared_ptr<Reply> reply;
    std::shared_ptr<Pending> pending;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<Core> core, tcp::socket socket, Strand strand)
        : m_core(std::move(core)), m_strand(std::move(strand)), m_socket(std::move(socket)) {
        error_code ignored;
        m_socket.non_blocking(true, ignored);  // writes are tried at once, then waited for
    }

    // The table's way to end this connection, from any thread.
    std::function<void()> closer() {
        return [weak = weak_from_this(), core = std::weak_ptr<Core>(m_core)] {
            auto self = weak.lock();
            auto owner = core.lock();
            if (self && owner) owner->post(self->m_strand, [self] { self->close(); });
        };
    }

    void start(std::shared_ptr<ConnectionTable::Entry> entry) {
        m_entry = std::move(entry);
        asio::post(m_strand, [self = shared_from_this()] { self->await_request(); });
    }

private:
    void enter(Phase phase) { m_entry->enter(phase, m_core->now()); }

    void close() {
        if (m_closed) return;
        m_closed = true;
        error_code ignored;
        m_socket.shutdown(tcp::socket::shutdown_both, ignored);
        m_socket.close(ignored);
        m_core->table->remove(m_entry);
        if (m_subscriber) {
            m_core->fanout->unsubscribe(m_subscriber);
            m_subscriber.reset();
        }
    }

    // Waits for the first bytes of the next request. An idle connection costs its socket,
    // this object and a small buffer, and no time until the peer speaks.
    void await_request() {
        if (m_closed) return;
        m_parser.reset();
        if (m_buffer.size() > 0) {
            // The peer sent its next request before the last answer went out; taken up from
            // the strand's queue so that a long pipeline never deepens the stack.
            enter(Phase::Headers);
            return asio::post(m_strand, [self = shared_from_this()] { self->read_request(); });
        }
        enter(Phase::Idle);
        if (m_buffer.capacity() > KEPT_BUFFER_BYTES) m_buffer.shrink_to_fit();
        m_socket.async_read_some(m_buffer.prepare(FIRST_READ_BYTES), [self = shared_from_this()](error_code ec, std::size_t n) {
            if (self->m_closed) return;
            if (ec) return self->close();
            self->m_buffer.commit(n);
            self->enter(Phase::Headers);
            self->read_request();
        });
    }

    // Feeds what the buffer holds to the parser, up to the end of the headers or of the whole
    // request; need_more when the peer has not sent that much yet.
    error_code parse_buffered(bool headers_only) {
        auto done = [&] { return headers_only ? m_parser->is_header_done() : m_parser->is_done(); };
        error_code ec;
        while (!done() && m_buffer.size() > 0) {
            auto used = m_parser->put(m_buffer.data(), ec);
            m_buffer.consume(used);
            if (ec == http::error::need_more) break;
            if (ec) return ec;
            if (used == 0) break;
        }
        return done() ? error_code{} : error_code(http::error::need_more);
    }

    void read_request() {
        if (m_closed) return;
        m_parser.emplace();
        m_parser->header_limit(static_cast<std::uint32_t>(m_core->limits.header_bytes));
        // The body's size is judged after the key check; the library would judge it first.
        m_parser->body_limit(boost::none);
        auto ec = parse_buffered(/*headers_only=*/true);
        if (!ec) return route();
        if (ec != http::error::need_more) return header_failed(ec);
        http::async_read_header(m_socket, m_buffer, *m_parser, [self = shared_from_this()](error_code ec, std::size_t) {
            if (self->m_closed) return;
            if (ec) return self->header_failed(ec);
            self->route();
        });
    }

    void header_failed(error_code ec) {
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return refuse(Answer(431));
        if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
            ec == asio::error::operation_aborted)
            return close();
        refuse(Answer(400));
    }

    void route() {
        auto& req = m_parser->get();
        std::string_view target = req.target();
        std::string_view path = target.substr(0, target.find_first_of("?#"));
        auto method = req.method();
        if (method == http::verb::post && path.starts_with("/ipc/")) return ipc(url::percent_decode(path.substr(5)), Route::Command);
        if (method == http::verb::post && path.starts_with("/shell/")) return ipc(url::percent_decode(path.substr(7)), Route::Shell);
        if (method != http::verb::get && method != http::verb::head) return refuse(Answer(404));
        // Nothing served by GET takes a body; one that comes with a request is not read.
        if (!m_parser->is_done()) return refuse(Answer(400));
        if (path == "/events" && method == http::verb::get) return open_stream();
        if (path == "/startup" && method == http::verb::get) return startup_status();
        serve_asset(path, method == http::verb::head);
    }

    // Answered at once, also while command calls wait for set-up: the page shows what it waits for.
    void startup_status() {
        auto& req = m_parser->get();
        m_keep_alive = m_parser->keep_alive();
        if (!m_core->has_key(req) || !m_core->own_origin(req)) return refuse(Answer(403));
        Answer reply(200, "application/json", m_core->startup_json());
        reply.extra_headers += "Cache-Control: no-store\r\n";
        answer(std::move(reply));
    }

    // ---- command calls ----

    void ipc(std::string command, Route route) {
        auto& req = m_parser->get();
        m_route = route;
        if (!m_core->has_key(req)) return refuse(Answer(403));  // no detail for a caller without the key
        if (!m_core->own_origin(req))
            return refuse(json_answer(403, fmt::format(fmt::runtime(route == Route::Shell ? SHELL_NOT_ALLOWED : NOT_ALLOWED), command)));
        auto length = m_parser->content_length();
        if (length && *length > m_core->limits.body_bytes) return refuse(too_large());
        m_parser->body_limit(m_core->limits.body_bytes);
        m_command = std::move(command);
        enter(Phase::Body);
        // A body of known length goes straight into a buffer of its size, in large reads (through
        // the parser it would pass the read buffer a kilobyte at a time); a chunked one through
        // the parser.
        if (length) {
            if (take_buffered_body(static_cast<std::size_t>(*length))) return call();
        } else {
            auto ec = parse_buffered(/*headers_only=*/false);
            if (!ec) return call();
            if (ec != http::error::need_more) return body_failed(ec);
        }
        auto expect = req[http::field::expect];
        if (expect.size() == 12 && boost::beast::iequals(expect, "100-continue")) {
            m_out = "HTTP/1.1 100 Continue\r\n\r\n";
            return write_out([](Connection& self) {
                self.m_out.clear();
                self.enter(Phase::Body);
                self.read_body();
            });
        }
        read_body();
    }

    // Sizes the request's body and moves into it what the read buffer holds of it; true when
    // that is all of it. Bytes past the body (a pipelined request) stay in the read buffer.
    bool take_buffered_body(std::size_t size) {
        auto& body = m_parser->get().body();
        // Every byte is written below or by the reads of read_body before the body is used.
        // (The size is the one asked for: GCC 12 hands the operation the new capacity.)
        body.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
        m_body_read = std::min(size, m_buffer.size());
        asio::buffer_copy(asio::buffer(body.data(), m_body_read), m_buffer.data());
        m_buffer.consume(m_body_read);
        return m_body_read == size;
    }

    void read_body() {
        if (m_parser->content_length()) {
            auto& body = m_parser->get().body();
            asio::async_read(m_socket, asio::buffer(body.data() + m_body_read, body.size() - m_body_read),
                             [self = shared_from_this()](error_code ec, std::size_t) {
                                 if (self->m_closed) return;
                                 if (ec) return self->body_failed(ec);
                                 self->call();
                             });
            return;
        }
        http::async_read(m_socket, m_buffer, *m_parser, [self = shared_from_this()](error_code ec, std::size_t) {
            if (self->m_closed) return;
            if (ec) return self->body_failed(ec);
            self->call();
        });
    }

    void body_failed(error_code ec) {
        if (ec == http::error::body_limit) return refuse(too_large());
        if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
            ec == asio::error::operation_aborted)
            return close();
        refuse(Answer(400));
    }

    Answer too_large() const {
        return json_answer(413, fmt::format(fmt::runtime(TOO_LARGE), text::size_text(m_core->limits.body_bytes)));
    }

    static Answer json_answer(int status, std::string_view text) { return Answer(status, "application/json", json_text(text)); }

    void call() {
        auto& req = m_parser->get();
        m_keep_alive = m_parser->keep_alive();
        Payload payload;
        if (req[http::field::content_type].starts_with("application/octet-stream")) {
            payload = BytesPayload{std::move(req.body())};
        } else if (req.body().empty()) {
            payload = nlohmann::json();
        } else {
            // One pass; the longest text of the arguments takes over the body's buffer.
            nlohmann::json parsed;
            auto read = json_reader::read(req.body(), parsed);
            if (read.status == json_reader::Status::TooDeep) return answer(json_answer(400, TOO_DEEP));
            if (read.status == json_reader::Status::NotJson) return answer(json_answer(400, NOT_JSON));
            if (read.repeated) return answer(json_answer(400, fmt::format(fmt::runtime(REPEATED), *read.repeated, m_command)));
            payload = std::move(parsed);
        }
        m_parser.reset();  // the body is the payload now; its buffer goes
        enter(Phase::Waiting);
        if (m_route == Route::Shell) return shell_call(std::move(payload));

        auto pending = std::make_shared<Pending>();
        auto reply = std::make_shared<Reply>([self = shared_from_this(), pending](bool resolved, std::string text) {
            int status = resolved ? 200 : pending->not_found.load() ? 404 : 400;
            // An inline entry answers on this connection's own thread: written at once.
            self->m_core->run_on(self->m_strand, [self, status, text = std::move(text)]() mutable {
                self->answer(Answer(status, "application/json", std::move(text)));
            });
        });
        auto delivery = std::make_shared<Delivery>(m_core, std::move(m_command), std::move(payload), std::move(reply), std::move(pending));
        // Task entries only start their task and quick inline entries answer at once; those
        // run here. Any other inline entry is entered on the pool, never on an I/O thread.
        const bool at_once = !m_core->answers_at_once || m_core->answers_at_once(delivery->command);
        auto later = [&] {
            return [core = m_core, strand = m_strand, at_once, delivery] {
                if (at_once) core->post(strand, [delivery] { delivery->run(); });
                else rt::spawn([delivery] { delivery->run(); });
            };
        };
        if (m_core->park_until_open(later)) return;
        if (at_once) delivery->run();
        else rt::spawn([delivery] { delivery->run(); });
    }

    // A shell operation: JSON arguments only, run on the pool (some read folders or start
    // programs), answered with the status the operation chose.
    void shell_call(Payload payload) {
        std::string operation = std::move(m_command);
        auto* args = std::get_if<nlohmann::json>(&payload);
        if (args && args->is_null()) *args = nlohmann::json::object();  // an empty body: no arguments
        if (!args || !args->is_object()) return answer(json_answer(400, fmt::format(fmt::runtime(SHELL_NOT_OBJECT), operation)));
        auto done = [self = shared_from_this()](int status, std::string text) {
            self->m_core->run_on(self->m_strand, [self, status, text = std::move(text)]() mutable {
                self->answer(Answer(status, "application/json", std::move(text)));
            });
        };
        auto run = [core = m_core, operation = std::move(operation), args = std::move(*args), done]() mutable {
            if (!core->shell || !core->app) return done(404, json_text(fmt::format(fmt::runtime(SHELL_NOT_FOUND), operation)));
            auto hold = core->life->hold();
            if (!hold) return done(503, json_text(APP_CLOSING));
            try {
                core->shell(*core->app, operation, args, done);
            } catch (const std::exception& e) {
                log::error(LOG, "[bridge] shell operation {} failed: {}", json_text(operation), e.what());
                done(400, json_text(fmt::format(fmt::runtime(SHELL_FAILED), operation)));
            }
        };
        auto later = [&] { return [run]() mutable { rt::spawn(std::move(run)); }; };
        if (m_core->park_until_open(later)) return;
        rt::spawn(std::move(run));
    }

    // ---- writing ----

    // Takes the answer's body as it stands: a large reply is never copied into a buffer of
    // its own beside the headers.
    void set_output(Answer& answer, bool keep_alive) {
        m_out = head_of(answer, keep_alive);
        if (!answer.head_only) m_body = std::move(answer.body);
    }

    void answer(Answer answer) {
        if (m_closed) return;
        set_output(answer, m_keep_alive);
        write_out([](Connection& self) {
            self.release_output();
            if (!self.m_keep_alive) return self.close();
            self.await_request();
        });
    }

    // Writes m_out and then m_body (both left in place until `then` runs): at once as far as
    // the socket takes them, then waiting for the rest. `then` runs on this connection's thread.
    template <class Then>
    void write_out(Then then) {
        error_code ec;
        std::array<asio::const_buffer, 2> parts{asio::buffer(m_out), asio::buffer(m_body)};
        std::size_t written = m_socket.write_some(parts, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec = {};
            written = 0;
        }
        if (ec) return close();
        if (written == m_out.size() + m_body.size()) return then(*this);
        enter(Phase::Writing);
        const std::size_t of_head = std::min(written, m_out.size());
        const std::size_t of_body = written - of_head;
        std::array<asio::const_buffer, 2> rest{asio::buffer(m_out.data() + of_head, m_out.size() - of_head),
                                               asio::buffer(m_body.data() + of_body, m_body.size() - of_body)};
        asio::async_write(m_socket, rest, [self = shared_from_this(), then = std::move(then)](error_code ec, std::size_t) mutable {
            if (self->m_closed) return;
            if (ec) return self->close();
            then(*self);
        });
    }

    // A large answer's buffers are not kept for the connection's next request.
    void release_output() {
        m_out.clear();
        if (m_out.capacity() > KEPT_BUFFER_BYTES) m_out.shrink_to_fit();
        std::string().swap(m_body);
    }

    // Answers and ends the connection without reading the rest of the request: refusals
    // come as soon as the headers are in, so a body that follows is never taken in.
    void refuse(Answer answer) {
        if (m_closed) return;
        m_parser.reset();
        m_buffer.clear();
        set_output(answer, /*keep_alive=*/false);
        write_out([](Connection& self) {
            self.release_output();
            error_code ignored;
            self.m_socket.shutdown(tcp::socket::shutdown_send, ignored);
            self.enter(Phase::Closing);
            self.m_scratch.resize(SCRATCH_BYTES);
            self.linger();
        });
    }

    void linger() {
        m_socket.async_read_some(asio::buffer(m_scratch), [self = shared_from_this()](error_code ec, std::size_t n) {
            if (self->m_closed) return;
            self->m_lingered += n;
            if (ec || self->m_lingered > LINGER_BYTES) return self->close();
            self->linger();
        });
    }

    void serve_asset(std::string_view path, bool head_only) {
        auto& req = m_parser->get();
        m_keep_alive = m_parser->keep_alive();
        if (!m_core->own_origin(req)) return answer(Answer(403));
        auto asset = assets::serve(assets::AssetRequest{.path = path,
                                                        .accept_encoding = std::string_view(req[http::field::accept_encoding]),
                                                        .if_none_match = std::string_view(req[http::field::if_none_match])});
        Answer reply(asset.status, asset.status == 304 ? std::string{} : std::move(asset.mime), std::move(asset.body));
        reply.head_only = head_only;
        if (!asset.content_security_policy.empty()) reply.extra_headers += "Content-Security-Policy: " + asset.content_security_policy + "\r\n";
        if (!asset.content_encoding.empty()) reply.extra_headers += "Content-Encoding: " + asset.content_encoding + "\r\n";
        // Hashed files differ by the encoding asked for; a cache must key them on it.
        if (path.starts_with("/assets/")) reply.extra_headers += "Vary: Accept-Encoding\r\n";
        if (!asset.etag.empty()) reply.extra_headers += "ETag: " + asset.etag + "\r\n";
        reply.extra_headers += "X-Content-Type-Options: nosniff\r\nCache-Control: " + asset.cache_control + "\r\n";
        answer(std::move(reply));
    }

    // ---- event streams ----

    void open_stream() {
        auto& req = m_parser->get();
        if (!m_core->has_key(req)) return refuse(Answer(403));
        if (!m_core->own_origin(req)) return refuse(json_answer(403, STREAM_NOT_ALLOWED));
        m_parser.reset();
        auto wake = [weak = weak_from_this(), core = std::weak_ptr<Core>(m_core)] {
            auto self = weak.lock();
            auto owner = core.lock();
            if (self && owner) owner->post(self->m_strand, [self] { self->drain(); });
        };
        // Events then reach the socket straight from the thread that emits them while it is
        // idle, and through drain() otherwise; nothing is written before these first bytes.
        m_subscriber = m_core->fanout->subscribe_socket(std::move(wake), m_socket.native_handle());
        // The first bytes tell the client that its listener is in place.
        static constexpr std::string_view HEAD =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            "Transfer-Encoding: chunked\r\n\r\n";
        m_out = std::string(HEAD) + fmt::format("{:x}\r\n", EventFanout::CONNECTED.size()) + std::string(EventFanout::CONNECTED) + "\r\n";
        write_out([](Connection& self) {
            self.release_output();
            self.m_subscriber->written();
            self.enter(Phase::Streaming);
            self.watch_peer();
            self.drain();
        });
    }

    // A stream's peer sends nothing more; whatever arrives, an end or data, ends the stream.
    void watch_peer() {
        m_scratch.resize(64);
        m_socket.async_read_some(asio::buffer(m_scratch), [self = shared_from_this()](error_code, std::size_t) {
            if (self->m_closed) return;
            self->close();
        });
    }

    // Writes what the stream's queue holds, in one write: the rest of a direct write first,
    // then the waiting records as one chunk. Does nothing while another write is on its way
    // (that writer looks at the queue again when it is done).
    void drain() {
        if (m_closed || !m_subscriber) return;
        auto batch = m_subscriber->take_batch();
        if (batch.dropped) return close();
        if (batch.empty()) return;
        m_in_flight = std::move(batch.bytes);
        enter(Phase::Writing);
        asio::async_write(m_socket, asio::buffer(m_in_flight), [self = shared_from_this()](error_code ec, std::size_t) {
            if (self->m_closed) return;
            std::string().swap(self->m_in_flight);  // each batch is a buffer of its own
            self->m_subscriber->written();
            if (ec) return self->close();
            self->enter(Phase::Streaming);
            self->drain();
        });
    }

    std::shared_ptr<Core> m_core;  // first: released last, after the socket
    Strand m_strand;
    tcp::socket m_socket;
    std::shared_ptr<ConnectionTable::Entry> m_entry;
    boost::beast::flat_buffer m_buffer{READ_BUFFER_MAX};
    std::optional<http::request_parser<http::string_body>> m_parser;
    std::string m_command;
    std::size_t m_body_read = 0;  // of a body of known length
    Route m_route = Route::Command;
    std::string m_out;   // the answer being written: its head, or other bytes a stream writes
    std::string m_body;  // and the body that follows the head
    bool m_keep_alive = true;
    bool m_closed = false;
    std::size_t m_lingered = 0;
    std::vector<char> m_scratch;  // what a refused peer or a stream's reader sends is read into it and dropped
    // An event stream:
    std::shared_ptr<EventFanout::Subscriber> m_subscriber;
    std::string m_in_flight;  // the batch being written
};

}  // namespace

void Bridge::Core::accept_next() {
    acceptor.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](error_code ec) {
        if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
        self->accept_ready();
    });
}

// Accepts with accept4 so that every connection is close-on-exec from its first moment:
// child processes started meanwhile must not inherit the interface's sockets.
void Bridge::Core::accept_ready() {
    for (int batch = 0; batch < 64; ++batch) {
        int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                log::warn(LOG, "[bridge] cannot accept more connections now: {}", std::strerror(errno));
                accept_backoff.expires_after(ACCEPT_BACKOFF);
                accept_backoff.async_wait([self = shared_from_this()](error_code ec) {
                    if (!ec) self->accept_next();
                });
                return;
            }
            break;  // EAGAIN: nothing more waiting
        }
        int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        auto strand = asio::make_strand(ioc);
        tcp::socket socket(strand);
        error_code ec;
        socket.assign(tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            continue;
        }
        auto connection = std::make_shared<Connection>(shared_from_this(), std::move(socket), strand);
        auto entry = table->admit(connection->closer(), now());
        if (!entry) continue;  // every connection is busy: this one is closed as it goes
        arm_sweep();
        connection->start(std::move(entry));
    }
    accept_next();
}

Bridge::Bridge(App* app, EventHub* events, Dispatcher dispatch, std::string key, BridgeOptions options)
    : m_core(std::make_shared<Core>()) {
    m_core->app = app;
    if (app) m_core->life = app->life();
    m_core->events = events;
    m_core->dispatch = std::move(dispatch);
    m_core->answers_at_once = std::move(options.answers_at_once);
    m_core->shell = std::move(options.shell);
    m_core->key = std::move(key);
    m_core->limits = options.limits;
}

Bridge::~Bridge() { stop(); }

Result<void> Bridge::start(int port) {
    auto& core = *m_core;
    auto limits = core.limits.connections;
    limits.max_connections = connection_cap(limits.max_connections);
    core.table.emplace(limits);
    core.fanout.emplace(*core.events, core.limits.events);

    // Plain SO_REUSEADDR, never SO_REUSEPORT, which would let another process of this user
    // bind the same port and receive a share of the page's calls.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail("The interface bridge could not listen on 127.0.0.1.");
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // The page and its workers open many connections at once: the system's largest backlog.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        if (port == 0) return fail("The interface bridge could not listen on 127.0.0.1.");
        return fail(fmt::format("The interface bridge could not listen on 127.0.0.1:{}.", port));
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    core.port = ntohs(address.sin_port);
    core.host = fmt::format("127.0.0.1:{}", core.port);
    core.origin = "http://" + core.host;
    error_code ec;
    core.acceptor.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return fail("The interface bridge could not listen on 127.0.0.1.");
    }

    {
        std::lock_guard guard(core.post_lock);
        core.running = true;
    }
    core.work.emplace(asio::make_work_guard(core.ioc));
    core.accept_next();
    const std::size_t threads = core.limits.io_threads ? core.limits.io_threads : default_io_threads();
    for (std::size_t i = 0; i < threads; ++i)
        core.threads.emplace_back([&core] {
            for (;;) {
                try {
                    core.ioc.run();
                    return;
                } catch (const std::exception& e) {
                    // One connection's fault must not end the thread that serves the others.
                    log::error(LOG, "[bridge] a connection failed: {}", e.what());
                }
            }
        });

    std::weak_ptr<Core> weak = m_core;
    core.keep_alive = rt::run_every(KEEPALIVE, KEEPALIVE, [weak](std::stop_token) {
        if (auto owner = weak.lock()) owner->fanout->keep_alive();
    });
    log::info(LOG, "[bridge] listening on 127.0.0.1:{}", core.port);
    return {};
}

void Bridge::open_commands() { m_core->open_commands(); }

void Bridge::set_waiting_for(std::optional<std::string> what) {
    std::lock_guard guard(m_core->gate_lock);
    if (!m_core->commands_open) m_core->waiting_for = std::move(what);
}

void Bridge::stop() {
    if (!m_core) return;
    auto& core = *m_core;
    core.open_commands();  // calls still waiting are answered rather than cut off
    if (core.threads.empty()) return;
    core.stop_sweeps();
    core.keep_alive.stop();
    // Once the acceptor is closed no connection joins the table, so closing the table's
    // connections closes them all.
    std::promise<void> accepting_stopped;
    asio::post(core.accept_strand, [&core, &accepting_stopped] {
        error_code ignored;
        core.acceptor.close(ignored);
        core.accept_backoff.cancel();
        accepting_stopped.set_value();
    });
    accepting_stopped.get_future().wait();
    core.table->close_all();
    core.fanout->close_all();
    {
        std::lock_guard guard(core.post_lock);
        core.running = false;
    }
    // The threads end once every closed connection's last operation has finished.
    core.work.reset();
    for (auto& thread : core.threads) thread.join();
    core.threads.clear();
    // Every connection has closed: nothing reads the fan-out any more, and the event hub
    // it listens to may go before the last pending answer releases this core.
    core.fanout.reset();
}

int Bridge::port() const { return m_core->port; }
std::string Bridge::origin() const { return m_core->origin; }
const std::string& Bridge::key() const { return m_core->key; }
std::size_t Bridge::open_connections() const { return m_core->table ? m_core->table->size() : 0; }
std::size_t Bridge::open_streams() const { return m_core->fanout ? m_core->fanout->subscribers() : 0; }

}  // namespace qir::shell

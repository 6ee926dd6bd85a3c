#include "peers/bridge_traffic.hpp"
#include "support/proc_files.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qir::test::traffic {
namespace {

using Clock = std::chrono::steady_clock;

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::size_t header_end(const std::string& buffer) {
    auto at = buffer.find("\r\n\r\n");
    return at == std::string::npos ? std::string::npos : at + 4;
}

// Status and Content-Length of a response head (the bridge answers with a length).
bool parse_head(std::string_view head, int& status, std::size_t& length) {
    if (head.size() < 12 || !head.starts_with("HTTP/1.")) return false;
    status = std::atoi(std::string(head.substr(9, 3)).c_str());
    length = 0;
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string_view::npos) {
        at += 2;
        auto line = head.substr(at, head.find("\r\n", at) - at);
        static constexpr std::string_view NAME = "content-length:";
        if (line.size() > NAME.size() &&
            std::equal(NAME.begin(), NAME.end(), line.begin(), [](char a, char b) { return a == (b | 0x20); }))
            length = static_cast<std::size_t>(std::atoll(std::string(line.substr(NAME.size())).c_str()));
    }
    return true;
}

}  // namespace

std::size_t raise_open_files(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::string command_request(const Target& target, const std::string& command, const std::string& body) {
    std::string key = target.key.empty() ? "" : fmt::format("X-QIR-Key: {}\r\n", target.key);
    return fmt::format("POST /ipc/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                       command, target.port, key, body.size(), body);
}

int connect_to(int port, std::chrono::milliseconds timeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    set_timeouts(fd, timeout);
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

Response read_response(int fd) { return ResponseReader(fd).next(); }

Response ResponseReader::next() {
    char chunk[16384];
    int status = 0;
    std::size_t length = 0;
    std::size_t body_at = std::string::npos;
    for (;;) {
        if (body_at == std::string::npos) {
            body_at = header_end(m_buffer);
            if (body_at != std::string::npos && !parse_head(std::string_view(m_buffer).substr(0, body_at), status, length)) return {};
        }
        if (body_at != std::string::npos && m_buffer.size() >= body_at + length) {
            Response response{status, m_buffer.substr(body_at, length)};
            m_buffer.erase(0, body_at + length);
            return response;
        }
        auto n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

bool closed_within(int fd, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    char chunk[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        auto n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
    }
}

Sockets::Sockets(Sockets&& other) noexcept : fds(std::move(other.fds)) { other.fds.clear(); }
Sockets& Sockets::operator=(Sockets&& other) noexcept {
    std::swap(fds, other.fds);
    return *this;
}
Sockets::~Sockets() {
    for (int fd : fds) ::close(fd);
}

std::size_t Sockets::closed_by_server() const {
    std::size_t closed = 0;
    for (int fd : fds) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) continue;
        char byte;
        auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
    }
    return closed;
}

Sockets open_idle(int port, std::size_t count) {
    Sockets held;
    for (std::size_t i = 0; i < count; ++i) {
        int fd = connect_to(port);
        if (fd >= 0) held.fds.push_back(fd);
    }
    return held;
}

Sockets open_slow_senders(int port, std::size_t count) {
    Sockets held;
    const std::string start = fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Slow: ", port);
    for (std::size_t i = 0; i < count; ++i) {
        int fd = connect_to(port);
        if (fd < 0) continue;
        send_all(fd, start);
        held.fds.push_back(fd);
    }
    return held;
}

void trickle(const Sockets& senders) {
    for (int fd : senders.fds) (void)::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

Sockets open_event_streams(const Target& target, std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    Sockets held;
    const std::string request =
        fmt::format("GET /events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-QIR-Key: {}\r\nAccept: text/event-stream\r\n\r\n", target.port, target.key);
    for (std::size_t i = 0; i < count && Clock::now() < deadline; ++i) {
        int fd = connect_to(target.port);
        if (fd < 0) continue;
        if (!send_all(fd, request)) {
            ::close(fd);
            continue;
        }
        std::string seen;
        char chunk[1024];
        while (seen.find(": connected") == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 5000))) <= 0) break;
            auto n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            seen.append(chunk, static_cast<std::size_t>(n));
        }
        if (seen.find(": connected") == std::string::npos) {
            ::close(fd);
            continue;
        }
        held.fds.push_back(fd);
    }
    return held;
}

double CallStats::percentile(double p) const {
    if (latencies_ms.empty()) return 0;
    auto sorted = latencies_ms;
    std::sort(sorted.begin(), sorted.end());
    auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
}

CallStats call_many(const Target& target, const std::string& command, std::size_t calls, std::size_t connections,
                    std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    const std::string request = command_request(target, command);
    std::mutex lock;  // guards stats
    CallStats stats;
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (std::size_t c = 0; c < connections; ++c) {
        workers.emplace_back([&] {
            int fd = -1;
            while (next.fetch_add(1) < calls) {
                if (Clock::now() > deadline) {
                    std::lock_guard guard(lock);
                    ++stats.failed;
                    continue;
                }
                if (fd < 0) fd = connect_to(target.port, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
                auto started = Clock::now();
                Response response;
                if (fd >= 0 && send_all(fd, request)) response = read_response(fd);
                double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
                std::lock_guard guard(lock);
                if (response.status == 200) {
                    ++stats.answered;
                    stats.latencies_ms.push_back(ms);
                } else {
                    ++stats.failed;
                    if (fd >= 0) ::close(fd);
                    fd = -1;
                }
            }
            if (fd >= 0) ::close(fd);
        });
    }
    for (auto& worker : workers) worker.join();
    return stats;
}

HugeBodyResult post_huge_keyless_body(int port, std::size_t announced, std::size_t send) {
    HugeBodyResult result;
    int fd = connect_to(port);
    if (fd < 0) return result;
    auto head = fmt::format("POST /ipc/take_notices HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                            port, announced);
    if (send_all(fd, head)) result.status_before_body = read_response(fd).status;
    // Whatever the bridge still takes after its answer is read and thrown away, up to a bound.
    std::string block(1 << 20, ' ');
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto deadline = Clock::now() + 20s;
    while (result.body_bytes_taken < send && Clock::now() < deadline) {
        auto n = ::send(fd, block.data(), std::min(block.size(), send - result.body_bytes_taken), MSG_NOSIGNAL);
        if (n > 0) {
            result.body_bytes_taken += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 3000) <= 0) break;  // the bridge stopped reading
            if (p.revents & (POLLERR | POLLHUP)) break;
            continue;
        }
        break;  // reset or closed
    }
    ::close(fd);
    return result;
}

LoadResult run_load(int port, const std::string& request, std::size_t connections, std::chrono::milliseconds duration,
                    std::size_t threads) {
    threads = std::max<std::size_t>(1, std::min(threads, connections));
    std::mutex lock;  // guards merged
    std::vector<double> merged;
    std::atomic<std::size_t> errors{0};
    const auto started = Clock::now();
    const auto end = started + duration;
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
        std::size_t mine = connections / threads + (t < connections % threads ? 1 : 0);
        workers.emplace_back([&, mine] {
            struct Conn {
                int fd = -1;
                std::string in;
                Clock::time_point sent;
            };
            std::vector<Conn> conns(mine);
            std::vector<double> latencies;
            int epoll = ::epoll_create1(EPOLL_CLOEXEC);
            for (std::size_t i = 0; i < mine; ++i) {
                conns[i].fd = connect_to(port);
                if (conns[i].fd < 0) {
                    ++errors;
                    continue;
                }
                epoll_event ev{EPOLLIN, {.u64 = i}};
                ::epoll_ctl(epoll, EPOLL_CTL_ADD, conns[i].fd, &ev);
                conns[i].sent = Clock::now();
                send_all(conns[i].fd, request);
            }
            epoll_event events[64];
            char chunk[16384];
            while (Clock::now() < end) {
                int n = ::epoll_wait(epoll, events, 64, 100);
                for (int e = 0; e < n; ++e) {
                    auto& c = conns[events[e].data.u64];
                    auto got = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
                    if (got <= 0) {
                        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                        // A server may end a kept-alive connection after an answer (some cap
                        // the requests per connection): the unanswered request goes again on
                        // a new one. A connection cut mid-answer counts as an error.
                        if (!c.in.empty()) ++errors;
                        ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
                        ::close(c.fd);
                        c.in.clear();
                        c.fd = connect_to(port);
                        if (c.fd < 0) {
                            ++errors;
                            continue;
                        }
                        epoll_event ev{EPOLLIN, {.u64 = events[e].data.u64}};
                        ::epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &ev);
                        c.sent = Clock::now();
                        send_all(c.fd, request);
                        continue;
                    }
                    c.in.append(chunk, static_cast<std::size_t>(got));
                    for (;;) {
                        auto body_at = header_end(c.in);
                        if (body_at == std::string::npos) break;
                        int status = 0;
                        std::size_t length = 0;
                        parse_head(std::string_view(c.in).substr(0, body_at), status, length);
                        if (c.in.size() < body_at + length) break;
                        c.in.erase(0, body_at + length);
                        auto now = Clock::now();
                        if (status == 200) latencies.push_back(std::chrono::duration<double, std::milli>(now - c.sent).count());
                        else ++errors;
                        if (now < end) {
                            c.sent = now;
                            send_all(c.fd, request);
                        }
                    }
                }
            }
            for (auto& c : conns)
                if (c.fd >= 0) ::close(c.fd);
            ::close(epoll);
            std::lock_guard guard(lock);
            merged.insert(merged.end(), latencies.begin(), latencies.end());
        });
    }
    for (auto& worker : workers) worker.join();
    LoadResult result;
    result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    result.requests = merged.size();
    result.errors = errors.load();
    CallStats stats;
    stats.latencies_ms = std::move(merged);
    result.p50_ms = stats.percentile(50);
    result.p99_ms = stats.percentile(99);
    return result;
}

std::size_t resident_bytes(int pid) {
    std::istringstream status(test::proc_file(pid, "status"));
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return static_cast<std::size_t>(std::atoll(line.c_str() + 6)) * 1024;
    return 0;
}

long cpu_ticks(int pid) {
    // Fields 14 and 15 of the line, counted from the pid; these are counted from the state (3).
    auto fields = test::proc_stat_fields(pid);
    if (fields.size() < 13) return -1;
    return std::atol(fields[11].c_str()) + std::atol(fields[12].c_str());
}

}  // namespace qir::test::traffic

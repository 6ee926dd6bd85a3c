#pragma once
// Traffic for the command bridge, as a busy interface and as a hostile local program would
// send it: idle connections, slow senders, open event streams, huge key-less bodies, and
// plain command calls whose answers and latencies are counted. Loopback only; every loop
// here is bounded in count and in time.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace qir::test::traffic {

using namespace std::chrono_literals;

// Raises this process's open-file limit to `wanted` (at most the hard limit); answers the
// limit now in force. Processes started afterwards inherit it.
std::size_t raise_open_files(std::size_t wanted);

struct Target {
    int port = 0;
    std::string key;  // empty: requests go without the key header
};

// "POST /ipc/<command>" with the bridge's headers and `body`.
std::string command_request(const Target& target, const std::string& command, const std::string& body = "{}");

// A connected loopback socket with send and receive time-outs; -1 when it could not connect.
int connect_to(int port, std::chrono::milliseconds timeout = 5s);

struct Response {
    int status = 0;  // 0: no complete answer (closed, reset or timed out)
    std::string body;
};
// Reads and drops what arrives until the server ends the connection (true) or `limit` passes.
bool closed_within(int fd, std::chrono::milliseconds limit);

// Reads one whole HTTP response (Content-Length bodies) from a socket with time-outs set.
Response read_response(int fd);

// Reads responses one after another from one connection, keeping what arrived early.
class ResponseReader {
public:
    explicit ResponseReader(int fd) : m_fd(fd) {}
    Response next();

private:
    int m_fd;
    std::string m_buffer;
};

// Sockets that are closed when the holder goes.
class Sockets {
public:
    Sockets() = default;
    Sockets(Sockets&&) noexcept;
    Sockets& operator=(Sockets&&) noexcept;
    ~Sockets();
    std::vector<int> fds;
    // How many of the held sockets the server has closed (reads EOF or a reset now).
    std::size_t closed_by_server() const;
};

// `count` connections that connect and say nothing.
Sockets open_idle(int port, std::size_t count);
// `count` connections that have sent the first bytes of a request's headers; `trickle`
// sends each of them one more byte of an endless header.
Sockets open_slow_senders(int port, std::size_t count);
void trickle(const Sockets& senders);
// Up to `count` event streams, each read up to its ": connected" line (the rest is left
// unread); stops trying when `limit` has passed.
Sockets open_event_streams(const Target& target, std::size_t count, std::chrono::milliseconds limit = 30s);

struct CallStats {
    std::size_t answered = 0;  // status 200
    std::size_t failed = 0;
    std::vector<double> latencies_ms;
    double percentile(double p) const;
};
// `calls` calls of `command`, spread over `connections` kept-alive connections that call
// one after another; gives up at `limit`.
CallStats call_many(const Target& target, const std::string& command, std::size_t calls, std::size_t connections,
                    std::chrono::milliseconds limit = 60s);

// A key-less POST whose headers announce `announced` bytes; answers the status the bridge
// sent before any of the body went out, then tries to send `send` body bytes and answers
// how many the bridge took before it cut the connection.
struct HugeBodyResult {
    int status_before_body = 0;
    std::size_t body_bytes_taken = 0;
};
HugeBodyResult post_huge_keyless_body(int port, std::size_t announced, std::size_t send);

// Closed-loop load: `connections` kept-alive connections, each sending `request` again as
// soon as the last answer is in, for `duration`, from `threads` threads.
struct LoadResult {
    std::size_t requests = 0;
    std::size_t errors = 0;
    double seconds = 0;
    double p50_ms = 0;
    double p99_ms = 0;
};
LoadResult run_load(int port, const std::string& request, std::size_t connections, std::chrono::milliseconds duration,
                    std::size_t threads);

// Resident memory of a process in bytes, and its CPU time (user + system) in clock ticks.
std::size_t resident_bytes(int pid);
long cpu_ticks(int pid);

}  // namespace qir::test::traffic

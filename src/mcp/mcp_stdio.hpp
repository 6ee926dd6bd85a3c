#pragma once
// The stdio transport: one JSON message per line on the child's standard input and output,
// the wait for one reply while the server sends its own requests, notifications and late
// replies, and the capture of its standard error into the log and a short tail.
#include "core/result.hpp"
#include "mcp/mcp_wire.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace qir::mcp {

// The most a write of one message to the child's input may take before it is given up.
inline constexpr rt::Duration STDIN_WRITE_LIMIT = std::chrono::seconds(30);
inline constexpr std::size_t STDERR_TAIL_LINES = 12;
inline constexpr std::size_t STDERR_TAIL_CHARS = 300;
inline constexpr std::size_t STDERR_LOGGED_LINES = 200;

// Reads lines from an owned descriptor, each at most MAX_MESSAGE_BYTES.
class LineReader {
public:
    explicit LineReader(int fd);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    enum class Status { Line, End, TooLong, Failed, Expired, Stopped };
    struct Read {
        Status status;
        std::string line;   // without its line feed
        std::string error;  // for Failed
    };
    Read read_line(const Deadline& deadline);
    int fd() const { return m_fd; }

private:
    int m_fd;
    std::string m_buffer;
    std::size_t m_scanned = 0;
    bool m_discarding = false;  // skipping the rest of a line that was too long
};

// Writes one compact JSON message and a line feed; at most STDIN_WRITE_LIMIT. `stdin_fd` is
// non-blocking (the launch makes it so), so that a server that stops reading cannot hold the
// writer; SIGPIPE stays held back on the writing thread (fd::hold_pipe_signal_on_this_thread).
// Failures: "JSON serialize error: {}", "Failed to write to MCP server stdin: {}".
Result<void> stdio_send(int stdin_fd, std::string_view method, const nlohmann::json& params, std::optional<std::uint64_t> id);
Result<void> stdio_write(int stdin_fd, const nlohmann::json& message);

// Waits for the reply to request `awaited`, answering server requests on the way. Failures:
// "MCP server closed stdout", "Failed to read from MCP server stdout: {}", the time-out text
// for `limit`, or STOPPED_TEXT when `stop` was requested.
Result<nlohmann::json> stdio_wait_reply(LineReader& reader, int stdin_fd, std::uint64_t awaited, rt::Duration limit, std::stop_token stop = {});

// A child's standard error as its launch reads it: the newest lines while capturing, and
// whether the pipe has ended.
class StderrCapture {
public:
    // Keeps the line while capturing, dropping the oldest beyond STDERR_TAIL_LINES.
    void keep(std::string line);
    // The lines kept, oldest first.
    std::vector<std::string> tail() const;
    // Stops capturing and forgets the lines kept.
    void stop_capturing();
    // The pipe has ended: wakes the waiters.
    void mark_done();
    // Waits at most `limit_ms` (real time) for the pipe to end; true when it has.
    bool wait_done_for(long long limit_ms);

private:
    std::atomic<bool> m_capturing{true};
    mutable std::mutex m_lock;  // guards m_tail and m_done; the condition below needs it bare
    std::condition_variable m_ended;
    std::deque<std::string> m_tail;
    bool m_done = false;
};

// Reads the child's standard error until it ends, on the runtime: each non-blank line is
// counted, kept in the tail while capturing, and (the first 200) logged as "[mcp:{label}] {}"
// with `secrets` masked. Owns `stderr_fd`.
void spawn_stderr_task(int stderr_fd, std::string label, std::shared_ptr<StderrCapture> capture, std::map<std::string, std::string> secrets);

}  // namespace qir::mcp

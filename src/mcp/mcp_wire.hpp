#pragma once
// What every MCP transport shares: the JSON-RPC message shapes, the matching of replies to
// requests, the sorting of what a server sends while a reply is awaited, and the deadline a
// wait runs against (on the process clock, so time-outs can be shown without waiting).
#include "core/result.hpp"
#include "rt/runtime.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace qir::mcp {

// The log target of the MCP client's modules.
inline constexpr std::string_view LOG_TARGET = "qir_desktop_lib::mcp";

inline constexpr const char* PROTOCOL_VERSION = "2024-11-05";
// The most a server may send as one message (a stdout line, an HTTP body, one event).
inline constexpr std::size_t MAX_MESSAGE_BYTES = 16 * 1024 * 1024;

inline constexpr const char* TIMEOUT_TEXT = "MCP server timed out: no answer in time";
// "MCP server timed out: no answer in time ({seconds}s)".
std::string timeout_text(long long seconds);
// Given when the caller gave up waiting (a stopped turn); never shown as a tool result.
inline constexpr const char* STOPPED_TEXT = "QIR stopped waiting for the MCP server's reply";

nlohmann::json request(std::uint64_t id, std::string_view method, const nlohmann::json& params);
nlohmann::json notification(std::string_view method, const nlohmann::json& params);
// {"protocolVersion": "2024-11-05", "capabilities": {}, "clientInfo": {"name": "qir-desktop", "version": "0.1.0"}}
nlohmann::json initialize_params();

// Whether the reply's "id" names this request (a number, or decimal digits as text).
bool reply_id_matches(const nlohmann::json& reply, std::uint64_t id);
// The reply, or "The MCP server answered a different request (id {}) instead of request {}."
Result<nlohmann::json> check_reply_id(nlohmann::json reply, std::uint64_t id);

// What one message from the server means to a caller awaiting request `awaited`.
enum class Incoming {
    Reply,          // the awaited reply (or an id-less error)
    ServerRequest,  // `answer` must be sent back
    Notification,
    Stale,          // a reply to another request
    Ignored,
};
struct Sorted {
    Incoming kind = Incoming::Ignored;
    std::shared_ptr<nlohmann::json> answer;  // for ServerRequest
    std::string method;                     // for ServerRequest and Notification
};
Sorted sort_incoming(const nlohmann::json& message, std::uint64_t awaited);
// Logs what sort_incoming found (answered, skipped, stale), in the stdio wait's words.
void log_incoming(const Sorted& sorted, const nlohmann::json& message, std::uint64_t awaited);

// A time limit on the process clock, and the caller's stop token, for a wait that poll()s a
// descriptor: the wait watches the thread's wake descriptor beside it (rt::clock_wake_descriptor,
// which a stop or a move of the clock makes readable) with the time left as poll's own limit.
// Nothing is made per wait: no descriptor, no timer. Used on the thread that made it.
class Deadline {
public:
    // rt::Duration::max() sets no limit.
    Deadline(rt::Duration limit, std::stop_token stop = {});
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    bool expired() const;
    bool stopped() const;
    // Readable when the wait should look again at the clock and the stop.
    int wake_fd() const { return m_wake; }
    // What a poll() may wait at most (milliseconds, -1 for ever), and the wake descriptor
    // emptied after a poll() saw it readable.
    int poll_limit() const;
    void clear_wake() const;
    rt::Duration limit() const { return m_limit; }

    enum class Wait { Ready, Expired, Stopped, Failed };
    // Waits until `fd` has `events` (poll flags) or the wait ends.
    Wait wait(int fd, short events) const;

private:
    struct Wake {
        int fd;
        void operator()() const;
    };
    rt::Duration m_limit;
    rt::SteadyTime m_due;
    std::stop_token m_stop;
    int m_wake;
    std::optional<std::stop_callback<Wake>> m_on_stop;
};

}  // namespace qir::mcp

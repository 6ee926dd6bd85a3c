#pragma once
// The command bridge: a loopback HTTP server that serves the embedded interface, takes
// command calls (POST /ipc/<command>) and streams events (GET /events). Calls must carry
// the per-launch key and come from the bridge's own origin.
//
// It is asynchronous: an idle connection, a slow sender or an open event stream costs a
// socket and a little memory, never a thread. The key, Host and Origin are checked as soon
// as a request's headers are in, before any byte of its body is read.
#include "core/result.hpp"
#include "shell/connection_table.hpp"
#include "shell/event_fanout.hpp"
#include "shell/ipc.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qir::shell {

class EventHub;

// Hands a call to the router; false when the name matched no command.
using Dispatcher = std::function<bool(CommandCall)>;

// Whether a call's entry answers, or hands itself to the runtime, as soon as it is entered.
// Such calls are delivered on the I/O thread that read them; the others are delivered on the
// runtime's pool, so a long inline command never holds up other connections.
using AnswersAtOnce = std::function<bool(std::string_view command)>;

struct BridgeLimits {
    ConnectionLimits connections;
    FanoutLimits events;
    std::size_t header_bytes = 16 * 1024;
    // Fits the largest real argument, the interface's whole chat history.
    std::size_t body_bytes = 64 * 1024 * 1024;
    std::size_t io_threads = 0;  // 0: chosen from the machine's cores
};

// Runs one shell operation (POST /shell/<name>) and answers it with a status and a JSON text.
using ShellDispatcher = std::function<void(App& app, const std::string& operation, const nlohmann::json& args,
                                           std::function<void(int status, std::string json_text)> done)>;

struct BridgeOptions {
    BridgeLimits limits;
    AnswersAtOnce answers_at_once;  // empty: every call is delivered on its I/O thread
    ShellDispatcher shell;          // empty: every shell operation is unknown
};

class Bridge {
public:
    Bridge(App* app, EventHub* events, Dispatcher dispatch, std::string key, BridgeOptions options = {});
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Binds 127.0.0.1 on `port` (0: a free port) and serves on background threads. The
    // interface and events are served at once; command calls wait for open_commands.
    Result<void> start(int port);
    void open_commands();
    // What set-up waits for now (none: nothing it tells), until commands open. GET /startup
    // (with the key) answers {"open": bool, "waiting": text or null} at once.
    void set_waiting_for(std::optional<std::string> what);
    void stop();

    int port() const;
    std::string origin() const;  // "http://127.0.0.1:<port>"
    const std::string& key() const;

    // For diagnostics and tests: connections open now, and event streams among them.
    std::size_t open_connections() const;
    std::size_t open_streams() const;

    struct Core;

private:
    std::shared_ptr<Core> m_core;
};

}  // namespace qir::shell

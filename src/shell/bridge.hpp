#pragma once
// The command bridge: a loopback HTTP server that serves the embedded interface, takes
// command calls (POST /ipc/<command>) and streams events (GET /events). Calls must carry
// the per-launch key and come from the bridge's own origin.
#include "core/result.hpp"
#include "shell/ipc.hpp"

#include <functional>
#include <memory>
#include <string>

namespace qir::shell {

class EventHub;

// Hands a call to the router; false when the name matched no command.
using Dispatcher = std::function<bool(CommandCall)>;

class Bridge {
public:
    Bridge(App* app, EventHub* events, Dispatcher dispatch, std::string key);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Binds 127.0.0.1 on `port` (0: a free port) and serves on background threads. The
    // interface and events are served at once; command calls wait for open_commands.
    Result<void> start(int port);
    void open_commands();
    void stop();

    int port() const;
    std::string origin() const;  // "http://127.0.0.1:<port>"
    const std::string& key() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace qir::shell

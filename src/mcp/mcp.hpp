#pragma once
// MCP servers: the client (connect, list and call tools, stop) and the live servers
// (`McpState`). One server's configuration and what it offers are in mcp/mcp_server.hpp.
#include "core/locked.hpp"
#include "core/result.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/tool_definition.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::mcp {

// A live server as other modules see it, copied out under the map's lock.
struct LiveServerView {
    std::string id;
    std::string name;
    std::vector<ToolDefinition> tools;  // in the order the server listed them
};
// Whether live_servers waits for another holder of the map's lock.
enum class Wait { Yes, IfFree };

class McpState;
struct PlacedServer;
namespace detail {
void on_live_server(McpState& state, const std::string& id, const std::function<void(LiveMcpServer*)>& f);
}

// A server in the live map. What it offers never changes while it is live (a restart or a
// changed configuration puts a new entry in its place), so `info` is a copy that readers take
// under the map's lock alone, without waiting for the server's calls. The server itself has a
// lock of its own, which a call holds from its look-up until its reply: one connection never
// has two requests in flight, and a slow server holds up only the calls to itself.
class LiveServer {
public:
    explicit LiveServer(LiveMcpServer server) : info(server), m_server(std::move(server)) {}
    const McpServerInfo info;

private:
    friend void detail::on_live_server(McpState&, const std::string&, const std::function<void(LiveMcpServer*)>&);
    friend bool kill_children_if_free(McpState& state);
    friend std::vector<std::pair<std::string, std::shared_ptr<LiveServer>>> dead_servers(McpState& state);
    friend Result<void> stop_removed_server(LiveServer& entry);
    Locked<LiveMcpServer> m_server;
};

using LiveServers = std::map<std::string, std::shared_ptr<LiveServer>>;  // server id -> live server

// Registered empty by the start-up step. Lock order: a server's own lock may be held while the
// map's lock is taken, never the reverse; the map's lock is held only to look up or change
// the map, never across a call, a start or a network wait.
class McpState {
public:
    // Runs `f` on the live servers (`const LiveServers&`) with the map locked: the way for
    // other modules to read what the live servers offer.
    template <class F>
    decltype(auto) with_servers(F&& f) {
        auto held = m_servers.lock();
        return std::forward<F>(f)(std::as_const(*held));
    }

private:
    friend std::optional<std::vector<LiveServerView>> live_servers(McpState& state, Wait wait);
    friend std::shared_ptr<LiveServer> insert_live_server(McpState& state, const std::string& id, LiveMcpServer server);
    friend PlacedServer place_live_server(McpState& state, const std::string& id, const LiveServer* decided, LiveMcpServer server);
    friend std::shared_ptr<LiveServer> remove_live_server(McpState& state, const std::string& id, const LiveServer* only);
    friend std::vector<std::pair<std::string, std::shared_ptr<LiveServer>>> dead_servers(McpState& state);
    friend bool kill_children_if_free(McpState& state);
    friend void detail::on_live_server(McpState&, const std::string&, const std::function<void(LiveMcpServer*)>&);
    friend std::unique_lock<std::mutex> hold_supervision(McpState& state);
    Locked<LiveServers> m_servers;
    std::mutex m_supervision;  // see hold_supervision
};

// Absent before the start-up step registered it.
std::shared_ptr<McpState> mcp_state(shell::App& app);

template <class F>
decltype(auto) with_servers(McpState& state, F&& f) {
    return state.with_servers(std::forward<F>(f));
}

// Runs `f` on the live server of that id (`LiveMcpServer*`, nullptr when none is live) with
// that server's own lock held from the look-up until `f` returns, so `f` may call it: the one
// way to use a live server's connection. Calls to the other servers go on meanwhile.
template <class F>
auto with_live_server(McpState& state, const std::string& id, F&& f) {
    using R = std::invoke_result_t<F&, LiveMcpServer*>;
    if constexpr (std::is_void_v<R>) {
        detail::on_live_server(state, id, [&](LiveMcpServer* server) { f(server); });
    } else {
        std::optional<R> out;
        detail::on_live_server(state, id, [&](LiveMcpServer* server) { out.emplace(f(server)); });
        return std::move(*out);
    }
}

// Puts the server in the map under `id`; the entry it replaced, if any, for the caller to drop
// outside the map's lock (its child is stopped once the last call that holds it has ended).
std::shared_ptr<LiveServer> insert_live_server(McpState& state, const std::string& id, LiveMcpServer server);

// Puts the started server under `id` in place of `decided`: the entry (nullptr for none) the
// caller saw under the map's lock when it chose to start it, so that the start itself runs
// without the lock. The choice is checked again under the lock: when the entry has changed
// meanwhile to one of the same configuration fingerprint (a start on demand), that one stays
// and the started server is left out. What is left out (the replaced entry, or the started
// one) is for the caller to stop outside the map's lock.
struct PlacedServer {
    std::shared_ptr<LiveServer> left_out;
    bool placed = false;
};
PlacedServer place_live_server(McpState& state, const std::string& id, const LiveServer* decided, LiveMcpServer server);

// Takes the entry out of the map (only when it is `only`, if given): the removed entry, for
// the caller to drop outside the map's lock.
std::shared_ptr<LiveServer> remove_live_server(McpState& state, const std::string& id, const LiveServer* only = nullptr);

// Stops the server of an entry taken out of the map, once no call holds it any more.
Result<void> stop_removed_server(LiveServer& entry);

// Serialises what changes the live set as a whole: a reconcile holds it for its whole run,
// its connects included; the start command while it inserts, the stop command, and each
// phase of a health pass take it briefly. Tool calls, look-ups and status lists never take
// it, so a slow start or a slow server holds up none of them. Taken before the map's lock.
std::unique_lock<std::mutex> hold_supervision(McpState& state);

// HTTP and SSE servers always; a stdio server while its child has not exited (an exited one
// is reaped and marked ended).
bool server_is_alive(LiveMcpServer& server);
// The servers whose process has ended, each with its entry. A server a call holds right now
// counts as alive: its call reports a dead server itself, and the next pass looks again.
std::vector<std::pair<std::string, std::shared_ptr<LiveServer>>> dead_servers(McpState& state);

// Every live server, in id order; nothing with Wait::IfFree while another holder has the lock.
std::optional<std::vector<LiveServerView>> live_servers(McpState& state, Wait wait = Wait::Yes);

// ---- the client ----

// Connects by the configuration's transport ("sse", "http", anything else: a stdio launch),
// performs the handshake and lists the tools. Does not touch McpState. A stop request abandons
// an HTTP server's handshake and listing, each request at once.
Result<LiveMcpServer> connect_server(shell::App& app, const McpServerConfig& config, std::stop_token stop = {});
// Calls one tool; the caller holds the server exclusively (with_live_server for a live one).
// A stop request abandons the wait (no cancel notice is sent; a late reply is dropped by the
// next wait).
Result<McpToolResult> call_tool(LiveMcpServer& server, const std::string& tool, const nlohmann::json& arguments, std::stop_token stop = {});
// Kills a stdio server's process group and reaps it, failing with the system's reason when
// that cannot be done; nothing for HTTP and SSE.
Result<void> stop_server_process(LiveMcpServer& server);

// Tool calls now running on WordPress-site servers.
extern std::atomic<std::uint64_t> WORDPRESS_CALLS_IN_FLIGHT;

// For the exit request: kills the process group of every stdio server that no call holds at
// this moment (failures ignored); a busy server is left alone. True when none was busy.
bool kill_children_if_free(McpState& state);
}  // namespace qir::mcp

#pragma once
// The real MCP servers of tests/peers/mcp (installed by scripts/setup.sh), started on
// loopback, and a capture of the log for the lines the client writes.
#include "mcp/mcp.hpp"
#include "mcp/shim_launch.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qir::test {

// A file under tests/peers/mcp.
std::filesystem::path mcp_peer(const std::string& relative);
std::filesystem::path everything_server();   // server-everything's entry script
std::filesystem::path filesystem_server();   // server-filesystem's entry script
std::filesystem::path memory_server();       // server-memory's entry script
std::filesystem::path scripted_server();     // the SDK server of scripted-server.mjs
// The text parts of a tool call's result joined, or "failure: " and the failure's text.
std::string tool_text(const Result<mcp::McpToolResult>& result);
// A port that was free a moment ago.
int free_port();

// A server process started with node, in a process group of its own, killed when dropped.
class NodeServer {
public:
    NodeServer(const std::filesystem::path& script, const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});
    // Reads standard error until a line holds `marker` (at most 20 s); the line, or empty.
    std::string wait_for(const std::string& marker);
    // The port a scripted server printed ("listening on <port>").
    int listening_port();
    ~NodeServer();
    NodeServer(const NodeServer&) = delete;
    NodeServer& operator=(const NodeServer&) = delete;
    void stop();
    pid_t pid() const { return m_child.pid(); }

private:
    shim_launch::Child m_child;
    int m_stderr = -1;
    std::string m_pending;
};

// One "hold" call of the scripted server and its pair of FIFOs: the server says "started" on
// one and waits on the other, so a call stays in flight until the test releases it.
class HoldPipes {
public:
    static constexpr std::chrono::seconds PATIENCE{30};
    HoldPipes(const std::filesystem::path& dir, const std::string& name);
    ~HoldPipes();
    HoldPipes(const HoldPipes&) = delete;
    HoldPipes& operator=(const HoldPipes&) = delete;
    // {"started": path, "release": path}
    nlohmann::json arguments() const;
    // True once the server has said "started" (at most PATIENCE).
    bool wait_started();
    // Whether the server has said "started" by now, without waiting.
    bool said_started();
    // Lets the held call answer; opening the FIFO waits for the server to open its end.
    void release();

private:
    std::filesystem::path m_started, m_release;
    int m_started_fd = -1;
};

// Stops the process of every live server, each once its call in flight (if any) has ended.
void stop_live_servers(mcp::McpState& state);

// Sends the process-wide log to a file while alive (restored to standard output afterwards).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::string text() const;

private:
    std::filesystem::path m_file;
};

}  // namespace qir::test

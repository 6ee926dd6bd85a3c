#include "core/log.hpp"
#include "support/build_paths.hpp"
#include "support/mcp_peers.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace qir::test {

std::string tool_text(const Result<mcp::McpToolResult>& result) {
    if (!result) return "failure: " + result.error();
    std::string out;
    for (const mcp::McpContent& item : result->content) out += item.text.value_or("");
    return out;
}

namespace fs = std::filesystem;

fs::path mcp_peer(const std::string& relative) { return source_dir() / "tests" / "peers" / "mcp" / relative; }
fs::path everything_server() { return mcp_peer("node_modules/@modelcontextprotocol/server-everything/dist/index.js"); }
fs::path filesystem_server() { return mcp_peer("node_modules/@modelcontextprotocol/server-filesystem/dist/index.js"); }
fs::path memory_server() { return mcp_peer("node_modules/@modelcontextprotocol/server-memory/dist/index.js"); }
fs::path scripted_server() { return mcp_peer("scripted-server.mjs"); }

HoldPipes::HoldPipes(const fs::path& dir, const std::string& name) : m_started(dir / (name + ".started")), m_release(dir / (name + ".release")) {
    EXPECT_EQ(::mkfifo(m_started.c_str(), 0600), 0);
    EXPECT_EQ(::mkfifo(m_release.c_str(), 0600), 0);
    // Opened now without waiting, so the server's write finds its reader whenever it comes.
    m_started_fd = ::open(m_started.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_GE(m_started_fd, 0);
}

HoldPipes::~HoldPipes() {
    if (m_started_fd >= 0) ::close(m_started_fd);
}

nlohmann::json HoldPipes::arguments() const { return {{"started", m_started.string()}, {"release", m_release.string()}}; }

bool HoldPipes::wait_started() {
    pollfd entry{m_started_fd, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(PATIENCE).count())) == 1 && (entry.revents & POLLIN);
}

bool HoldPipes::said_started() {
    pollfd entry{m_started_fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN);
}

void HoldPipes::release() { std::ofstream(m_release) << "go\n"; }

void stop_live_servers(mcp::McpState& state) {
    for (const mcp::LiveServerView& view : mcp::live_servers(state).value_or(std::vector<mcp::LiveServerView>{}))
        mcp::with_live_server(state, view.id, [](mcp::LiveMcpServer* live) {
            if (live) (void)mcp::stop_server_process(*live);
        });
}

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

NodeServer::NodeServer(const fs::path& script, const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    auto launch = shim_launch::LaunchCommand::direct("node");
    launch.arg(script.string());
    for (const std::string& arg : args) launch.arg(arg);
    launch.env("PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    for (const auto& [name, value] : env) launch.env(name, value);
    launch.kill_on_drop(true);
    auto child = shim_launch::spawn(launch);
    if (!child) throw std::runtime_error("node could not start: " + child.error());
    m_child = std::move(*child);
    ::close(m_child.take_stdin());
    // Some servers log to standard output: it is read and dropped, so they never meet a closed pipe.
    std::thread([out = m_child.take_stdout()] {
        char buffer[4096];
        while (::read(out, buffer, sizeof buffer) > 0) {
        }
        ::close(out);
    }).detach();
    m_stderr = m_child.take_stderr();
}

std::string NodeServer::wait_for(const std::string& marker) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buffer[4096];
    while (true) {
        std::size_t newline;
        while ((newline = m_pending.find('\n')) != std::string::npos) {
            std::string line = m_pending.substr(0, newline);
            m_pending.erase(0, newline + 1);
            if (line.find(marker) != std::string::npos) return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) return {};
        pollfd entry{m_stderr, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left)) <= 0) return {};
        ssize_t got = ::read(m_stderr, buffer, sizeof buffer);
        if (got <= 0) return {};
        m_pending.append(buffer, static_cast<std::size_t>(got));
    }
}

int NodeServer::listening_port() {
    std::string line = wait_for("listening on ");
    if (line.empty()) return 0;
    return std::atoi(line.substr(line.find("listening on ") + 13).c_str());
}

NodeServer::~NodeServer() { stop(); }

void NodeServer::stop() {
    if (m_stderr >= 0) ::close(m_stderr);
    m_stderr = -1;
    (void)m_child.stop();
}

LogCapture::LogCapture() {
    m_file = fs::temp_directory_path() / ("qir-mcp-log-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".log");
    fs::remove(m_file);
    log::configure({.file = m_file, .max_file_bytes = 64 * 1024 * 1024, .to_stdout = false});
}

LogCapture::~LogCapture() {
    log::configure({.file = {}, .to_stdout = true});
    std::error_code ec;
    fs::remove(m_file, ec);
}

std::string LogCapture::text() const {
    std::error_code ec;
    if (!fs::exists(m_file, ec)) return {};
    return read_file(m_file);
}

}  // namespace qir::test

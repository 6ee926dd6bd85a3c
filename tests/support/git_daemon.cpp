#include "support/git_daemon.hpp"

#include "support/fake_claude.hpp"
#include "support/mcp_peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qir::test {
namespace {

bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

GitDaemon::GitDaemon(const std::filesystem::path& base) : m_port(free_port()) {
    m_peer = std::make_unique<LinePeer>(std::vector<std::string>{"git", "daemon", "--reuseaddr", "--export-all", "--enable=receive-pack",
                                                                 "--listen=127.0.0.1", "--port=" + std::to_string(m_port),
                                                                 "--base-path=" + base.string(), base.string()});
    m_ready = m_peer->running() && wait_until([&] { return accepts(m_port); });
}

std::string GitDaemon::url(const std::string& relative) const { return "git://127.0.0.1:" + std::to_string(m_port) + "/" + relative; }

}  // namespace qir::test

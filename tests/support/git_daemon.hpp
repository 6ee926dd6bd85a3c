#pragma once
// A real `git daemon` on 127.0.0.1 that serves (and accepts pushes to) every bare
// repository under a folder, as git://127.0.0.1:<port>/<path>. It runs in a process group of
// its own (it forks a child per connection), which is killed when the daemon is dropped.
#include <filesystem>
#include <string>

#include <sys/types.h>

namespace qir::test {

class GitDaemon {
public:
    explicit GitDaemon(const std::filesystem::path& base);
    ~GitDaemon();
    GitDaemon(const GitDaemon&) = delete;
    GitDaemon& operator=(const GitDaemon&) = delete;

    // True once the daemon accepts connections (a guard against a hang, not a timing).
    bool ready() const { return m_ready; }
    int port() const { return m_port; }
    // "git://127.0.0.1:<port>/<relative>"
    std::string url(const std::string& relative) const;

private:
    int m_port = 0;
    pid_t m_pid = -1;
    bool m_ready = false;
};

}  // namespace qir::test

#pragma once
// A real `git daemon` on 127.0.0.1 that serves (and accepts pushes to) every bare
// repository under a folder, as git://127.0.0.1:<port>/<path>; stopped when dropped.
#include "support/line_peer.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace qir::test {

class GitDaemon {
public:
    explicit GitDaemon(const std::filesystem::path& base);
    // True once the daemon accepts connections (a guard against a hang, not a timing).
    bool ready() const { return m_ready; }
    int port() const { return m_port; }
    // "git://127.0.0.1:<port>/<relative>"
    std::string url(const std::string& relative) const;

private:
    int m_port = 0;
    bool m_ready = false;
    std::unique_ptr<LinePeer> m_peer;
};

}  // namespace qir::test

#pragma once
// A private D-Bus session bus for a test, with or without the accessibility bus: the ordinary
// session configuration activates at-spi2-core's bus launcher (and through it the registry)
// on first use; the bare one activates nothing, so no accessibility bus can be found on it.
// The daemon, and what it activated, end with this object.
#include "core/result.hpp"
#include "support/line_peer.hpp"
#include "support/temp_dir.hpp"

#include <memory>
#include <string>

namespace qir::test {

class SessionBus {
public:
    enum class Accessibility { Available, Absent };
    static Result<std::unique_ptr<SessionBus>> start(Accessibility accessibility);

    // For DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return m_address; }

private:
    SessionBus() = default;
    TempDir m_dir;
    std::unique_ptr<LinePeer> m_daemon;
    std::string m_address;
};

}  // namespace qir::test

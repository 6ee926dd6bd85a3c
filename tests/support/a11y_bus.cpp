#include "support/a11y_bus.hpp"

#include <fstream>

namespace qir::test {
namespace {

// A session bus that activates no service at all.
constexpr const char* BARE_SESSION_CONFIG = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

Result<std::unique_ptr<SessionBus>> SessionBus::start(Accessibility accessibility) {
    std::unique_ptr<SessionBus> bus(new SessionBus());
    // What the bus activates keeps its settings (dconf, where the accessibility switch is
    // stored) in the bus's own folder, never in the user's.
    std::vector<std::string> args = {"env",
                                     "XDG_CONFIG_HOME=" + (bus->m_dir.path() / "config").string(),
                                     "XDG_CACHE_HOME=" + (bus->m_dir.path() / "cache").string(),
                                     "XDG_RUNTIME_DIR=" + bus->m_dir.path().string(),
                                     "dbus-daemon",
                                     "--nofork",
                                     "--print-address=1"};
    if (accessibility == Accessibility::Available) {
        args.push_back("--session");
    } else {
        auto config = bus->m_dir.path() / "session.conf";
        std::ofstream(config) << BARE_SESSION_CONFIG;
        args.push_back("--config-file=" + config.string());
    }
    bus->m_daemon = std::make_unique<LinePeer>(args);
    auto address = bus->m_daemon->read_line(std::chrono::seconds(20));
    if (!address || address->empty()) return fail("dbus-daemon printed no address");
    bus->m_address = *address;
    return bus;
}

}  // namespace qir::test

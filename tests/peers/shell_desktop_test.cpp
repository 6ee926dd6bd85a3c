// The shell's desktop services of the real program on a private session bus: a page's
// notification seen by `dbus-monitor`, and the window's tray item registering with a
// StatusNotifierWatcher (tests/peers/sni_watcher.py) under Xvfb.
#include "support/app_process.hpp"
#include "support/build_paths.hpp"
#include "support/keyring_session.hpp"
#include "support/line_peer.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>

#include <map>

namespace qir::test {
namespace {

using namespace std::chrono_literals;

// Reads lines of `peer` until one contains `part`; every line read is kept in `seen`.
bool read_until(LinePeer& peer, const std::string& part, std::string& seen, std::chrono::seconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto line = peer.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!line) return false;
        seen += *line + "\n";
        if (line->find(part) != std::string::npos) return true;
    }
    return false;
}

class ShellDesktop : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(bus.failure(), "") << "no private session bus"; }

    Launch on_bus() const {
        Launch launch;
        launch.env = {"DBUS_SESSION_BUS_ADDRESS=" + bus.bus_address(), "NO_AT_BRIDGE=1", "GDK_BACKEND=x11"};
        return launch;
    }

    TempDir home;
    KeyringSession bus{home.path()};
};

TEST_F(ShellDesktop, APagesNotificationReachesTheNotificationInterface) {
    LinePeer monitor({"dbus-monitor", "--address", bus.bus_address(), "interface='org.freedesktop.Notifications'"});
    std::string seen;
    // Once it has become a monitor, the bus tells it that its name is gone.
    ASSERT_TRUE(read_until(monitor, "NameLost", seen)) << seen;

    AppProcess app(home.path() / "app", {}, {}, on_bus());
    ASSERT_TRUE(app.wait_ready()) << app.output();
    auto sent = app.shell("notification.send", R"({"title":"Weekly report ready","body":"Open it from Reports"})");
    EXPECT_EQ(sent.status, 200) << sent.body;
    ASSERT_TRUE(read_until(monitor, "Open it from Reports", seen)) << seen;
    EXPECT_NE(seen.find("member=Notify"), std::string::npos) << seen;
    EXPECT_NE(seen.find("string \"Weekly report ready\""), std::string::npos) << seen;
    EXPECT_NE(seen.find("string \"QIR Desktop\""), std::string::npos) << seen;
}

TEST_F(ShellDesktop, TheWindowsTrayItemRegistersWithShowAndQuit) {
    auto xvfb = Xvfb::start();
    ASSERT_TRUE(xvfb) << xvfb.error();
    LinePeer watcher({"env", "DBUS_SESSION_BUS_ADDRESS=" + bus.bus_address(), "/usr/bin/python3",
                      (source_dir() / "tests" / "peers" / "sni_watcher.py").string()});
    std::string seen;
    ASSERT_TRUE(read_until(watcher, "ready", seen)) << seen;

    AppProcess app(home.path() / "app", {}, (*xvfb)->display(), on_bus());
    ASSERT_TRUE(read_until(watcher, "menu Quit", seen, 60s)) << seen << "\n" << app.output();
    EXPECT_NE(seen.find("registered "), std::string::npos) << seen;
    EXPECT_NE(seen.find("property Title QIR Desktop"), std::string::npos) << seen;
    EXPECT_NE(seen.find("property Status Active"), std::string::npos) << seen;
    EXPECT_NE(seen.find("property IconName 32x32"), std::string::npos) << seen;
    EXPECT_NE(seen.find("menu Show\nmenu Quit"), std::string::npos) << seen;

    app.terminate();
    EXPECT_EQ(app.wait_exit(), 0);
}

}  // namespace
}  // namespace qir::test

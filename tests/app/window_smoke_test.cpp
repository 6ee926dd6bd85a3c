// One start of the real binary in window mode on a private X server: the window opens
// with its title and size, and its page reaches the back end through the bridge.
#include "app/app.hpp"
#include "support/app_process.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

namespace qir::test {
namespace {

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 256> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), pipe)) out += buffer.data();
        ::pclose(pipe);
    }
    return out;
}

TEST(WindowSmoke, OpensTheWindowAndItsPageReachesTheBridge) {
    auto xvfb = Xvfb::start();
    ASSERT_TRUE(xvfb) << xvfb.error();
    TempDir home;
    AppProcess app(home.path(), {}, (*xvfb)->display());
    ASSERT_TRUE(app.output_contains("[ui] interface ready", std::chrono::seconds(60))) << app.output();
    EXPECT_EQ(app.interface_line(), "") << "window mode never prints the key";

    auto env = "DISPLAY=" + (*xvfb)->display() + " ";
    auto window = run(env + "xdotool search --name '^QIR Desktop$' 2>/dev/null | head -n1");
    ASSERT_FALSE(window.empty());
    window.pop_back();
    auto geometry = run(env + "xdotool getwindowgeometry " + window);
    EXPECT_NE(geometry.find("Geometry: 1280x1024"), std::string::npos) << geometry;

    // A second launch on the same display hands over to this copy.
    AppProcess second(home.path(), {}, (*xvfb)->display());
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_TRUE(app.output_contains(app::SECOND_LAUNCH_LOG)) << app.output();

    app.terminate();
    EXPECT_EQ(app.wait_exit(), 0);
}

}  // namespace
}  // namespace qir::test

// The test program runs with the hooks the start-up installs, so that a module below reaches
// the modules above it as it does in the application. Started without a session bus, it never
// gets one that libsecret would start itself (D-Bus autolaunch on a display, with a keyring
// whose prompt nobody answers): a test that wants a bus starts a private one, and a child copy
// of the program started inside one keeps it.
#include "app/hooks.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

constexpr const char* NO_SESSION_BUS = "unix:path=/nonexistent/qir-tests-have-no-session-bus";

class InstalledHooks : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", NO_SESSION_BUS, /*overwrite=*/0);
        qir::app::install_hooks();
    }
};

[[maybe_unused]] ::testing::Environment* const INSTALLED = ::testing::AddGlobalTestEnvironment(new InstalledHooks);

}  // namespace

// The test program runs with the hooks the start-up installs, so that a module below reaches
// the modules above it as it does in the application; and never on the session bus it was
// started with (the user's own keyring), nor on one that libsecret would start itself (D-Bus
// autolaunch on a display, with a keyring whose prompt nobody answers): a test that wants a
// bus starts a private one.
#include "app/hooks.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

constexpr const char* NO_SESSION_BUS = "unix:path=/nonexistent/qir-tests-have-no-session-bus";

class InstalledHooks : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", NO_SESSION_BUS, /*overwrite=*/1);
        qir::app::install_hooks();
    }
};

[[maybe_unused]] ::testing::Environment* const INSTALLED = ::testing::AddGlobalTestEnvironment(new InstalledHooks);

}  // namespace

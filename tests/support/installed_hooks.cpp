// The test program runs with the hooks the start-up installs, so that a module below reaches
// the modules above it as it does in the application. Started without a session bus, it never
// gets one that libsecret would start itself (D-Bus autolaunch on a display, with a keyring
// whose prompt nobody answers): a test that wants a bus starts a private one, and a child copy
// of the program started inside one keeps it. Each test program also gets a home and XDG
// folders of its own, made empty, so that no test reads or writes the developer's own files
// or depends on what they hold.
#include "app/hooks.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {

namespace fs = std::filesystem;

constexpr const char* NO_SESSION_BUS = "unix:path=/nonexistent/qir-tests-have-no-session-bus";

class InstalledHooks : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", NO_SESSION_BUS, /*overwrite=*/0);
        make_private_home();
        qir::app::install_hooks();
    }
    void TearDown() override {
        std::error_code ec;
        if (!m_home.empty()) fs::remove_all(m_home, ec);
    }

private:
    void make_private_home() {
        std::string pattern = (fs::temp_directory_path() / "qir-test-home-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return;  // the tests then run with the home they were given
        m_home = pattern;
        const struct {
            const char* variable;
            const char* folder;
        } folders[] = {{"XDG_DATA_HOME", ".local/share"}, {"XDG_CONFIG_HOME", ".config"}, {"XDG_CACHE_HOME", ".cache"},
                       {"XDG_STATE_HOME", ".local/state"}, {"XDG_RUNTIME_DIR", "run"}};
        ::setenv("HOME", m_home.c_str(), /*overwrite=*/1);
        for (const auto& f : folders) {
            const fs::path path = m_home / f.folder;
            std::error_code ec;
            fs::create_directories(path, ec);
            fs::permissions(path, fs::perms::owner_all, ec);  // a runtime folder is the owner's alone
            ::setenv(f.variable, path.c_str(), /*overwrite=*/1);
        }
    }

    fs::path m_home;
};

[[maybe_unused]] ::testing::Environment* const INSTALLED = ::testing::AddGlobalTestEnvironment(new InstalledHooks);

}  // namespace

// The real program on a display whose session bus has a keyring that never answers: start-up
// goes on without it (the page is served and says what it waits for, the Interface line is
// printed), ends on the temporary database once the keyring's answer limit has passed, opens
// the real database when a later retry finds a keyring that answers, and ends at SIGTERM
// while it waits.
#include "support/app_process.hpp"
#include "support/keyring_session.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* WAITING = "Waiting for the system keyring to unlock…";

class SilentKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(keyring.failure().empty()) << keyring.failure();
        auto started = test::Xvfb::start("1024x768x24");
        ASSERT_TRUE(started) << started.error();
        display = std::move(*started);
    }

    // Headless on the display, as a desktop session's autostart would run it, with the bus.
    test::Launch launch() const {
        return test::Launch{.env = {"DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address(), "DISPLAY=" + display->display()}};
    }

    static nlohmann::json startup(const test::AppProcess& app) {
        auto answer = app.get("/startup", {{"X-QIR-Key", app.key()}});
        return answer.status == 200 ? answer.json() : nlohmann::json(answer.status);
    }

    test::TempDir dir;
    test::KeyringSession keyring{dir.path() / "keyring", test::KeyringSession::Keyring::Silent};
    std::unique_ptr<test::Xvfb> display;
};

TEST_F(SilentKeyring, StartUpEndsOnTheTemporaryDatabaseAndARetryWithAnAnsweringKeyringOpensTheRealOne) {
    test::AppProcess app(dir.path() / "home", {}, {}, launch());
    ASSERT_TRUE(app.wait_ready(60s)) << app.output();

    // Command calls wait for set-up, so this answers once the keyring's limit (half a minute)
    // has passed.
    auto status = app.invoke("db_temporary_status").json();
    EXPECT_EQ(status["temporary"], true) << status;
    EXPECT_NE(status["reason"].get<std::string>().find("the system keyring did not answer"), std::string::npos) << status;
    EXPECT_EQ(startup(app), (nlohmann::json{{"open", true}, {"waiting", nullptr}}));
    EXPECT_FALSE(fs::exists(app.data_dir() / "qir_cache.db")) << "nothing was created under a key the keyring never took";

    ASSERT_TRUE(keyring.start_answering()) << keyring.failure();
    auto retried = app.invoke("db_retry_unlock");
    EXPECT_EQ(retried.status, 200) << retried.body;
    EXPECT_EQ(app.invoke("db_temporary_status").json()["temporary"], false);
    EXPECT_TRUE(fs::exists(app.data_dir() / "qir_cache.db"));
    auto vault = test::run_program({"secret-tool", "lookup", "service", "qir-desktop", "account", "vault"}, keyring.client_env());
    EXPECT_NE(vault.output.find("\"db.encryption_key\""), std::string::npos) << "the new database's key is in the keyring";

    app.terminate();
    EXPECT_EQ(app.wait_exit(), 0) << app.output();
}

TEST_F(SilentKeyring, ThePageSaysWhatStartUpWaitsForAndSigtermEndsTheWait) {
    test::AppProcess app(dir.path() / "home", {}, {}, launch());
    ASSERT_TRUE(app.wait_ready(60s)) << app.output();
    EXPECT_EQ(startup(app), (nlohmann::json{{"open", false}, {"waiting", WAITING}}));
    EXPECT_EQ(app.get("/startup").status, 403) << "the key is needed";

    app.terminate();
    // The bound of the shutdown itself, not a wait for something to happen.
    EXPECT_EQ(app.wait_exit(5s), 0) << app.output();
}

}  // namespace
}  // namespace qir

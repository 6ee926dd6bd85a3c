// Delegated sessions and the approval commands in the real program, headless, driven through
// its command bridge: the owner confirms a start with the test stand-in of the native check,
// the stored log verifies, and a session left active is expired when the program starts again.
#include "support/app_process.hpp"
#include "support/build_paths.hpp"
#include "support/keyring_session.hpp"

#include <gtest/gtest.h>

namespace qir::delegation {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* START_BOUNDARY =
    R"({"allowed_tools":["qir_read_file"],"allowed_servers":[],"blocked_patterns":[],"max_actions":5,"require_classification":false})";

// A copy of the program beside the owner-check stand-in, which answers "yes"; several launches
// share one home.
class DelegatingProgram {
public:
    DelegatingProgram(const fs::path& root, const std::string& bus) : m_root(root) {
        if (!fs::exists(bin())) {
            fs::create_directories(bin());
            std::error_code ec;
            fs::create_hard_link(test::desktop_binary(), bin() / "qir-desktop", ec);
            if (ec) fs::copy_file(test::desktop_binary(), bin() / "qir-desktop");
            fs::copy_file(test::local_auth_testshim(), bin() / "libqir_local_auth.so");
        }
        test::Launch launch{bin() / "qir-desktop",
                            {"QIR_TEST_LOCAL_AUTH_ANSWER=yes", "QIR_TEST_LOCAL_AUTH_AVAILABLE=yes",
                             "QIR_TEST_LOCAL_AUTH_CALLS=" + (root / "prompts").string(), "QIR_TEST_LOCAL_AUTH_GATE=" + (root / "gate").string(),
                             "DBUS_SESSION_BUS_ADDRESS=" + bus}};
        m_app = std::make_unique<test::AppProcess>(root / "home", std::vector<std::string>{}, std::string{}, launch);
    }
    ~DelegatingProgram() {
        m_app->terminate();
        m_app->wait_exit();
    }
    test::AppProcess& app() { return *m_app; }
    test::HttpAnswer call(const std::string& command, const json& args = json::object()) { return m_app->invoke(command, args.dump()); }

private:
    fs::path bin() const { return m_root / "bin"; }
    fs::path m_root;
    std::unique_ptr<test::AppProcess> m_app;
};

TEST(DelegationProcess, StartVerifyRevokeAndTheNextLaunch) {
    test::TempDir dir;
    // The database key lives in the vault: without one the program keeps a database in memory,
    // and the next launch would find nothing.
    test::KeyringSession keyring{dir.path() / "home"};
    ASSERT_EQ(keyring.failure(), "");
    std::string revoked, left_active;
    {
        DelegatingProgram program(dir.path(), keyring.bus_address());
        ASSERT_TRUE(program.app().wait_ready()) << program.app().output();

        // The approval commands refuse ids nobody is waiting on.
        for (const char* command : {"approve_action", "reject_action"}) {
            auto answer = program.call(command, {{"actionId", "not-pending"}});
            EXPECT_EQ(answer.status, 400) << command;
            EXPECT_EQ(answer.json(), "Action not found or already processed") << command;
        }

        json start = {{"title", "Inbox"}, {"durationHours", 2}, {"boundaryJson", START_BOUNDARY}};
        auto unconfirmed = program.call("delegation_start", start);
        EXPECT_EQ(unconfirmed.status, 400);
        EXPECT_EQ(unconfirmed.json(), "Starting a delegation needs you to confirm it's you. Start it again and complete the device check.");

        for (std::string* id : {&revoked, &left_active}) {
            auto token = program.call("local_auth_verify", {{"reason", "Confirm it's you to start a delegation"}, {"tool", "delegation_start"}});
            ASSERT_EQ(token.status, 200) << token.body;
            start["authToken"] = token.json();
            auto started = program.call("delegation_start", start);
            ASSERT_EQ(started.status, 200) << started.body;
            *id = started.json().get<std::string>();
            auto spent = program.call("delegation_start", start);
            EXPECT_EQ(spent.status, 400) << "a token starts one session";
        }

        auto verified = program.call("delegation_verify", {{"sessionId", revoked}});
        ASSERT_EQ(verified.status, 200) << verified.body;
        EXPECT_EQ(verified.body, R"({"valid":true,"chain_length":0,"errors":[]})");
        EXPECT_EQ(program.call("delegation_revoke", {{"sessionId", revoked}}).status, 200);
        auto detail = program.call("delegation_get_detail", {{"sessionId", revoked}});
        ASSERT_EQ(detail.status, 200);
        EXPECT_EQ(detail.json()["session"]["status"], "revoked");
        EXPECT_EQ(detail.json()["session"]["debrief"], "Delegation 'Inbox' completed with no actions taken.");
        EXPECT_EQ(detail.json()["verification_result"], "[]");
        EXPECT_EQ(program.call("delegation_get_detail", {{"sessionId", "nope"}}).status, 400);
    }
    DelegatingProgram again(dir.path(), keyring.bus_address());
    ASSERT_TRUE(again.app().wait_ready()) << again.app().output();
    auto sessions = again.call("delegation_get_sessions");
    ASSERT_EQ(sessions.status, 200);
    std::map<std::string, std::string> status;
    for (const json& s : sessions.json()) status[s["id"]] = s["status"];
    EXPECT_EQ(status, (std::map<std::string, std::string>{{revoked, "revoked"}, {left_active, "expired"}}))
        << "no timer of the new run serves the old session, so it no longer reads as active";
}

}  // namespace
}  // namespace qir::delegation

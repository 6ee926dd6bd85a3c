// The device-owner check as the interface meets it: a copy of the real program, with the
// test stand-in of the native check placed beside it under the shipped library's name,
// driven through its command bridge.
#include "support/app_process.hpp"
#include "support/build_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

namespace qir::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* MOVED = "Not changed: this setting changed while you were confirming. Try again.";

// One program per answer: the stand-in reads its answer from the process environment.
class OwnerCheckedProgram {
public:
    explicit OwnerCheckedProgram(const char* answer) {
        fs::create_directories(m_bin);
        std::error_code ec;
        fs::create_hard_link(test::desktop_binary(), m_bin / "qir-desktop", ec);
        if (ec) fs::copy_file(test::desktop_binary(), m_bin / "qir-desktop");
        fs::copy_file(test::local_auth_testshim(), m_bin / "libqir_local_auth.so");
        Launch launch{m_bin / "qir-desktop",
                      {std::string("QIR_TEST_LOCAL_AUTH_ANSWER=") + answer, "QIR_TEST_LOCAL_AUTH_AVAILABLE=yes",
                       "QIR_TEST_LOCAL_AUTH_CALLS=" + calls().string(), "QIR_TEST_LOCAL_AUTH_GATE=" + gate().string()}};
        m_app = std::make_unique<AppProcess>(m_dir.path() / "home", std::vector<std::string>{}, std::string{}, launch);
    }
    ~OwnerCheckedProgram() {
        m_app->terminate();
        m_app->wait_exit();
    }

    AppProcess& app() { return *m_app; }
    fs::path calls() const { return m_dir.path() / "prompts"; }
    fs::path gate() const { return m_dir.path() / "gate"; }
    std::size_t prompts() const {
        std::ifstream in(calls());
        std::size_t lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    }

    HttpAnswer call(const std::string& command, const json& args = json::object()) { return m_app->invoke(command, args.dump()); }
    json setting(const std::string& key) { return call("get_setting_value", {{"key", key}}).json(); }

private:
    TempDir m_dir;
    fs::path m_bin = m_dir.path() / "bin";
    std::unique_ptr<AppProcess> m_app;
};

struct AnswerCase {
    const char* answer;
    int status;
    json reply;
};

TEST(OwnerCheckProcess, WeakeningASettingFollowsTheOwnersAnswer) {
    const AnswerCase cases[] = {
        {"yes", 200, "weaken"},
        {"no", 400, "Not changed: The password was not accepted (Authentication failure)"},
        {"cancel", 400, "Not changed: Authentication was cancelled"},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.answer);
        OwnerCheckedProgram program(c.answer);
        ASSERT_TRUE(program.app().wait_ready()) << program.app().output();

        auto stronger = program.call("change_security_setting", {{"key", "adversarial_audit_enabled"}, {"value", "true"}});
        EXPECT_EQ(stronger.status, 200);
        EXPECT_EQ(stronger.json(), "strengthen");
        EXPECT_EQ(program.prompts(), 0u) << "strengthening needs no owner";

        auto weaker = program.call("change_security_setting", {{"key", "adversarial_audit_enabled"}, {"value", "false"}});
        EXPECT_EQ(weaker.status, c.status);
        EXPECT_EQ(weaker.json(), c.reply) << weaker.body;
        EXPECT_EQ(program.prompts(), 1u);
        EXPECT_EQ(program.setting("adversarial_audit_enabled"), c.status == 200 ? "false" : "true");
    }
}

TEST(OwnerCheckProcess, APlainSaveCannotWeakenAProtectedSetting) {
    OwnerCheckedProgram program("yes");
    ASSERT_TRUE(program.app().wait_ready()) << program.app().output();
    auto plain = program.call("save_setting", {{"key", "sensitive_auth_enabled"}, {"value", "false"}});
    EXPECT_EQ(plain.status, 400);
    EXPECT_TRUE(plain.json().get<std::string>().starts_with("SECURITY_AUTH_REQUIRED: ")) << plain.body;
    EXPECT_EQ(program.prompts(), 0u) << "a plain write never prompts";
}

TEST(OwnerCheckProcess, AConfirmationIsRefusedWhenTheValueMovedDuringThePrompt) {
    OwnerCheckedProgram program("delay");  // the stand-in holds its prompt open until the gate file exists
    ASSERT_TRUE(program.app().wait_ready()) << program.app().output();

    auto weakening = std::async(std::launch::async, [&] {
        return program.call("change_security_setting", {{"key", "sensitive_auth_enabled"}, {"value", "false"}});
    });
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (program.prompts() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(program.prompts(), 1u) << "the prompt never opened";

    // Another window strengthens the setting while the owner looks at the prompt.
    auto other = program.call("save_setting", {{"key", "sensitive_auth_enabled"}, {"value", "true"}});
    EXPECT_EQ(other.status, 200) << other.body;
    std::ofstream(program.gate()).put('x');

    auto reply = weakening.get();
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.json(), MOVED);
    EXPECT_EQ(program.setting("sensitive_auth_enabled"), "true") << "the other change stays";
}

TEST(OwnerCheckProcess, LockingAndUnlockingThroughTheBridge) {
    OwnerCheckedProgram program("yes");
    ASSERT_TRUE(program.app().wait_ready()) << program.app().output();

    EXPECT_EQ(program.call("app_lock_status").json()["locked"], false) << "every start begins unlocked";
    EXPECT_EQ(program.call("app_lock_now").status, 200);
    EXPECT_EQ(program.call("app_lock_status").json()["locked"], true);

    auto wrong_scope = program.call("local_auth_verify", {{"reason", "unlock QIR"}, {"tool", "some_tool"}}).json();
    ASSERT_TRUE(wrong_scope.is_string());
    for (const json& token : {json("not-a-token"), wrong_scope}) {
        auto refused = program.call("app_unlock", {{"authToken", token}});
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.json(), "That authorization wasn't valid. Try again.");
        EXPECT_EQ(program.call("app_lock_status").json()["locked"], true);
    }

    auto token = program.call("local_auth_verify", {{"reason", "unlock QIR"}, {"tool", "app_unlock"}}).json();
    ASSERT_TRUE(token.is_string()) << token;
    auto unlocked = program.call("app_unlock", {{"authToken", token}});
    EXPECT_EQ(unlocked.status, 200) << unlocked.body;
    EXPECT_EQ(program.call("app_lock_status").json()["locked"], false);
    EXPECT_EQ(program.call("app_unlock", {{"authToken", token}}).status, 400) << "a token is spent once";
}

}  // namespace
}  // namespace qir::test

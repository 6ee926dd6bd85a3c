// Device-owner authentication: the one-time tokens and the commands through the test
// stand-in of the native check, then the real check on a private X server, where a
// probe process shows its dialog, xdotool types into it and PAM decides.
#include "protection/local_auth.hpp"

#include "rt/runtime.hpp"
#include "rt/waiting.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "support/build_paths.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

namespace qir {
namespace {

using namespace std::chrono_literals;
using rt::testing::eventually;

std::vector<std::string> lines_of(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The commands and tokens, with the stand-in answering as each test says.
class LocalAuth : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(local_auth::load_shim(test::local_auth_testshim()));
        rt::set_clock(clock);
        ::setenv("QIR_TEST_LOCAL_AUTH_CALLS", calls.c_str(), 1);
        ::setenv("QIR_TEST_LOCAL_AUTH_GATE", gate.c_str(), 1);
        answer("yes");
    }
    void TearDown() override {
        rt::set_clock(nullptr);
        for (const char* name : {"QIR_TEST_LOCAL_AUTH_CALLS", "QIR_TEST_LOCAL_AUTH_GATE", "QIR_TEST_LOCAL_AUTH_ANSWER",
                                 "QIR_TEST_LOCAL_AUTH_AVAILABLE", "QIR_TEST_LOCAL_AUTH_BIOMETRICS"})
            ::unsetenv(name);
    }

    static void answer(const char* how) { ::setenv("QIR_TEST_LOCAL_AUTH_ANSWER", how, 1); }

    Result<nlohmann::json> command(Result<nlohmann::json> (*body)(shell::App&, const shell::Args&), nlohmann::json args,
                                   std::string name) {
        shell::Payload payload = std::move(args);
        return body(app, shell::Args(std::move(name), payload));
    }
    Result<nlohmann::json> verify(const std::string& reason, const std::string& tool) {
        return command(local_auth::local_auth_verify, {{"reason", reason}, {"tool", tool}}, "local_auth_verify");
    }
    std::string token_for(const std::string& tool) {
        auto token = verify("Confirm it's you", tool);
        EXPECT_TRUE(token) << token.error();
        return token ? token->get<std::string>() : std::string();
    }
    std::vector<std::string> shim_calls() const { return lines_of(calls); }

    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    test::TempDir dir;
    std::filesystem::path calls = dir / "calls";
    std::filesystem::path gate = dir / "gate";
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
};

TEST_F(LocalAuth, ATokenIsSpentOnceAndOnlyForItsOwnScope) {
    const std::string token = token_for("shell.run");
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << token;
    const std::string other = token_for("shell.run");
    EXPECT_NE(token, other);

    EXPECT_FALSE(local_auth::consume_auth_token("app_unlock", token)) << "another scope";
    EXPECT_FALSE(local_auth::consume_auth_token("shell.run", "00000000-0000-4000-8000-000000000000")) << "never issued";
    EXPECT_FALSE(local_auth::consume_auth_token("shell.ru", token)) << "scopes match byte for byte";
    EXPECT_TRUE(local_auth::consume_auth_token("shell.run", token)) << "a refusal for another scope does not spend it";
    EXPECT_FALSE(local_auth::consume_auth_token("shell.run", token)) << "spent";
    EXPECT_TRUE(local_auth::consume_auth_token("shell.run", other)) << "spending one leaves the others";
}

TEST_F(LocalAuth, ATokenLivesJustUnderOneHundredTwentySeconds) {
    const std::string early = token_for("app_unlock");
    const std::string late = token_for("app_unlock");
    clock->advance(119s + 999ms);
    const std::string fresh = token_for("app_unlock");
    EXPECT_TRUE(local_auth::consume_auth_token("app_unlock", early)) << "119.999 s old";
    clock->advance(1ms);
    EXPECT_FALSE(local_auth::consume_auth_token("app_unlock", late)) << "120 s old";
    clock->advance(119s + 998ms);
    EXPECT_TRUE(local_auth::consume_auth_token("app_unlock", fresh)) << "pruning removes only the expired";
}

TEST_F(LocalAuth, ThePromptGetsTheReasonAndSixtySeconds) {
    ASSERT_TRUE(verify("Turn off the phone approval for \"Pixel\"", "phone"));
    EXPECT_EQ(shim_calls(), std::vector<std::string>{"60\tTurn off the phone approval for \"Pixel\""});
}

TEST_F(LocalAuth, RefusalsCarryTheChecksTextAndIssueNoToken) {
    struct Case {
        const char* answer;
        const char* text;
    };
    const Case cases[] = {
        {"no", "The password was not accepted (Authentication failure)"},
        {"cancel", "Authentication was cancelled"},
        {"timeout", "Timed out waiting for authentication"},
        {"silent", local_auth::AUTH_FAILED},
        {"bad-utf8", "Wrong \xEF\xBF\xBD password \xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        answer(c.answer);
        auto refused = verify("Unlock QIR", "app_unlock");
        ASSERT_FALSE(refused) << c.answer;
        EXPECT_EQ(refused.error(), c.text) << c.answer;
        EXPECT_FALSE(local_auth::authenticate("Unlock QIR")) << c.answer;
    }
}

TEST_F(LocalAuth, BadArgumentsAreRefusedBeforeAnyPrompt) {
    auto nul = verify(std::string("Allow\0this", 10), "shell.run");
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), local_auth::INVALID_REASON);

    auto no_tool = command(local_auth::local_auth_verify, {{"reason", "Allow"}}, "local_auth_verify");
    ASSERT_FALSE(no_tool);
    EXPECT_EQ(no_tool.error().rfind("invalid args `tool` for command `local_auth_verify`", 0), 0u) << no_tool.error();
    auto no_reason = command(local_auth::local_auth_verify, {{"tool", "x"}}, "local_auth_verify");
    ASSERT_FALSE(no_reason);
    EXPECT_NE(no_reason.error().find("`reason`"), std::string::npos) << no_reason.error();

    EXPECT_TRUE(shim_calls().empty()) << "no prompt was shown";
}

TEST_F(LocalAuth, AuthenticateWaitsForTheOwnersAnswer) {
    answer("delay");
    auto pending = std::async(std::launch::async, [] { return local_auth::authenticate("Push to origin"); });
    ASSERT_TRUE(eventually([&] { return shim_calls().size() == 1; }));
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "answered before the owner did";
    test::write_file(gate, "");
    auto result = pending.get();
    EXPECT_TRUE(result) << result.error();
}

// The check asks for the password, so that is the method whatever the shim says of a
// fingerprint reader (fprintd may run); the record keeps its member order.
TEST_F(LocalAuth, AvailabilityNamesThePasswordMethodAndItsLabel) {
    struct Case {
        const char* available;
        const char* biometrics;
        const char* expected;
    };
    const Case cases[] = {
        {"yes", "yes", R"({"available":true,"method":"password","label":"Confirm with your password"})"},
        {"yes", "no", R"({"available":true,"method":"password","label":"Confirm with your password"})"},
        {"no", "yes", R"({"available":false,"method":"none","label":"Confirm with your password"})"},
        {"no", "no", R"({"available":false,"method":"none","label":"Confirm with your password"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.available) + " " + c.biometrics);
        ::setenv("QIR_TEST_LOCAL_AUTH_AVAILABLE", c.available, 1);
        ::setenv("QIR_TEST_LOCAL_AUTH_BIOMETRICS", c.biometrics, 1);
        shell::Payload payload = nlohmann::json::object();
        auto reply = local_auth::local_auth_available(app, shell::Args("local_auth_available", payload));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->dump(), c.expected);
    }
}

TEST_F(LocalAuth, ALibraryWithoutTheFunctionsIsNotTaken) {
    auto refused = local_auth::load_shim("libm.so.6");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("qir_local_auth_available"), std::string::npos) << refused.error();
    EXPECT_FALSE(local_auth::load_shim(dir / "missing.so"));
    EXPECT_TRUE(verify("Still the stand-in", "t")) << "the earlier shim stays in use";
}

TEST(LocalAuthPromptLock, HoldersNeverOverlapAndAnyThreadMayRelease) {
    std::atomic<int> inside{0}, most{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                std::unique_lock hold(local_auth::OWNER_PROMPT_LOCK);
                int now = ++inside;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {}
                std::this_thread::yield();
                --inside;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(most.load(), 1);

    // Taken on one thread and released on another, as a task that moves between threads does.
    std::thread([] { local_auth::OWNER_PROMPT_LOCK.lock(); }).join();
    EXPECT_FALSE(local_auth::OWNER_PROMPT_LOCK.try_lock());
    local_auth::OWNER_PROMPT_LOCK.unlock();
    ASSERT_TRUE(local_auth::OWNER_PROMPT_LOCK.try_lock());
    local_auth::OWNER_PROMPT_LOCK.unlock();
}

// ---- the real check ------------------------------------------------------------------

constexpr const char* DIALOG_TITLE = "confirm it's you";

std::string random_suffix() {
    static std::mt19937_64 rng{std::random_device{}()};
    return std::to_string(rng() % 1000000000);
}

// A local account made for the test when it runs as root, so that PAM checks a password
// the test knows, through the same helper an ordinary user's check goes through. Its name
// carries the test process's id, so an account left behind by a test process that was
// killed is removed by the next one.
class ThrowawayUser {
public:
    static constexpr const char* PREFIX = "qirauth";

    static std::unique_ptr<ThrowawayUser> create(const std::string& password) {
        if (::geteuid() != 0 || ::access("/usr/sbin/useradd", X_OK) != 0) return nullptr;
        remove_stale();
        const std::string name = PREFIX + std::to_string(::getpid()) + "r" + random_suffix();
        if (!retried({"useradd", "-M", "-N", "-s", "/usr/sbin/nologin", name})) return nullptr;
        auto user = std::unique_ptr<ThrowawayUser>(new ThrowawayUser(name));
        if (test::run_program({"sh", "-c", "printf '%s:%s\\n' \"$1\" \"$2\" | chpasswd", "sh", name, password}).status != 0)
            return nullptr;
        const passwd* entry = ::getpwnam(name.c_str());
        if (!entry) return nullptr;
        user->m_uid = entry->pw_uid;
        user->m_gid = entry->pw_gid;
        return user;
    }
    ~ThrowawayUser() {
        if (!retried({"userdel", m_name})) ADD_FAILURE() << "could not remove the test account " << m_name;
    }

    const std::string& name() const { return m_name; }
    uid_t uid() const { return m_uid; }
    gid_t gid() const { return m_gid; }
    // The command prefix that runs a program as this account.
    std::vector<std::string> run_as() const {
        return {"setpriv", "--reuid=" + std::to_string(m_uid), "--regid=" + std::to_string(m_gid), "--init-groups"};
    }

private:
    explicit ThrowawayUser(std::string name) : m_name(std::move(name)) {}

    // Another test process may hold the account files' lock for a moment.
    static bool retried(const std::vector<std::string>& args) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (test::run_program(args).status == 0) return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }

    static void remove_stale() {
        static const std::regex ours(std::string(PREFIX) + "([0-9]+)r[0-9]+");
        std::ifstream accounts("/etc/passwd");
        for (std::string line; std::getline(accounts, line);) {
            const std::string name = line.substr(0, line.find(':'));
            std::smatch match;
            if (!std::regex_match(name, match, ours)) continue;
            const auto pid = static_cast<pid_t>(std::stol(match[1].str()));
            if (::kill(pid, 0) != 0 && errno == ESRCH) test::run_program({"userdel", name});
        }
    }

    std::string m_name;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};

class LocalAuthRealShim : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = test::Xvfb::start("1024x768x24");
        if (started) xvfb = std::move(*started);
        else start_error = started.error();
        user = ThrowawayUser::create(PASSWORD);
        // The account must be able to reach the build folder (a clone inside a private /tmp
        // is not): it must run the probe and read the shim the probe loads. Otherwise the
        // check runs as the test's own user.
        if (user) {
            auto args = user->run_as();
            args.push_back(test::local_auth_probe().string());
            auto readable = user->run_as();
            for (const std::string& arg : {std::string("/usr/bin/test"), std::string("-r"), test::local_auth_shim().string()})
                readable.push_back(arg);
            if (test::run_program(args).status != 2 || test::run_program(readable).status != 0) user.reset();
        }
    }
    static void TearDownTestSuite() {
        user.reset();
        xvfb.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(xvfb) << start_error;
        if (user) {
            ASSERT_EQ(::chown(home.path().c_str(), user->uid(), user->gid()), 0);
        }
    }

    // Starts the probe, as the throwaway account when there is one.
    std::future<test::ProgramRun> probe(const std::string& mode, int timeout, const std::string& reason,
                                        std::map<std::string, std::string> env = {}) {
        std::vector<std::string> args;
        if (user) args = user->run_as();
        for (const std::string& arg : {test::local_auth_probe().string(), test::local_auth_shim().string(), mode,
                                       std::to_string(timeout), reason})
            args.push_back(arg);
        env.emplace("DISPLAY", xvfb->display());
        env.emplace("HOME", home.path().string());
        env.emplace("NO_AT_BRIDGE", "1");  // no accessibility bus to wait for
        env.emplace("GTK_A11Y", "none");
        return std::async(std::launch::async, [args, env] { return test::run_program(args, env); });
    }

    test::ProgramRun xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), {"timeout", "10", "xdotool"});
        return test::run_program(args, {{"DISPLAY", xvfb->display()}});
    }

    // The dialog's window, once it is shown.
    std::string dialog() {
        std::string window;
        eventually([&] {
            window = xdotool({"search", "--onlyvisible", "--name", DIALOG_TITLE}).output;
            return !window.empty();
        });
        if (auto end = window.find('\n'); end != std::string::npos) window.resize(end);
        return window;
    }

    // Gives the dialog the X input focus (retried: a window that has just been mapped may
    // refuse it for a moment), then types into it through XTest and presses `key`.
    // Two runs, since `type` takes every word after it as text to type.
    void type_and_press(const std::string& window, const std::string& text, const std::string& key) {
        ASSERT_TRUE(eventually([&] {
            xdotool({"windowfocus", "--sync", window});
            auto focus = xdotool({"getwindowfocus"}).output;
            return focus == window + "\n";
        })) << "the dialog never got the input focus";
        if (!text.empty()) {
            auto typed = xdotool({"type", "--delay", "15", text});
            ASSERT_EQ(typed.status, 0) << typed.errors;
        }
        auto pressed = xdotool({"key", key});
        ASSERT_EQ(pressed.status, 0) << pressed.errors;
    }

    static constexpr const char* PASSWORD = "Corr3ct horse!";
    static inline std::unique_ptr<test::Xvfb> xvfb;
    static inline std::string start_error;
    static inline std::unique_ptr<ThrowawayUser> user;
    test::TempDir home;
};

TEST_F(LocalAuthRealShim, AWrongPasswordIsRefusedByPam) {
    for (const char* mode : {"own-loop", "host-loop"}) {
        auto run = probe(mode, 60, "Allow the test to change a protected setting");
        const std::string window = dialog();
        ASSERT_FALSE(window.empty()) << mode << ": no dialog";
        type_and_press(window, "not the password", "Return");
        ASSERT_FALSE(HasFatalFailure());
        auto done = run.get();
        EXPECT_EQ(done.status, 1) << mode << ": " << done.output << done.errors;
        EXPECT_NE(done.output.find("available=1\n"), std::string::npos) << done.output;
        // PAM's own text for a refused password; no other part of the check produces it.
        EXPECT_NE(done.output.find("refused: The password was not accepted (Authentication failure)"), std::string::npos)
            << mode << ": " << done.output << done.errors;
    }
}

TEST_F(LocalAuthRealShim, TheRightPasswordIsAccepted) {
    if (!user) GTEST_SKIP() << "needs root and useradd to make an account whose password the test knows";
    for (const char* mode : {"own-loop", "host-loop"}) {
        auto run = probe(mode, 60, "Unlock QIR");
        const std::string window = dialog();
        ASSERT_FALSE(window.empty()) << mode << ": no dialog";
        type_and_press(window, PASSWORD, "Return");
        ASSERT_FALSE(HasFatalFailure());
        auto done = run.get();
        EXPECT_EQ(done.status, 0) << mode << ": " << done.output << done.errors;
        EXPECT_NE(done.output.find("\nverified\n"), std::string::npos) << done.output;
    }
}

TEST_F(LocalAuthRealShim, CancelAndTimeOutEndThePrompt) {
    auto cancelled = probe("own-loop", 60, "Unlock QIR");
    const std::string window = dialog();
    ASSERT_FALSE(window.empty());
    type_and_press(window, "", "Escape");
    ASSERT_FALSE(HasFatalFailure());
    auto done = cancelled.get();
    EXPECT_EQ(done.status, 1);
    EXPECT_NE(done.output.find("refused: Authentication was cancelled"), std::string::npos) << done.output << done.errors;

    auto unanswered = probe("host-loop", 1, "Unlock QIR").get();
    EXPECT_EQ(unanswered.status, 1);
    EXPECT_NE(unanswered.output.find("refused: Timed out waiting for authentication"), std::string::npos)
        << unanswered.output << unanswered.errors;
}

// A PAM stack that never answers once the password is given (a module waiting for a
// fingerprint reader, a stuck lookup): the check gives up after its time limit. PAM's
// pam_authenticate is replaced, in the probe only, by one that never returns.
TEST_F(LocalAuthRealShim, APamCheckThatNeverAnswersTimesOut) {
    std::vector<std::string> args;
    if (user) args = user->run_as();
    // The outer limit only ends the probe should the check hang for good.
    for (const std::string& arg : {std::string("timeout"), std::string("--kill-after=5"), std::string("60"),
                                   test::local_auth_probe().string(), test::local_auth_shim().string(), std::string("own-loop"),
                                   std::string("8"), std::string("Unlock QIR")})
        args.push_back(arg);
    std::map<std::string, std::string> env{{"DISPLAY", xvfb->display()},
                                           {"HOME", home.path().string()},
                                           {"NO_AT_BRIDGE", "1"},
                                           {"GTK_A11Y", "none"},
                                           {"LD_PRELOAD", test::local_auth_stuck_pam().string()}};
    auto run = std::async(std::launch::async, [args, env] { return test::run_program(args, env); });
    const std::string window = dialog();
    ASSERT_FALSE(window.empty()) << "no dialog";
    type_and_press(window, "x", "Return");
    ASSERT_FALSE(HasFatalFailure());
    auto done = run.get();
    EXPECT_EQ(done.status, 1) << done.output << done.errors;
    EXPECT_NE(done.output.find("refused: Timed out waiting for authentication"), std::string::npos) << done.output << done.errors;
}

TEST_F(LocalAuthRealShim, WithoutADisplayItFailsClosed) {
    auto done = probe("own-loop", 60, "Unlock QIR", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}).get();
    EXPECT_EQ(done.status, 1) << done.output << done.errors;
    EXPECT_NE(done.output.find("available=0\n"), std::string::npos) << done.output;
    EXPECT_NE(done.output.find("refused: No display is available to ask for your password"), std::string::npos) << done.output;
}

}  // namespace
}  // namespace qir

// The app lock: the idle check on the manual clock, the four commands, and what every
// change leaves behind (the flag other subsystems read, the event, the audit row, the log).
#include "protection/app_lock.hpp"

#include "storage/settings.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "core/log.hpp"
#include "storage/audit.hpp"
#include "storage/db_open.hpp"
#include "storage/db_support.hpp"
#include "protection/local_auth.hpp"
#include "support/build_paths.hpp"
#include "support/db_keys.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace qir {
namespace {

using namespace std::chrono_literals;

std::uint64_t seconds_of(rt::WallTime at) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count());
}

class AppLock : public test::DbFixture {
protected:
    void SetUp() override {
        test::DbFixture::SetUp();
        ASSERT_TRUE(audit::drain_deferred(30s)) << "an earlier test left entries behind";
        app = std::make_unique<shell::App>(shell::Paths{data, dir.path() / "logs"});
        auto conn = db::open_encrypted(db_path, test::raw_db_key('7'));
        ASSERT_TRUE(conn) << conn.error().message;
        state = db::manage(*app, std::move(*conn));
        app->events().listen([this](const shell::Event& e) {
            if (e.name != app_lock::EVENT) return;  // settings writes announce themselves too
            std::lock_guard guard(events_lock);
            events.push_back(e.name + " " + e.payload_json);
        });
        log::configure({.file = log_file, .to_stdout = false});
        ASSERT_TRUE(local_auth::load_shim(test::local_auth_testshim()));
        ::setenv("QIR_TEST_LOCAL_AUTH_ANSWER", "yes", 1);
        app_lock::LOCKED = false;
        app_lock::LAST_ACTIVITY = 0;
        start = clock->steady_now();
    }
    void TearDown() override {
        loop.stop();
        rt::settle();
        ::unsetenv("QIR_TEST_LOCAL_AUTH_ANSWER");
        log::configure({.file = {}, .to_stdout = true});
        EXPECT_TRUE(audit::drain_deferred(30s));
        app_lock::LOCKED = false;
        app_lock::LAST_ACTIVITY = 0;
        state.reset();
        app.reset();
        test::DbFixture::TearDown();
    }

    void minutes(const std::string& value) { ASSERT_TRUE(settings::write_string(*app, app_lock::MINUTES_KEY, value)); }

    // Moves the clock to `at` after the loop started, stopping at every check on the way as
    // real time would, so each check runs at its own time and the next is due 15 s later.
    void advance_to(rt::Duration at) {
        for (;;) {
            const auto now = std::chrono::duration_cast<rt::Duration>(clock->steady_now() - start);
            if (now >= at) break;
            const rt::Duration next_check = (now / app_lock::CHECK_PERIOD + 1) * app_lock::CHECK_PERIOD;
            clock->advance(std::min(at, next_check) - now);
            rt::settle();
        }
        rt::settle();
    }
    std::uint64_t now_seconds() const { return seconds_of(clock->now()); }

    Result<nlohmann::json> command(Result<nlohmann::json> (*body)(shell::App&, const shell::Args&), nlohmann::json args = nlohmann::json::object()) {
        std::string name = "app_lock_command";
        shell::Payload payload = std::move(args);
        return body(*app, shell::Args(name, payload));
    }
    std::string token_for(const std::string& tool) {
        std::string name = "local_auth_verify";
        shell::Payload payload = nlohmann::json{{"reason", "Unlock QIR"}, {"tool", tool}};
        auto token = local_auth::local_auth_verify(*app, shell::Args(name, payload));
        EXPECT_TRUE(token) << token.error();
        return token ? token->get<std::string>() : std::string();
    }
    Result<nlohmann::json> unlock(const std::string& token) { return command(app_lock::app_unlock, {{"authToken", token}}); }
    // The reply as sent: a record whose members keep their order.
    nlohmann::ordered_json status() {
        std::string name = "app_lock_status";
        shell::Payload payload = nlohmann::json::object();
        return app_lock::app_lock_status(*app, shell::Args(name, payload)).value();
    }

    std::vector<std::string> seen() {
        std::lock_guard guard(events_lock);
        return events;
    }
    // The app-lock rows of the audit log as "target outcome", with their detail checked empty.
    std::vector<std::string> audited() {
        EXPECT_TRUE(audit::drain_deferred(30s));
        auto conn = state->lock();
        std::vector<std::string> rows;
        for (auto& row : audit::read_chain(conn)) {
            if (row.action_type != "app_lock") continue;
            EXPECT_EQ(row.detail, "");
            rows.push_back(row.target + " " + row.outcome);
        }
        return rows;
    }
    std::size_t logged(const std::string& line) {
        std::string text = test::read_file(log_file);
        std::size_t count = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
        return count;
    }

    std::unique_ptr<shell::App> app;
    std::shared_ptr<db::DbState> state;
    std::filesystem::path log_file = dir / "qir.log";
    rt::Timer loop;
    rt::SteadyTime start;
    std::mutex events_lock;  // guards events; the idle check emits from a pool thread
    std::vector<std::string> events;
};

const std::string LOCKED_EVENT = R"(app-lock-changed {"locked":true})";
const std::string UNLOCKED_EVENT = R"(app-lock-changed {"locked":false})";

TEST_F(AppLock, WithoutActivityTheFirstCheckStartsTheIdleClock) {
    minutes("5");
    loop = app_lock::spawn_auto_lock(*app);
    advance_to(15s - 1ms);
    EXPECT_EQ(app_lock::LAST_ACTIVITY.load(), 0u);
    advance_to(15s);
    EXPECT_EQ(app_lock::LAST_ACTIVITY.load(), now_seconds()) << "the first check, 15 s after start, records the time";

    advance_to(315s - 1ms);
    EXPECT_FALSE(app_lock::LOCKED) << "the check at 300 s saw only 285 s of idle time";
    advance_to(315s);
    EXPECT_TRUE(app_lock::LOCKED) << "the first check at least 300 s after the idle clock started";
    advance_to(600s);
    EXPECT_EQ(seen(), std::vector<std::string>{LOCKED_EVENT});
    EXPECT_EQ(audited(), std::vector<std::string>{"app_lock_now locked"});
    EXPECT_EQ(logged(app_lock::LOCKED_LOG), 1u);
}

TEST_F(AppLock, ActivityAndUnlockRestartTheIdleClockButActivityWhileLockedDoesNot) {
    minutes("2");
    loop = app_lock::spawn_auto_lock(*app);
    advance_to(60s);
    ASSERT_TRUE(command(app_lock::app_touch_activity));
    const std::uint64_t touched = now_seconds();
    advance_to(180s - 1ms);
    EXPECT_FALSE(app_lock::LOCKED);
    advance_to(180s);
    ASSERT_TRUE(app_lock::LOCKED) << "120 s after the activity at 60 s";

    advance_to(190s);
    ASSERT_TRUE(command(app_lock::app_touch_activity));
    EXPECT_EQ(app_lock::LAST_ACTIVITY.load(), touched) << "activity while locked is not recorded";

    advance_to(200s);
    ASSERT_TRUE(unlock(token_for("app_unlock")));
    EXPECT_EQ(app_lock::LAST_ACTIVITY.load(), now_seconds()) << "unlocking restarts the idle clock";
    advance_to(330s - 1ms);
    EXPECT_FALSE(app_lock::LOCKED) << "only 115 s idle at the check at 315 s";
    advance_to(330s);
    EXPECT_TRUE(app_lock::LOCKED);
    EXPECT_EQ(seen(), (std::vector<std::string>{LOCKED_EVENT, UNLOCKED_EVENT, LOCKED_EVENT}));
}

TEST_F(AppLock, TheSettingIsAnUnsignedNumberWithAnOptionalPlus) {
    EXPECT_EQ(app_lock::auto_lock_minutes(*app), 0u) << "absent";
    struct Case {
        const char* stored;
        std::uint64_t minutes;
    };
    const Case cases[] = {
        {"5", 5},       {"+2", 2},        {"0", 0},      {"007", 7},    {"-5", 0},
        {" 5", 0},      {"5 ", 0},        {"", 0},       {"+", 0},      {"++2", 0},
        {"2.5", 0},     {"abc", 0},       {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", 0},
    };
    for (const auto& c : cases) {
        minutes(c.stored);
        EXPECT_EQ(app_lock::auto_lock_minutes(*app), c.minutes) << '"' << c.stored << '"';
    }
    ASSERT_TRUE(settings::store_set(*app, app_lock::MINUTES_KEY, 5));
    EXPECT_EQ(app_lock::auto_lock_minutes(*app), 0u) << "a JSON number is not a stored text";
}

TEST_F(AppLock, SettingsThatReadAsZeroNeverLock) {
    loop = app_lock::spawn_auto_lock(*app);
    rt::Duration at = 0s;
    for (const char* stored : {"0", "-5", " 5", "18446744073709551616"}) {
        minutes(stored);
        at += 1h;
        advance_to(at);
        EXPECT_FALSE(app_lock::LOCKED) << stored;
        EXPECT_EQ(status()["seconds_remaining"], nullptr) << stored;
        EXPECT_EQ(app_lock::LAST_ACTIVITY.load(), 0u) << stored << ": an idle check that is off records nothing";
    }
    // A change takes effect at the next check.
    minutes("1");
    at += 15s;
    advance_to(at);
    EXPECT_EQ(app_lock::LAST_ACTIVITY.load(), now_seconds());
    advance_to(at + 60s);
    EXPECT_TRUE(app_lock::LOCKED);
}

TEST_F(AppLock, StatusCountsDownFromTheLastActivity) {
    minutes("2");
    EXPECT_EQ(status().dump(), R"({"locked":false,"timeout_minutes":2,"seconds_remaining":120})") << "no activity yet";
    ASSERT_TRUE(command(app_lock::app_touch_activity));
    const auto touched_at = clock->now();
    clock->advance(60s);
    EXPECT_EQ(status().dump(), R"({"locked":false,"timeout_minutes":2,"seconds_remaining":60})");
    clock->advance(100s);
    EXPECT_EQ(status()["seconds_remaining"], 0) << "never below zero";
    clock->set_wall(touched_at - 30s);
    EXPECT_EQ(status()["seconds_remaining"], 120) << "a clock that went back counts as no idle time";

    ASSERT_TRUE(command(app_lock::app_lock_now));
    EXPECT_EQ(status().dump(), R"({"locked":true,"timeout_minutes":2,"seconds_remaining":null})");
}

TEST_F(AppLock, LockingTwiceLocksOnce) {
    auto first = command(app_lock::app_lock_now);
    auto second = command(app_lock::app_lock_now);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, nullptr);
    EXPECT_EQ(*second, nullptr);
    // What approvals and automation consents read before they act.
    EXPECT_TRUE(app_lock::LOCKED.load());
    EXPECT_EQ(seen(), std::vector<std::string>{LOCKED_EVENT});
    EXPECT_EQ(audited(), std::vector<std::string>{"app_lock_now locked"});
    EXPECT_EQ(logged(app_lock::LOCKED_LOG), 1u);
}

TEST_F(AppLock, UnlockNeedsALiveOwnerTokenOfItsOwnScope) {
    ASSERT_TRUE(command(app_lock::app_lock_now));
    const std::string expired = token_for("app_unlock");
    clock->advance(120s);
    const std::string other_scope = token_for("shell.run");
    const std::string spent = token_for("app_unlock");
    ASSERT_TRUE(local_auth::consume_auth_token("app_unlock", spent));
    for (const std::string& token : {other_scope, spent, expired, std::string("made-up")}) {
        auto refused = unlock(token);
        ASSERT_FALSE(refused) << token;
        EXPECT_EQ(refused.error(), app_lock::TOKEN_REFUSED);
        EXPECT_TRUE(app_lock::LOCKED.load()) << token;
    }
    auto missing = command(app_lock::app_unlock);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("`authToken`"), std::string::npos) << missing.error();
    EXPECT_TRUE(local_auth::consume_auth_token("shell.run", other_scope)) << "a refusal spends no token of another scope";

    EXPECT_EQ(audited(), (std::vector<std::string>{"app_lock_now locked", "app_unlock rejected", "app_unlock rejected",
                                                   "app_unlock rejected", "app_unlock rejected"}));
    EXPECT_EQ(seen(), std::vector<std::string>{LOCKED_EVENT}) << "no unlock was announced";
    EXPECT_EQ(logged(app_lock::UNLOCKED_LOG), 0u);
}

TEST_F(AppLock, AnAcceptedUnlockClearsTheFlagOnceItsTokenIsSpent) {
    ASSERT_TRUE(command(app_lock::app_lock_now));
    clock->advance(45s);
    const std::string token = token_for("app_unlock");
    auto unlocked = unlock(token);
    ASSERT_TRUE(unlocked) << unlocked.error();
    EXPECT_EQ(*unlocked, nullptr);
    EXPECT_FALSE(app_lock::LOCKED.load());
    EXPECT_EQ(app_lock::LAST_ACTIVITY.load(), now_seconds());
    EXPECT_FALSE(unlock(token)) << "the token was spent";

    // Unlocking when not locked runs the same way.
    ASSERT_TRUE(unlock(token_for("app_unlock")));
    EXPECT_EQ(seen(), (std::vector<std::string>{LOCKED_EVENT, UNLOCKED_EVENT, UNLOCKED_EVENT}));
    EXPECT_EQ(audited(), (std::vector<std::string>{"app_lock_now locked", "app_unlock unlocked", "app_unlock rejected",
                                                   "app_unlock unlocked"}));
    EXPECT_EQ(logged(app_lock::UNLOCKED_LOG), 2u);
}

}  // namespace
}  // namespace qir

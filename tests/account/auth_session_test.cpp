// The session after sign-in against the fake platform: validation (offline is not expired),
// sign-out with its tables, its time limit and the active site.
#include "account/auth.hpp"

#include "account/auth_session.hpp"
#include "account/platform_fixture.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/db_support.hpp"
#include "tools/approval_gate.hpp"
#include "turns/run_scope.hpp"

#include <future>

namespace qir::auth {
namespace {

using namespace std::chrono_literals;
using test::FakePlatform;
using test::PlatformReply;

class Session : public test::PlatformFixture {
protected:
    void SetUp() override {
        PlatformFixture::SetUp();
        // The application's schema in a file without a key: the key's derivation would cost
        // most of each test's time and is not what these tests look at.
        auto conn = db::open_encrypted(dir / "qir_cache.db", "");
        ASSERT_TRUE(conn) << conn.error().message;
        database = db::manage(app, std::move(*conn));
    }

    // One row in every table sign-out empties (parents first, for the foreign keys).
    void fill_tables() {
        auto conn = database->lock();
        test::run_sql(conn, R"(
            INSERT INTO clients (id, name) VALUES ('c1', 'Client');
            INSERT INTO metrics (client_id, label, value) VALUES ('c1', 'visits', '10');
            INSERT INTO alerts (client_id, severity, message) VALUES ('c1', 'critical', 'down');
            INSERT INTO activity_feed (id, product, event_type, summary, occurred_at) VALUES ('a1', 'seo', 'x', 's', 't');
            INSERT INTO insights (id, category, title, description, product, impact) VALUES ('i1', 'c', 't', 'd', 'p', 'high');
            INSERT INTO product_reports (client_id, product) VALUES ('c1', 'seo');
            INSERT INTO leads (id, client_id) VALUES ('l1', 'c1');
            INSERT INTO automations (id) VALUES ('auto1');
            INSERT INTO automation_runs (id, automation_id) VALUES ('run1', 'auto1');
            INSERT INTO webhooks (id, name) VALUES ('w1', 'hook');
            INSERT INTO webhook_deliveries (id, webhook_id, event) VALUES ('d1', 'w1', 'e');
            INSERT INTO admin_cache (cache_key) VALUES ('k');
            INSERT INTO background_tasks (id, title, prompt) VALUES ('t1', 'task', 'p');
            INSERT INTO sync_meta (key, value) VALUES ('last_sync', 'now');
        )");
    }
    std::map<std::string, std::string> row_counts() {
        auto conn = database->lock();
        std::map<std::string, std::string> counts;
        for (const char* table : SIGN_OUT_TABLES)
            counts[table] = test::query_text(conn, fmt::format("SELECT count(*) FROM {}", table)).value_or("?");
        counts["automations"] = test::query_text(conn, "SELECT count(*) FROM automations").value_or("?");
        return counts;
    }
    static std::map<std::string, std::string> all(const char* count) {
        std::map<std::string, std::string> counts;
        for (const char* table : SIGN_OUT_TABLES) counts[table] = count;
        counts["automations"] = "1";  // not an account table: kept
        return counts;
    }

    std::shared_ptr<db::DbState> database;
};

TEST_F(Session, ValidateRenewsTheSession) {
    sign_in();
    const std::string before = *secret(ACCESS_TOKEN);
    auto state = validate_auth(app);
    EXPECT_TRUE(state.authenticated);
    EXPECT_EQ(state.user->id, "42");
    EXPECT_NE(*secret(ACCESS_TOKEN), before);
    EXPECT_EQ(platform.count("POST", FakePlatform::REFRESH), 1u);
}

TEST_F(Session, ValidateWhileSignedOutAsksNothing) {
    auto state = validate_auth(app);
    EXPECT_FALSE(state.authenticated);
    EXPECT_TRUE(platform.requests().empty());
}

TEST_F(Session, ValidateSignsOutLocallyWhenTheServiceRefusesTheSession) {
    sign_in();
    fill_tables();
    platform.revoke_refresh_tokens();
    auto state = validate_auth(app);
    EXPECT_EQ(to_json(state).dump(), fmt::format(R"({{"authenticated":false,"user":null,"base_url":"{}"}})", platform.base_url()));
    EXPECT_FALSE(secret(ACCESS_TOKEN));
    EXPECT_FALSE(secret(REFRESH_TOKEN));
    EXPECT_FALSE(stored("auth_user"));
    EXPECT_EQ(row_counts(), all("1")) << "no table is emptied";
    EXPECT_TRUE(platform.requests_to("POST", FakePlatform::DEACTIVATE_DEVICE).empty());
    EXPECT_TRUE(events_named(SESSION_EXPIRED_EVENT).empty());

    // Inside the back-off that refusal started, validation still signs out.
    sign_in();
    EXPECT_FALSE(validate_auth(app).authenticated);
    EXPECT_FALSE(secret(ACCESS_TOKEN));
    EXPECT_EQ(platform.count("POST", FakePlatform::REFRESH), 1u);
}

TEST_F(Session, ValidateKeepsTheSessionWhileTheServiceIsUnreachable) {
    sign_in();
    fill_tables();
    const auto access = secret(ACCESS_TOKEN);
    const auto refresh = secret(REFRESH_TOKEN);
    struct Case {
        const char* label;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"closed port", [&] {
             FakePlatform gone;
             ASSERT_TRUE(settings::write_string(app, "api_base_url", gone.base_url()));
         }},
        {"server error", [&] {
             ASSERT_TRUE(settings::write_string(app, "api_base_url", platform.base_url()));
             platform.reply_once("POST", FakePlatform::REFRESH, {{502, "bad gateway", "text/plain"}});
         }},
        {"a reply that is not the service's", [&] {
             platform.reply_once("POST", FakePlatform::REFRESH, {{200, "<html>captive portal</html>", "text/html"}});
         }},
        {"inside the back-off after being offline", [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (std::string(c.label) != "inside the back-off after being offline") reset_refresh_state();
        c.arrange();
        auto state = validate_auth(app);
        EXPECT_TRUE(state.authenticated);
        EXPECT_EQ(state.user->email, "owner@example.com");
        EXPECT_EQ(secret(ACCESS_TOKEN), access);
        EXPECT_EQ(secret(REFRESH_TOKEN), refresh);
        EXPECT_TRUE(stored("auth_user"));
    }
    EXPECT_EQ(row_counts(), all("1"));

    // Back online, the same session renews.
    clock->advance(backoff_after(1));
    auto state = validate_auth(app);
    EXPECT_TRUE(state.authenticated);
    EXPECT_NE(secret(ACCESS_TOKEN), access);
}

TEST_F(Session, LogoutDeactivatesTheDeviceAndEmptiesTheAccountTables) {
    sign_in();
    fill_tables();
    const std::string token = *secret(ACCESS_TOKEN);
    ASSERT_TRUE(settings::set_string(app, "auth_pending_email", "someone@example.com"));
    ASSERT_TRUE(logout(app));

    auto deactivated = platform.requests_to("POST", FakePlatform::DEACTIVATE_DEVICE);
    ASSERT_EQ(deactivated.size(), 1u);
    EXPECT_EQ(deactivated[0].bearer(), token);
    EXPECT_EQ(deactivated[0].header("X-Client-Type"), "qir-desktop");
    EXPECT_EQ(deactivated[0].json(), (nlohmann::json{{"device_id", *settings::get_string(app, "device_id")}}));

    EXPECT_EQ(row_counts(), all("0"));
    EXPECT_FALSE(secret(ACCESS_TOKEN));
    EXPECT_FALSE(secret(REFRESH_TOKEN));
    EXPECT_FALSE(stored("auth_user"));
    EXPECT_FALSE(read_auth_user(app).authenticated);
    // What sign-out keeps.
    EXPECT_TRUE(settings::get_string(app, "device_id"));
    EXPECT_EQ(settings::get_string(app, "api_base_url"), platform.base_url());
    EXPECT_EQ(settings::get_string(app, "auth_pending_email"), "someone@example.com");
    EXPECT_TRUE(events_named(SESSION_EXPIRED_EVENT).empty());
}

TEST_F(Session, LogoutWhileSignedOutSendsNothingAndStillEmptiesTheTables) {
    fill_tables();
    ASSERT_TRUE(logout(app));
    EXPECT_TRUE(platform.requests_to("POST", FakePlatform::DEACTIVATE_DEVICE).empty());
    EXPECT_EQ(row_counts(), all("0"));
}

TEST_F(Session, LogoutGoesOnAfterARefusedDeactivation) {
    sign_in();
    fill_tables();
    platform.expire_access_tokens();  // the deactivation answers 401
    ASSERT_TRUE(logout(app));
    EXPECT_EQ(platform.count("POST", FakePlatform::DEACTIVATE_DEVICE), 1u);
    EXPECT_EQ(platform.count("POST", FakePlatform::REFRESH), 0u) << "sign-out does not renew a session it ends";
    EXPECT_EQ(row_counts(), all("0"));
}

TEST_F(Session, LogoutAgainstASilentServiceEndsAtItsTimeLimit) {
    sign_in();
    fill_tables();
    platform.hold("POST", FakePlatform::DEACTIVATE_DEVICE);
    auto done = std::async(std::launch::async, [&] { return logout(app); });
    ASSERT_TRUE(platform.wait_held("POST", FakePlatform::DEACTIVATE_DEVICE, 1));
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);

    clock->advance(DEACTIVATE_TIME_LIMIT - 1s);
    // libcurl looks at the clock about once a second while it waits.
    EXPECT_EQ(done.wait_for(1500ms), std::future_status::timeout) << "ended before its limit";
    clock->advance(1s);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "still waiting after the 5 s limit";
    ASSERT_TRUE(done.get());
    EXPECT_EQ(row_counts(), all("0"));
    EXPECT_FALSE(secret(ACCESS_TOKEN));
    platform.release("POST", FakePlatform::DEACTIVATE_DEVICE);
}

TEST_F(Session, LogoutClearsTheActiveSiteAndWithdrawsSiteBoundApprovals) {
    auto queue = std::make_shared<approval_gate::ApprovalQueueState>();
    app.state().manage(queue);
    (*queue->pending.lock())["site-bound"].id = "site-bound";
    (*queue->pending.lock())["site-bound"].site_domain = "example.com";
    (*queue->pending.lock())["unbound"].id = "unbound";
    run_scope::set_active_site("example.com");
    sign_in();
    ASSERT_TRUE(logout(app));
    EXPECT_EQ(run_scope::active_site(), std::nullopt);
    EXPECT_FALSE(queue->pending.lock()->contains("site-bound"));
    EXPECT_TRUE(queue->withdrawn.lock()->contains("site-bound"));
    EXPECT_TRUE(queue->pending.lock()->contains("unbound"));
    auto expired = events_named(site_scope::APPROVAL_EXPIRED_EVENT);
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].payload_json, R"({"id":"site-bound","reason":"withdrawn"})");
}

TEST_F(Session, ADatabaseFailureStopsTheBatchAndKeepsWhatWasEmptied) {
    fill_tables();
    {
        auto conn = database->lock();
        test::run_sql(conn, "DROP TABLE insights");
    }
    auto result = logout(app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no such table: insights");
    auto counts = row_counts();
    EXPECT_EQ(counts["clients"], "0");
    EXPECT_EQ(counts["activity_feed"], "0");
    EXPECT_EQ(counts["leads"], "1") << "tables after the failure are left";
}

}  // namespace
}  // namespace qir::auth

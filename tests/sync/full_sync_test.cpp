// The account data sync against the fake platform, checked by SQL on the database file:
// the reply readers, each step's writes, pruning, the events and what is announced once.
#include "sync/sync.hpp"

#include "account/platform_fixture.hpp"
#include "integrations/webhook_store.hpp"
#include "integrations/webhooks.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/db_support.hpp"
#include "storage/sync_meta.hpp"
#include "sync/sync_tables.hpp"
#include "workflows/automations.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace qir::sync {
namespace {

using nlohmann::json;
using test::PlatformReply;

json client_element(const json& client) { return {{"client", client}}; }

class FullSync : public test::PlatformFixture {
protected:
    void SetUp() override {
        PlatformFixture::SetUp();
        auto conn = db::open_encrypted(dir / "qir_cache.db", "");
        ASSERT_TRUE(conn) << conn.error().message;
        database = db::manage(app, std::move(*conn));
        engine = app.state().manage(std::make_shared<automations::AutomationEngineState>());
        sign_in();
    }

    void script(const std::string& target, const json& body, int status = 200) {
        platform.reply("GET", target, PlatformReply::json(status, body));
    }

    // Two clients: c1 uses every product, c2 only the uptime one.
    void script_account() {
        script("/api/qir/clients/?scope=personal",
               json::array({client_element({{"id", "c1"},
                                            {"name", "Acme"},
                                            {"domain", ""},
                                            {"slug", "acme"},
                                            {"plan", nullptr},
                                            {"products", {"seo", 5, "torvan", "uptime"}},
                                            {"sites_by_product", {{"seo", json::array()}, {"ads", {{{"domain", "x.com"}}}}}}}),
                            client_element({{"id", "c2"}, {"name", "Beta"}, {"plan", ""}, {"products", {"uptime"}}}),
                            json{{"other", 1}}, client_element({{"id", "c3"}})}));
        script("/api/qir/clients/c1/summary/",
               {{"client", {{"id", "c1"}, {"name", "Acme"}, {"products", {"seo", "torvan", "uptime"}}}},
                {"metrics",
                 {{{"label", "visits"}, {"value", "12"}, {"change", 5}, {"period", "7d"}, {"product", "seo"}},
                  {{"label", "numeric"}, {"value", 12}, {"period", "7d"}, {"product", "seo"}},
                  {{"label", "flat"}, {"value", "1"}, {"period", "7d"}, {"product", "seo"}}}},
                {"alerts",
                 {{{"severity", "critical"}, {"message", "site down"}, {"product", "uptime"}},
                  {{"severity", "warning"}, {"message", "slow"}, {"product", "seo"}, {"timestamp", "t1"}},
                  {{"severity", "info"}, {"message", "fyi"}, {"product", "seo"}}}}});
        script("/api/qir/clients/c2/summary/", {{"metrics", json::array()}});  // no "client": this summary fails
        script("/api/qir/sync/", {{"activity",
                                   {{{"id", "a1"}, {"product", "seo"}, {"event_type", "e"}, {"summary", "s"}, {"occurred_at", "t"}},
                                    {{"id", "a2"}, {"product", "seo"}, {"event_type", "e"}, {"occurred_at", "t"}}}}});
        script("/api/qir/insights/", json::array({insight("g1")}));
        script("/api/qir/insights/?client_id=c1", json::array({insight("i1")}));
        json broken = insight("i2");
        broken.erase("impact");
        script("/api/qir/insights/?client_id=c2", json::array({broken}));
        script("/api/qir/query/seo/report/", {{"product", "seo"},
                                              {"product_label", "SEO"},
                                              {"report_type", "weekly"},
                                              {"generated_at", "g"},
                                              {"tier_name", "Gold"},
                                              {"sections", {{{"title", "T"}, {"content_type", "table"}, {"data", {1, 2}}}}}});
        json leads = json::array();
        for (int i = 1; i <= 7; ++i)
            leads.push_back({{"id", "l" + std::to_string(i)}, {"name", "N" + std::to_string(i)}, {"email", "e" + std::to_string(i)},
                             {"status", "new"}, {"created_at", "2026-01-0" + std::to_string(i)}});
        leads.push_back({{"id", "cap"}, {"status", "New"}, {"created_at", "2026-02-01"}});
        leads.push_back({{"id", 17}, {"status", "won"}, {"score", 7.5}, {"value", 3}});
        leads.push_back({{"name", "no id"}});
        script("/api/qir/leads/?client_id=c1", {{"leads", leads}});
    }

    static json insight(const std::string& id) {
        return {{"id", id}, {"category", "c"}, {"title", "t"}, {"description", "d"}, {"product", "seo"}, {"impact", "high"},
                {"suggested_action", nullptr}};
    }

    std::optional<std::string> sql(const std::string& query) {
        auto conn = database->lock();
        return test::query_text(conn, query);
    }

    std::vector<automations::AutomationEvent> queued() {
        auto queue = engine->queue.lock();
        return {queue->begin(), queue->end()};
    }

    std::shared_ptr<db::DbState> database;
    std::shared_ptr<automations::AutomationEngineState> engine;
};

TEST_F(FullSync, StoresEveryStepByTheReadingRules) {
    script_account();
    auto done = full_sync(app);
    ASSERT_TRUE(done) << done.error();

    // Clients: unreadable elements dropped; slug for an empty domain; null plan is "Unknown".
    EXPECT_EQ(sql("SELECT group_concat(id, ',') FROM (SELECT id FROM clients ORDER BY id)"), "c1,c2");
    EXPECT_EQ(sql("SELECT domain || '|' || plan || '|' || products || '|' || sites_by_product FROM clients WHERE id = 'c2'"),
              "||[\"uptime\"]|{}");
    // c1's row was written last by its summary.
    EXPECT_EQ(sql("SELECT plan FROM clients WHERE id = 'c1'"), "Unknown");
    // Metrics: a numeric value drops the metric; change 5 is 5.0, a missing one NULL.
    EXPECT_EQ(sql("SELECT group_concat(label || ':' || ifnull(change, 'NULL'), ',') FROM metrics WHERE client_id = 'c1'"),
              "visits:5.0,flat:NULL");
    EXPECT_EQ(sql("SELECT group_concat(severity || ':' || timestamp, ',') FROM alerts WHERE client_id = 'c1'"),
              "critical:,warning:t1,info:");
    // Activity: the entry without a summary is dropped; stored under the first client by name.
    EXPECT_EQ(sql("SELECT group_concat(id || '@' || client_id, ',') FROM activity_feed"), "a1@c1");
    // Insights: global with an empty client id; c2's broken reply stored nothing.
    EXPECT_EQ(sql("SELECT group_concat(id || '@' || client_id || ':' || ifnull(suggested_action, 'NULL'), ',') FROM insights ORDER BY id"),
              "g1@:NULL,i1@c1:NULL");
    EXPECT_EQ(sql("SELECT product || '|' || product_label || '|' || sections FROM product_reports WHERE client_id = 'c1'"),
              R"(seo|SEO|[{"title":"T","content_type":"table","data":[1,2],"locked":false,"tier_required":""}])");
    // Leads: the numeric id kept as its text, the lead without an id left out, defaults applied.
    EXPECT_EQ(sql("SELECT count(*) FROM leads WHERE client_id = 'c1'"), "9");
    EXPECT_EQ(sql("SELECT source || '|' || status || '|' || score || '|' || value || '|' || product FROM leads WHERE id = '17'"),
              "website|won|0|3.0|torvan");
    EXPECT_TRUE(sql("SELECT value FROM sync_meta WHERE key = 'full_sync'"));
    const auto stored = sql("SELECT value FROM sync_meta WHERE key = 'full_sync'");
    {
        auto conn = database->lock();
        EXPECT_EQ(sync_meta::value(conn, "full_sync"), stored);
        EXPECT_EQ(sync_meta::value(conn, "never"), std::nullopt);
    }

    // Five newest "new" leads (not "New"), then the critical uptime alert and the warning.
    auto events = queued();
    ASSERT_EQ(events.size(), 7u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(events[i].event_name, "new_lead");
        EXPECT_EQ(events[i].product, "torvan");
        EXPECT_EQ(json::parse(events[i].data_json)["lead_name"], "N" + std::to_string(7 - i));
    }
    EXPECT_EQ(events[5].event_name, "site_down");
    EXPECT_EQ(events[5].data_json, R"({"client_id":"c1","message":"site down"})");
    EXPECT_EQ(events[6].event_name, "metric_alert");
    EXPECT_EQ(events[6].data_json, R"({"client_id":"c1","message":"slow","severity":"warning"})");

    ASSERT_EQ(events_named("product-updated").size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(events_named("product-updated")[0].payload_json)["product"], "seo");
    auto complete = events_named("sync-complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(complete[0].payload_json)["clients"], 2);
    EXPECT_EQ(nlohmann::json::parse(complete[0].payload_json)["status"], "ok");
}

TEST_F(FullSync, UnchangedLeadsAndAlertsAreAnnouncedOnce) {
    script_account();
    ASSERT_TRUE(full_sync(app));
    ASSERT_EQ(queued().size(), 7u);
    ASSERT_TRUE(full_sync(app));
    EXPECT_EQ(queued().size(), 7u) << "a second run with unchanged data queues nothing new";
    EXPECT_EQ(events_named("sync-complete").size(), 2u);
}

// What was announced is kept with the data: the next process, on the same database, announces
// the unchanged leads and alerts to no webhook and no automation, and a lead that is new to it
// still is announced.
TEST_F(FullSync, ARestartAnnouncesNothingTwice) {
    platform.reply("POST", "/hook", PlatformReply{200, "ok", "text/plain"}, /*authenticated=*/false);
    ASSERT_TRUE(webhooks::webhook_create(app, {"leads and alerts", "outgoing", platform.base_url() + "/hook", {"lead.created", "alert.created"}, {}}));
    script_account();
    ASSERT_TRUE(full_sync(app));
    ASSERT_EQ(queued().size(), 7u);
    ASSERT_TRUE(platform.wait_for("POST", "/hook", 7));

    shell::App restarted{shell::Paths{dir.path(), dir.path() / "logs"}};
    // The delivery to the webhook ends on a task after its request: the test waits for it, so
    // that the task never outlives this process's stand-in.
    std::atomic<int> delivered{0};
    auto listening = restarted.events().listen([&](const shell::Event& event) {
        if (event.name == "webhook-delivery") ++delivered;
    });
    auto conn = db::open_encrypted(dir / "qir_cache.db", "");
    ASSERT_TRUE(conn) << conn.error().message;
    db::manage(restarted, std::move(*conn));
    auto restarted_engine = restarted.state().manage(std::make_shared<automations::AutomationEngineState>());
    json leads = json::array({{{"id", "l7"}, {"name", "N7"}, {"status", "new"}}, {{"id", "l9"}, {"name", "Fresh"}, {"status", "new"}}});
    script("/api/qir/leads/?client_id=c1", {{"leads", leads}});
    ASSERT_TRUE(full_sync(restarted));
    std::vector<automations::AutomationEvent> heard;
    {
        auto queued_now = restarted_engine->queue.lock();
        heard.assign(queued_now->begin(), queued_now->end());
    }
    ASSERT_EQ(heard.size(), 1u) << "only the lead the first process never saw";
    EXPECT_EQ(heard[0].event_name, "new_lead");
    EXPECT_EQ(json::parse(heard[0].data_json)["lead_name"], "Fresh");
    // The webhooks hear what the automations hear: the one new lead.
    ASSERT_TRUE(platform.wait_for("POST", "/hook", 8));
    auto posted = platform.requests_to("POST", "/hook");
    EXPECT_EQ(posted.size(), 8u);
    EXPECT_EQ(posted.back().json()["lead_name"], "Fresh");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (delivered.load() < 1 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    restarted.events().unlisten(listening);
    EXPECT_EQ(delivered.load(), 1);
}

TEST_F(FullSync, AFailedSummaryKeepsTheClientsMetricsAndAlerts) {
    script_account();
    ASSERT_TRUE(full_sync(app));
    script("/api/qir/clients/c1/summary/", {{"error", "boom"}}, 500);
    ASSERT_TRUE(full_sync(app));
    EXPECT_EQ(sql("SELECT count(*) FROM metrics WHERE client_id = 'c1'"), "2");
    EXPECT_EQ(sql("SELECT count(*) FROM alerts WHERE client_id = 'c1'"), "3");
}

TEST_F(FullSync, PrunesAbsentClientsAndMovesTheActiveClient) {
    script_account();
    ASSERT_TRUE(full_sync(app));
    ASSERT_TRUE(settings::write_string(app, "active_client_id", "c2"));
    script("/api/qir/clients/?scope=personal", json::array({client_element({{"id", "c1"}, {"name", "Acme"}})}));
    {
        auto conn = database->lock();
        test::run_sql(conn, "INSERT INTO leads (id, client_id) VALUES ('x', 'c2'); INSERT INTO activity_feed (id, client_id, product, "
                            "event_type, summary, occurred_at) VALUES ('a9', 'c2', 'p', 'e', 's', 't')");
    }
    ASSERT_TRUE(full_sync(app));
    EXPECT_EQ(sql("SELECT group_concat(id) FROM clients"), "c1");
    for (const char* table : {"metrics", "alerts", "activity_feed", "insights", "product_reports", "leads"})
        EXPECT_EQ(sql(std::string("SELECT count(*) FROM ") + table + " WHERE client_id = 'c2'"), "0") << table;
    EXPECT_EQ(settings::active_client_id(app), "c1");
}

TEST_F(FullSync, AnEmptyListStoresAndRemovesNothing) {
    script_account();
    ASSERT_TRUE(full_sync(app));
    script("/api/qir/clients/?scope=personal", json::array());
    const auto before = queued().size();
    ASSERT_TRUE(full_sync(app));
    EXPECT_EQ(sql("SELECT count(*) FROM clients"), "2");
    EXPECT_EQ(queued().size(), before);
    EXPECT_EQ(nlohmann::json::parse(events_named("sync-complete").back().payload_json)["clients"], 0);
    EXPECT_EQ(platform.count("GET", "/api/qir/sync/"), 2u) << "the global steps still run";
}

TEST_F(FullSync, AnObjectReplyEndsTheRunChangingNothing) {
    script("/api/qir/clients/?scope=personal", {{"detail", "nope"}});
    auto done = full_sync(app);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("Client sync failed: ")) << done.error();
    EXPECT_EQ(sql("SELECT count(*) FROM clients"), "0");
    EXPECT_EQ(sql("SELECT count(*) FROM sync_meta"), "0");
    EXPECT_EQ(platform.count("GET", "/api/qir/sync/"), 0u);
    EXPECT_TRUE(events_named("sync-complete").empty());
}

TEST_F(FullSync, AFailedFinalStepSendsNoCompletion) {
    script_account();
    {
        auto conn = database->lock();
        test::run_sql(conn, "CREATE TRIGGER no_meta BEFORE INSERT ON sync_meta BEGIN SELECT RAISE(ABORT, 'meta refused'); END");
    }
    auto done = full_sync(app);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "meta refused");
    EXPECT_TRUE(events_named("sync-complete").empty());
    EXPECT_EQ(events_named("product-updated").size(), 1u);
}

TEST_F(FullSync, TwoLeadsWithOneIdKeepThePreviousLeads) {
    script_account();
    ASSERT_TRUE(full_sync(app));
    script("/api/qir/leads/?client_id=c1", {{"leads", {{{"id", "d"}}, {{"id", "d"}}}}});
    ASSERT_TRUE(full_sync(app));
    EXPECT_EQ(sql("SELECT count(*) FROM leads WHERE client_id = 'c1'"), "9");
}

TEST_F(FullSync, AReportListingAMemberTwiceIsNotStored) {
    platform.reply("GET", "/api/qir/query/seo/report/",
                   PlatformReply{200,
                                 R"({"product":"seo","product_label":"SEO","report_type":"weekly","generated_at":"g",)"
                                 R"("sections":[{"title":"Shown","content_type":"table","data":1,"title":"Stored"}]})",
                                 "application/json"});
    auto synced = sync_product_report(app, "c1", "seo");
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error(), "duplicate field `title`");
    EXPECT_EQ(sql("SELECT count(*) FROM product_reports"), "0");
}

TEST_F(FullSync, AnnouncesThroughSubscribedWebhooks) {
    platform.reply("POST", "/hook", PlatformReply{200, "ok", "text/plain"}, /*authenticated=*/false);
    auto hook = webhooks::webhook_create(app, {"all", "outgoing", platform.base_url() + "/hook", {"*"}, {}});
    ASSERT_TRUE(hook) << hook.error();
    script_account();
    ASSERT_TRUE(full_sync(app));
    // Five lead events, two alert events and the completion.
    ASSERT_TRUE(platform.wait_for("POST", "/hook", 8));
    std::map<std::string, int> by_event;
    for (const auto& request : platform.requests_to("POST", "/hook")) ++by_event[request.header("X-QIR-Event")];
    EXPECT_EQ(by_event, (std::map<std::string, int>{{"alert.created", 2}, {"lead.created", 5}, {"sync.completed", 1}}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (events_named("webhook-delivery").size() < 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(events_named("webhook-delivery").size(), 8u);
}

}  // namespace
}  // namespace qir::sync

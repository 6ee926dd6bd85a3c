// Scheduler passes on the manual clock: which automations come due, over a real database.
#include "workflows/automation_world.hpp"

#include "core/utc.hpp"
#include "integrations/webhook_inbound.hpp"
#include "integrations/webhook_listener.hpp"
#include "integrations/webhook_store.hpp"
#include "integrations/webhooks.hpp"
#include "storage/keystore.hpp"
#include "support/run_program.hpp"

#include <thread>

namespace qir::automations {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class SchedulerPasses : public test::AutomationWorld {
protected:
    void SetUp() override {
        test::AutomationWorld::SetUp();
        sign_in();
        engine = automation_engine_state(app);
        if (!engine) {
            app.state().manage<AutomationEngineState>(std::make_shared<AutomationEngineState>());
            engine = automation_engine_state(app);
        }
    }
    // An enabled automation with this trigger and no actions.
    std::string with_trigger(const json& trigger) {
        auto made = create({{"name", trigger.dump()}, {"trigger", trigger}});
        EXPECT_TRUE(made) << made.error();
        return made ? (*made)["id"].get<std::string>() : "";
    }
    // How many runs each pass of `passes` started for `id`.
    std::string runs_of(const std::string& id) { return count("automation_runs", "automation_id = '" + id + "'"); }
    void set_last_run(const std::string& id, std::chrono::seconds ago) {
        sql("UPDATE automations SET last_run = '" + utc::format(clock->now() - ago, "%Y-%m-%d %H:%M:%S") +
            "' WHERE id = '" + id + "'");
    }
    std::shared_ptr<AutomationEngineState> engine;
};

TEST_F(SchedulerPasses, SchedulesComeDueAfterTheirIntervalTimesTheirUnit) {
    struct Case {
        json config;
        std::chrono::seconds ago;
        bool due;
    } cases[] = {
        {{{"interval", "2"}, {"unit", "hours"}}, 2h - 1s, false},
        {{{"interval", "2"}, {"unit", "hours"}}, 2h, true},
        {{{"interval", 5}, {"unit", "hours"}}, 1h, true},   // a number is no interval: 1
        {{{"interval", "+3"}, {"unit", "minutes"}}, 179s, false},
        {{{"interval", "-3"}, {"unit", "minutes"}}, 60s, true},
        {{{"interval", "1"}, {"unit", "months"}}, 59min, false},  // any other unit is hours
        {{{"interval", "1"}, {"unit", "weeks"}}, 6 * 24h, false},
        {{{"interval", "1"}, {"unit", "days"}}, 24h, true},
        {{{"interval", "0"}}, 0s, true},
        {{{"interval", "99999999999999999999"}}, 1h, true},  // past 64 bits: 1
        {{{"interval", "1"}}, -60s, false},                 // a last run in the future
    };
    std::vector<std::pair<std::string, bool>> made;
    for (const auto& c : cases) {
        auto id = with_trigger({{"type", "schedule"}, {"config", c.config}});
        set_last_run(id, c.ago);
        made.emplace_back(id, c.due);
    }
    auto never_run = with_trigger({{"type", "schedule"}, {"config", {{"interval", "9"}, {"unit", "weeks"}}}});
    run_scheduler_pass(app);
    for (std::size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE(cases[i].config.dump() + " " + std::to_string(cases[i].ago.count()));
        EXPECT_EQ(runs_of(made[i].first), made[i].second ? "1" : "0");
    }
    EXPECT_EQ(runs_of(never_run), "1") << "a schedule that never ran is due at once";
}

TEST_F(SchedulerPasses, ThresholdsCompareTheLatestMetric) {
    sql("INSERT INTO clients (id, name) VALUES ('c', 'C')");
    sql("INSERT INTO metrics (client_id, label, value, updated_at) VALUES ('c', 'cpu', '85', '2026-01-01 00:00:00'), "
        "('c', 'ratio', '0.1', '2026-01-01 00:00:00')");
    auto above = with_trigger({{"type", "threshold"}, {"config", {{"metric", "cpu"}, {"operator", ">"}, {"value", 80}}}});
    auto equal = with_trigger({{"type", "threshold"}, {"config", {{"metric", "ratio"}, {"operator", "="}, {"value", "0.1"}}}});
    auto odd_operator = with_trigger({{"type", "threshold"}, {"config", {{"metric", "cpu"}, {"operator", "!="}}}});
    auto unknown_metric = with_trigger({{"type", "threshold"}, {"config", {{"metric", "disk"}, {"operator", "<"}, {"value", 99}}}});
    auto default_operator = with_trigger({{"type", "threshold"}, {"config", {{"metric", "cpu"}}}});  // > 0
    run_scheduler_pass(app);
    run_scheduler_pass(app);
    EXPECT_EQ(runs_of(above), "2") << "due on every pass while it holds";
    EXPECT_EQ(runs_of(equal), "2");
    EXPECT_EQ(runs_of(odd_operator), "0");
    EXPECT_EQ(runs_of(unknown_metric), "0");
    EXPECT_EQ(runs_of(default_operator), "2");
    sql("INSERT INTO metrics (client_id, label, value, updated_at) VALUES ('c', 'cpu', '70', '2026-01-02 00:00:00')");
    run_scheduler_pass(app);
    EXPECT_EQ(runs_of(above), "2") << "a newer value below the threshold stops it";
}

TEST_F(SchedulerPasses, EventsFireOncePerPassAndOnlyThePassThatTookThem) {
    auto any_product = with_trigger({{"type", "event"}, {"config", {{"event", "lead.created"}}}});
    auto one_product = with_trigger({{"type", "event"}, {"config", {{"event", "lead.created"}, {"product", "shop"}}}});
    auto other = with_trigger({{"type", "event"}, {"config", {{"event", "alert.created"}}}});
    queue_events(*engine, {{"lead.created", "crm", "{}"}, {"lead.created", "crm", "{}"}, {"lead.created", "", "{}"}});
    run_scheduler_pass(app);
    EXPECT_EQ(runs_of(any_product), "1");
    EXPECT_EQ(runs_of(one_product), "0");
    EXPECT_EQ(runs_of(other), "0");
    EXPECT_TRUE(engine->queue.lock()->empty());
    run_scheduler_pass(app);
    EXPECT_EQ(runs_of(any_product), "1") << "the events went with the pass that took them";
    queue_events(*engine, {{"lead.created", "shop", "{}"}});
    run_scheduler_pass(app);
    EXPECT_EQ(runs_of(one_product), "1");
    EXPECT_EQ(runs_of(any_product), "2");
}

TEST_F(SchedulerPasses, NothingFiresWhileSignedOutAndTheQueueIsKept) {
    auto on_event = with_trigger({{"type", "event"}, {"config", {{"event", "webhook_received"}}}});
    auto schedule = with_trigger({{"type", "schedule"}, {"config", json::object()}});
    ASSERT_TRUE(keystore::remove_secret(auth::ACCESS_TOKEN));
    queue_events(*engine, {{"webhook_received", "webhook:w1", "{}"}});
    run_scheduler_pass(app);
    EXPECT_EQ(count("automation_runs"), "0");
    EXPECT_EQ(engine->queue.lock()->size(), 1u);
    sign_in();
    run_scheduler_pass(app);
    EXPECT_EQ(runs_of(on_event), "1");
    EXPECT_EQ(runs_of(schedule), "1");
}

TEST_F(SchedulerPasses, AnInboundWebhookCalledWithCurlFiresItsAutomation) {
    app.state().manage(std::make_shared<webhooks::WebhookState>());
    auto hook = webhooks::webhook_create(app, {"in", "incoming", "", {"*"}, {}});
    ASSERT_TRUE(hook) << hook.error();
    auto other = webhooks::webhook_create(app, {"other", "incoming", "", {"*"}, {}});
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE(webhooks::start_listener(app, 0));
    const int port = json::parse(webhooks::listener_status_json(app))["port"].get<int>();
    auto on_hook = with_trigger({{"type", "event"}, {"config", {{"event", "webhook_received"}, {"product", "webhook:" + hook->id}}}});
    auto on_other = with_trigger({{"type", "event"}, {"config", {{"event", "webhook_received"}, {"product", "webhook:" + other->id}}}});
    auto sent = test::run_program({"curl", "-s", "--max-time", "20", "-X", "POST", "-H", "X-Webhook-Secret: " + hook->secret,
                                   "--data-binary", R"({"lead":"Ada"})", "http://127.0.0.1:" + std::to_string(port) + "/webhook/" + hook->id});
    webhooks::stop_listener(app);
    for (int i = 0; i < 4000 && webhooks::listener_status_json(app) != R"({"port":0,"running":false})"; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(sent.output, R"({"status":"received"})");
    run_scheduler_pass(app);
    EXPECT_EQ(runs_of(on_hook), "1");
    EXPECT_EQ(runs_of(on_other), "0");
    run_scheduler_pass(app);
    EXPECT_EQ(runs_of(on_hook), "1") << "one call fires once";
}

TEST_F(SchedulerPasses, DisabledAndUnreadableTriggersNeverFire) {
    auto disabled = create({{"trigger", {{"type", "schedule"}, {"config", json::object()}}}, {"enabled", false}});
    ASSERT_TRUE(disabled);
    sql("INSERT INTO automations (id, trigger_data, created_at) VALUES ('garbled', '{\"type\":\"event\"}', 'x'), "
        "('manual', '{\"type\":\"webhook\",\"config\":{}}', 'y')");
    run_scheduler_pass(app);
    EXPECT_EQ(count("automation_runs"), "0")
        << "an unreadable trigger is shown as a schedule but must not fire every hour";
}

}  // namespace
}  // namespace qir::automations

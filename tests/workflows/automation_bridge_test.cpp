// The automation commands as the interface calls them: over the bridge, with the run events
// read from /events and the rows read back with the sqlcipher shell.
#include "workflows/automation_world.hpp"

#include "support/build_paths.hpp"
#include "support/db_keys.hpp"
#include "support/run_program.hpp"
#include "work/bridge_client.hpp"

namespace qir::automations {
namespace {

using nlohmann::json;

class AutomationBridge : public test::AutomationWorld {
protected:
    // One query's output from the encrypted file, through the sqlcipher shell.
    std::string shell_query(const std::string& sql) {
        auto run = test::run_program({test::sqlcipher_shell().string(), "-batch", "-cmd",
                                      test::shell_key_statement(db_key), (dir.path() / "qir_cache.db").string(), sql});
        EXPECT_EQ(run.status, 0) << run.errors;
        // The key pragma answers "ok" before the query's rows.
        return run.output.starts_with("ok\n") ? run.output.substr(3) : run.output;
    }
};

TEST_F(AutomationBridge, KeepEditRunAndDeleteThroughTheBridge) {
    test::BridgeClient bridge(app);
    ASSERT_TRUE(bridge.connected());
    auto made = bridge.call("create_automation",
                            {{"data", json({{"name", "Ping"},
                                            {"trigger", {{"type", "webhook"}, {"config", json::object()}}},
                                            {"actions", {{{"type", "notification"}, {"config", {{"title", "Hi"}}}}}}})
                                          .dump()}});
    ASSERT_EQ(made.status, 200) << made.body.dump();
    const std::string id = made.body["id"];
    EXPECT_EQ(bridge.call("get_automations").body[0]["name"], "Ping");
    auto refused = bridge.call("create_automation", {{"data", R"({"trigger":{"type":"event"}})"}});
    EXPECT_EQ(refused.body, "The trigger isn't readable: missing field `config`");

    ASSERT_EQ(bridge.call("toggle_automation", {{"id", id}}).body, nullptr);
    auto ran = bridge.call("run_automation", {{"id", id}});
    ASSERT_EQ(ran.status, 200) << ran.body.dump();
    EXPECT_EQ(ran.body["status"], "completed");
    const std::string run_id = ran.body["run_id"];
    ASSERT_TRUE(bridge.wait_for([](const auto& e) { return e.name == "automation-run" && e.data["status"] == "completed"; }));
    std::vector<json> seen;
    for (const auto& e : bridge.events())
        if (e.name == "automation-run") seen.push_back(e.data);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["run_id"], run_id);
    EXPECT_EQ(seen[0]["status"], "running");
    EXPECT_EQ(seen[1]["run_id"], run_id);
    EXPECT_EQ(seen[1]["result"], ran.body);

    EXPECT_EQ(shell_query("SELECT name, enabled, run_count FROM automations;"), "Ping|0|1\n");
    EXPECT_EQ(shell_query("SELECT status, result_json FROM automation_runs;"),
              R"(completed|[{"action_index":0,"action_type":"notification","result":"Notification sent: Hi","status":"success"}])"
              "\n");
    EXPECT_EQ(bridge.call("get_automation_runs", {{"automationId", id}}).body[0]["id"], run_id);

    ASSERT_EQ(bridge.call("update_automation", {{"id", id}, {"data", R"({"name":"Pong"})"}}).body, nullptr);
    EXPECT_EQ(shell_query("SELECT name, trigger_data, actions_data FROM automations;"), "Pong|{}|[]\n");
    ASSERT_EQ(bridge.call("delete_automation", {{"id", id}}).body, nullptr);
    EXPECT_EQ(shell_query("SELECT count(*) FROM automations; SELECT count(*) FROM automation_runs;"), "0\n0\n");
}

TEST_F(AutomationBridge, ConsentPreviewSaveAndStatusThroughTheBridge) {
    test::BridgeClient bridge(app);
    const std::string data = json({{"name", "Hook"}, {"actions", {{{"type", "webhook"}, {"config", {{"url", "http://127.0.0.1:9/x"}}}}}}}).dump();
    auto shown = bridge.call("preview_automation_consent", {{"data", data}});
    ASSERT_EQ(shown.status, 200) << shown.body.dump();
    EXPECT_EQ(shown.body["needs_consent"], false);
    EXPECT_EQ(shown.body["manifest"]["entries"][0]["summary"], "Calls the webhook http://127.0.0.1:9/x");
    auto refused = bridge.call("save_automation_with_consent", {{"data", data}, {"shownHash", "stale"}});
    EXPECT_EQ(refused.body, "Not saved: what this automation does changed since it was shown. Review it again.");
    EXPECT_EQ(shell_query("SELECT target || '|' || outcome || '|' || detail FROM audit_log WHERE action_type = 'automation_consent';"),
              "new automation|refused|not saved: what was shown is not what would be saved\n");
    auto saved = bridge.call("save_automation_with_consent", {{"data", data}, {"shownHash", shown.body["hash"]}});
    ASSERT_EQ(saved.status, 200) << saved.body.dump();
    auto status = bridge.call("automation_consent_status", {{"id", saved.body["id"]}});
    EXPECT_EQ(status.body, json({{"asks_every_run", 0}, {"granted_at", nullptr}, {"reasons", json::array()}, {"state", "not_needed"}}));
    EXPECT_EQ(shell_query("SELECT name FROM automations; SELECT count(*) FROM automation_consents;"), "Hook\n0\n");
}

TEST_F(AutomationBridge, CustomDefinitionsStayInTheirFolder) {
    test::BridgeClient bridge(app);
    auto outside = bridge.call("save_custom_automation", {{"definitionJson", R"({"id":"../x"})"}});
    EXPECT_EQ(outside.status, 400);
    EXPECT_NE(outside.body.get<std::string>().find("'../x'"), std::string::npos) << outside.body.dump();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.json"));
    auto saved = bridge.call("save_custom_automation", {{"definitionJson", R"({"id":"digest"})"}});
    EXPECT_EQ(saved.body, (dir.path() / "custom-automations" / "digest.json").string());
    EXPECT_EQ(bridge.call("list_custom_automations").body, json::array({{{"id", "digest"}}}));
    EXPECT_EQ(bridge.call("get_custom_automation_path", {{"id", "digest"}}).body, saved.body);
}

}  // namespace
}  // namespace qir::automations

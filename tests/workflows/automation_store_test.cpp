#include "workflows/automation_world.hpp"

#include "storage/audit.hpp"
#include "support/db_keys.hpp"
#include "workflows/automation_records.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace qir::automations {
namespace {

using test::AutomationWorld;

TEST(AutomationReaders, TriggersReadFromObjectsAndPairsAndRefuseTheRest) {
    struct Case {
        const char* text;
        const char* type;         // expected type, or nullptr for a failure
        const char* error_part;   // part of the failure's text
    } cases[] = {
        {R"({"type":"event","config":{"event":"lead.created"}})", "event", nullptr},
        {R"(["event",{"event":"lead.created"}])", "event", nullptr},
        {R"({"type":"schedule","config":null,"label":"x"})", "schedule", nullptr},
        {R"({"type":"event"})", nullptr, "missing field `config`"},
        {R"({"config":{}})", nullptr, "missing field `type`"},
        {R"({"type":"a","type":"b","config":{}})", nullptr, "duplicate field `type`"},
        {R"(["event"])", nullptr, "invalid length 1"},
        {R"("daily")", nullptr, "expected struct AutomationTrigger"},
        {R"({"type":"a","config":{}} x)", nullptr, "parse error"},
        {"not json", nullptr, "parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = parse_trigger(c.text);
        if (c.type) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(read->type, c.type);
        } else {
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
        }
    }
    auto pair = parse_trigger(R"(["event",{"event":"lead.created"}])");
    EXPECT_EQ(pair->config, nlohmann::json({{"event", "lead.created"}}));
}

TEST(AutomationReaders, OneBadActionMakesTheWholeListUnreadable) {
    auto good = parse_actions(R"([{"type":"notification","config":null},["webhook",{"url":"u"}]])");
    ASSERT_TRUE(good) << good.error();
    ASSERT_EQ(good->size(), 2u);
    EXPECT_EQ((*good)[1].config["url"], "u");
    EXPECT_EQ(parse_actions(R"([{"type":"a","config":1},{"type":"b"}])").error(), "missing field `config`");
    EXPECT_EQ(parse_actions(R"([{"type":"a","config":1,"config":2}])").error(), "duplicate field `config`");
    // A repeated key inside a config is the config's own business.
    EXPECT_TRUE(parse_actions(R"([{"type":"a","config":{"k":1,"k":2}}])"));
}

class AutomationStore : public AutomationWorld {};

TEST_F(AutomationStore, CreateFillsDefaultsForEveryDataThatIsNoObject) {
    for (const char* data : {"{}", "[1,2]"}) {
        SCOPED_TRACE(data);
        auto made = call(automation_commands::create_automation, "create_automation", {{"data", data}});
        ASSERT_TRUE(made) << made.error();
        const auto& a = *made;
        EXPECT_EQ(a["id"].get<std::string>().size(), 36u);
        EXPECT_EQ(a["name"], "");
        EXPECT_EQ(a["trigger"], nlohmann::json({{"type", "schedule"}, {"config", nlohmann::json::object()}}));
        EXPECT_EQ(a["actions"], nlohmann::json::array());
        EXPECT_EQ(a["enabled"], true);
        EXPECT_EQ(a["last_run"], nullptr);
        EXPECT_EQ(a["run_count"], 0);
        EXPECT_EQ(a["created_at"], utc::rfc3339(clock->now()));
        EXPECT_EQ(text("SELECT trigger_data FROM automations WHERE id = '" + a["id"].get<std::string>() + "'"),
                  R"({"type":"schedule","config":{}})");
    }
    auto listed = call(automation_commands::get_automations, "get_automations");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 2u);
}

TEST_F(AutomationStore, CreateRefusesWhatItCannotReadAndWritesNothing) {
    struct Case {
        nlohmann::json data;
        std::string error;
    } cases[] = {
        {{{"trigger", {{"type", "event"}}}}, "The trigger isn't readable: missing field `config`"},
        {{{"trigger", nullptr}}, "The trigger isn't readable: invalid type: null, expected struct AutomationTrigger"},
        {{{"actions", {{{"type", "email"}, {"config", {}}}, {{"type", "webhook"}}}}},
         "The actions aren't readable: missing field `config`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.dump());
        EXPECT_EQ(create(c.data).error(), c.error);
    }
    auto broken = call(automation_commands::create_automation, "create_automation", {{"data", "{"}});
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().find("line 1, column 2"), std::string::npos) << broken.error();
    EXPECT_EQ(count("automations"), "0");
}

TEST_F(AutomationStore, EnabledIsTakenOnlyAsABoolean) {
    EXPECT_EQ((*create({{"enabled", "no"}}))["enabled"], true);
    auto off = create({{"enabled", false}, {"name", "off"}, {"site", "shop.example"}});
    EXPECT_EQ((*off)["enabled"], false);
    EXPECT_EQ(count("automations", "enabled = 0 AND name = 'off' AND site = 'shop.example'"), "1");
}

TEST_F(AutomationStore, StoredRowsMapWithTheirFallbacks) {
    sql("INSERT INTO automations (id, trigger_data, actions_data, enabled, created_at) VALUES "
        "('garbled', 'no json', '[{\"type\":\"a\",\"config\":1},{\"type\":\"b\"}]', 2, '2026-01-02'),"
        "('pair', '[\"event\",{\"event\":\"lead.created\"}]', '[]', 0, '2026-01-03'),"
        "('yes', '{}', '[]', 'yes', '2026-01-01')");
    sql("UPDATE automations SET site = x'00ff' WHERE id = 'pair'");
    auto conn = state->lock();
    auto garbled = load_automation(conn, "garbled");
    ASSERT_TRUE(garbled) << garbled.error();
    EXPECT_EQ(garbled->trigger.type, "schedule");
    EXPECT_FALSE(garbled->trigger_readable) << "listed with the fallback, but it must never fire";
    EXPECT_TRUE(garbled->actions.empty());
    EXPECT_TRUE(garbled->enabled) << "any value but 0 is on";

    auto pair = load_automation(conn, "pair");
    ASSERT_TRUE(pair) << pair.error();
    EXPECT_EQ(pair->trigger.config["event"], "lead.created");
    EXPECT_TRUE(pair->trigger_readable);
    EXPECT_EQ(pair->site, "") << "a site that is no text reads as none";
    EXPECT_FALSE(pair->enabled);

    auto yes = load_automation(conn, "yes");
    ASSERT_FALSE(yes);
    EXPECT_TRUE(yes.error().starts_with("Automation not found: Invalid column type")) << yes.error();
    EXPECT_EQ(load_automation(conn, "nobody").error(), "Automation not found: Query returned no rows");

    auto listed = list_automations(conn);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u) << "the unreadable row is left out";
    EXPECT_EQ((*listed)[0].id, "pair") << "newest first";
    EXPECT_EQ((*listed)[1].id, "garbled");

    Automation again = *pair;
    auto clash = insert_automation(conn, again);
    ASSERT_FALSE(clash);
    EXPECT_NE(clash.error().find("UNIQUE"), std::string::npos) << clash.error();
}

// The scheduler lists every minute and the runner loads on every run: their statements stay
// prepared with the connection, hold no read between uses, and go with it when it is replaced.
TEST_F(AutomationStore, LoadingAndListingKeepTheirStatementsWithTheConnection) {
    const std::string id = create_with(nlohmann::json::array());
    // The connection's open statements (the audit log keeps two of its own).
    auto statements = [](sqlite3* conn) {
        std::set<sqlite3_stmt*> out;
        for (sqlite3_stmt* each = sqlite3_next_stmt(conn, nullptr); each; each = sqlite3_next_stmt(conn, each)) out.insert(each);
        return out;
    };
    {
        auto conn = state->lock();
        const auto before = statements(conn);
        ASSERT_TRUE(list_automations(conn));
        ASSERT_TRUE(load_automation(conn, id));
        ASSERT_TRUE(list_runs(conn, id));
        const auto after = statements(conn);
        std::vector<sqlite3_stmt*> kept;
        std::ranges::set_difference(after, before, std::back_inserter(kept));
        EXPECT_EQ(kept.size(), 3u) << "one for each query";
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(list_automations(conn));
            ASSERT_TRUE(load_automation(conn, id));
            ASSERT_TRUE(list_runs(conn, id));
            EXPECT_FALSE(load_automation(conn, "nobody"));
        }
        EXPECT_EQ(statements(conn), after) << "prepared once";
        for (sqlite3_stmt* each : kept) EXPECT_FALSE(sqlite3_stmt_busy(each)) << sqlite3_sql(each) << " still reads";
    }
    // Another database's connection takes its place: its rows, through statements of its own.
    auto other = db::open_encrypted(dir.path() / "other.db", test::raw_db_key('8'));
    ASSERT_TRUE(other) << other.error().message;
    ASSERT_TRUE(db::migrate_schema(other->get()));
    test::run_sql(other->get(), "INSERT INTO automations (id, trigger_data, actions_data, enabled, created_at) "
                          "VALUES ('elsewhere', '{\"type\":\"manual\",\"config\":null}', '[]', 1, '2026-01-01')");
    auto conn = state->lock();
    conn.replace(std::move(*other));
    auto listed = list_automations(conn);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, "elsewhere");
    EXPECT_FALSE(load_automation(conn, id)) << "the replaced database's row";
    EXPECT_TRUE(load_automation(conn, "elsewhere"));
}

TEST_F(AutomationStore, UpdateStoresWhatWasSentAndWithdrawsTheConsentOnce) {
    auto id = create_with(nlohmann::json::array());
    sql("INSERT INTO automation_consents VALUES ('" + id + "', '{}', 'h', '2026-01-01T00:00:00+00:00', NULL)");
    auto update = [&](const nlohmann::json& data) {
        return call(automation_commands::update_automation, "update_automation", {{"id", id}, {"data", data.dump()}});
    };
    ASSERT_EQ(update({{"name", "n"}, {"trigger", {{"type", "event"}, {"config", {{"event", "x"}}}}}, {"enabled", false}}),
              Result<nlohmann::json>(nullptr));
    EXPECT_EQ(text("SELECT trigger_data FROM automations"), R"({"config":{"event":"x"},"type":"event"})");
    EXPECT_EQ(text("SELECT enabled || name FROM automations"), "1n") << "enabled is not the edit's to change";
    EXPECT_EQ(count("automation_consents", "revoked_at IS NOT NULL"), "1");
    auto withdrawn_at = text("SELECT revoked_at FROM automation_consents");
    EXPECT_EQ(count("audit_log", "action_type = 'automation_consent' AND outcome = 'revoked' AND "
                                 "detail = 'consent withdrawn: the automation was edited' AND target = '" + id + "'"),
              "1");

    ASSERT_TRUE(update(nlohmann::json::object()));
    EXPECT_EQ(text("SELECT name || trigger_data || actions_data FROM automations"), "{}[]");
    EXPECT_EQ(count("audit_log", "action_type = 'automation_consent'"), "1") << "nothing more was withdrawn";
    EXPECT_EQ(text("SELECT revoked_at FROM automation_consents"), withdrawn_at);

    EXPECT_EQ(update({{"trigger", "daily"}}).error(),
              "The trigger isn't readable: invalid type: string \"daily\", expected struct AutomationTrigger");
    EXPECT_EQ(update({{"actions", {1}}}).error(),
              "The actions aren't readable: invalid type: integer `1`, expected struct AutomationAction");
    EXPECT_EQ(text("SELECT trigger_data FROM automations"), "{}") << "a refused edit writes nothing";
}

TEST_F(AutomationStore, DeleteTakesRunsAndConsentWithIt) {
    auto with_consent = create_with(nlohmann::json::array());
    auto without = create_with(nlohmann::json::array());
    sql("INSERT INTO automation_consents VALUES ('" + with_consent + "', '{}', 'h', 't', NULL)");
    sql("INSERT INTO automation_runs (id, automation_id) VALUES ('r1', '" + with_consent + "'), ('r2', '" + without + "')");
    for (const auto& id : {with_consent, without})
        ASSERT_TRUE(call(automation_commands::delete_automation, "delete_automation", {{"id", id}}));
    EXPECT_EQ(count("automations"), "0");
    EXPECT_EQ(count("automation_runs"), "0");
    EXPECT_EQ(count("automation_consents"), "0");
    EXPECT_EQ(count("audit_log", "detail = 'consent removed: the automation was deleted' AND target = '" + with_consent + "'"), "1");
    EXPECT_EQ(count("audit_log"), "1") << "an automation without a consent deletes without an audit row";
}

TEST_F(AutomationStore, ToggleFlipsAndAnyOtherValueBecomesOn) {
    sql("INSERT INTO automations (id, enabled) VALUES ('one', 1), ('zero', 0), ('two', 2)");
    auto toggle = [&](const char* id) { ASSERT_TRUE(call(automation_commands::toggle_automation, "toggle_automation", {{"id", id}})); };
    for (const char* id : {"one", "zero", "two"}) toggle(id);
    EXPECT_EQ(text("SELECT group_concat(enabled, ',') FROM (SELECT enabled FROM automations ORDER BY id)"), "0,1,1")
        << "one, two, zero";
    toggle("one");
    toggle("zero");
    EXPECT_EQ(text("SELECT group_concat(enabled, ',') FROM (SELECT enabled FROM automations ORDER BY id)"), "1,1,0");
    toggle("nobody");
}

TEST_F(AutomationStore, RunsListTheFiftyLatest) {
    auto id = create_with(nlohmann::json::array());
    for (int i = 0; i < 60; ++i)
        sql(fmt::format("INSERT INTO automation_runs (id, automation_id, started_at, completed_at, error) "
                        "VALUES ('r{:02}', '{}', '2026-01-01T00:00:{:02}+00:00', NULL, {})",
                        i, id, i, i == 59 ? "'boom'" : "NULL"));
    auto runs = call(automation_commands::get_automation_runs, "get_automation_runs", {{"automationId", id}});
    ASSERT_TRUE(runs) << runs.error();
    ASSERT_EQ(runs->size(), 50u);
    EXPECT_EQ((*runs)[0]["id"], "r59");
    EXPECT_EQ((*runs)[0]["error"], "boom");
    EXPECT_EQ((*runs)[0]["completed_at"], nullptr);
    EXPECT_EQ((*runs)[0]["result_json"], "{}");
    EXPECT_EQ((*runs)[49]["id"], "r10");
    EXPECT_EQ(call(automation_commands::get_automation_runs, "get_automation_runs", {{"automationId", "x"}}).value(),
              nlohmann::json::array());
}

TEST_F(AutomationStore, RunsLeftRunningByAnEarlierProcessEndFailed) {
    auto id = create_with(nlohmann::json::array());
    sql("INSERT INTO automation_runs (id, automation_id, status) VALUES ('left', '" + id + "', 'running'), "
        "('done', '" + id + "', 'completed')");
    close_interrupted_runs(app);
    EXPECT_EQ(text("SELECT status || '|' || error || '|' || (completed_at IS NOT NULL) FROM automation_runs WHERE id = 'left'"),
              "failed|QIR quit before this run finished.|1");
    EXPECT_EQ(text("SELECT status || (error IS NULL) FROM automation_runs WHERE id = 'done'"), "completed1");
}

class CustomAutomations : public AutomationWorld {
protected:
    Result<nlohmann::json> save(const std::string& text) {
        return call(automation_commands::save_custom_automation, "save_custom_automation", {{"definitionJson", text}});
    }
    Result<nlohmann::json> path_of(const std::string& id) {
        return call(automation_commands::get_custom_automation_path, "get_custom_automation_path", {{"id", id}});
    }
    Result<nlohmann::json> remove(const std::string& id) {
        return call(automation_commands::delete_custom_automation, "delete_custom_automation", {{"id", id}});
    }
    std::filesystem::path folder() { return dir.path() / "custom-automations"; }
    bool nothing_saved() { return !std::filesystem::exists(folder()) || std::filesystem::is_empty(folder()); }
    static std::string read_all(const std::filesystem::path& path) {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

TEST_F(CustomAutomations, SavedTextIsKeptAsSentAndFoundAgain) {
    const std::string text = "{ \"zeta\": 1,\n  \"id\": \"weekly-digest\" }";
    auto saved = save(text);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, (folder() / "weekly-digest.json").string());
    EXPECT_EQ(read_all(folder() / "weekly-digest.json"), text);
    ASSERT_TRUE(save(R"({"id":"weekly-digest","v":2})"));
    EXPECT_EQ(read_all(folder() / "weekly-digest.json"), R"({"id":"weekly-digest","v":2})");
    EXPECT_EQ(path_of("weekly-digest").value(), saved->get<std::string>());

    ASSERT_EQ(remove("weekly-digest").value(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(folder() / "weekly-digest.json"));
    EXPECT_EQ(remove("weekly-digest").value(), nullptr) << "deleting what is not there is no error";
    EXPECT_EQ(path_of("weekly-digest").error(), "Custom automation 'weekly-digest' not found");
}

TEST_F(CustomAutomations, DefinitionsWithoutAUsableIdAreRefused) {
    for (const char* text : {R"({"id":""})", R"({"id":7})", R"({"name":"x"})", R"([{"id":"a"}])"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(save(text).error(), "Definition must have an 'id' field");
    }
    auto broken = save("{");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().find("parse error"), std::string::npos);
    EXPECT_TRUE(nothing_saved());
}

TEST_F(CustomAutomations, IdsThatWouldLeaveTheFolderAreRefused) {
    for (const char* id : {"../x", "a/b", "a\\b", ".hidden", "..", "x..y"}) {
        SCOPED_TRACE(id);
        auto saved = save(nlohmann::json{{"id", id}}.dump());
        ASSERT_FALSE(saved);
        EXPECT_NE(saved.error().find(std::string("'") + id + "'"), std::string::npos) << saved.error();
        EXPECT_FALSE(path_of(id));
        EXPECT_FALSE(remove(id));
    }
    std::string with_nul("a\0b", 3);
    EXPECT_FALSE(save(nlohmann::json{{"id", with_nul}}.dump()));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.json"));
    EXPECT_TRUE(nothing_saved());
}

TEST_F(CustomAutomations, ListingKeepsOnlyReadableJsonFiles) {
    EXPECT_EQ(call(automation_commands::list_custom_automations, "list_custom_automations").value(), nlohmann::json::array());
    auto put = [&](const char* name, const std::string& text) { std::ofstream(folder() / name) << text; };
    put("a.json", R"({"id":"a"})");
    put("b.json", "no json");
    put("c.txt", R"({"id":"c"})");
    put("d.JSON", R"({"id":"d"})");
    put("n.json", "42");
    put("bad.json", std::string("\"\xff\""));
    std::filesystem::create_directories(folder() / "sub.json");
    auto listed = call(automation_commands::list_custom_automations, "list_custom_automations");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 2u) << listed->dump();
    EXPECT_NE(std::ranges::find(*listed, nlohmann::json({{"id", "a"}})), listed->end());
    EXPECT_NE(std::ranges::find(*listed, nlohmann::json(42)), listed->end());
}

}  // namespace
}  // namespace qir::automations

// The admin console's back end in process: the admin service is the fake platform under the
// account base address (behind its bearer check), the local tool service a second fake with
// unauthenticated replies. Cached rows are read back with the sqlcipher shell.
#include "account/admin.hpp"

#include "account/platform_fixture.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "support/build_paths.hpp"
#include "support/db_keys.hpp"
#include "support/env_override.hpp"
#include "support/mcp_peers.hpp"
#include "support/run_program.hpp"
#include "support/sqlite_probe.hpp"

#include <future>
#include <thread>

namespace qir::admin {
namespace {

using nlohmann::json;
using test::PlatformReply;

const std::string DB_KEY = test::raw_db_key('a');
const std::string ADMIN = "/api/qir/admin";

class Admin : public test::PlatformFixture {
protected:
    void SetUp() override {
        PlatformFixture::SetUp();
        auto conn = db::open_encrypted(dir.path() / "qir_cache.db", DB_KEY);
        ASSERT_TRUE(conn) << conn.error().message;
        database = db::manage(app, std::move(*conn));
        sign_in();
        ASSERT_TRUE(settings::write_string(app, "fastapi_url", tools.base_url()));
    }

    // What the sqlcipher shell reads from the database file.
    std::string shell_sql(const std::string& sql) {
        auto run = test::run_program({test::sqlcipher_shell().string(), "-batch", "-cmd", test::shell_key_statement(DB_KEY),
                                      (dir.path() / "qir_cache.db").string(), sql});
        EXPECT_EQ(run.status, 0) << run.errors;
        return run.output.starts_with("ok\n") ? run.output.substr(3) : run.output;
    }
    std::string cached_text(const std::string& key) { return shell_sql("SELECT data_json FROM admin_cache WHERE cache_key = '" + key + "';"); }
    void put(const std::string& key, const json& value) {
        auto conn = database->lock();
        ASSERT_TRUE(cache_put(conn, key, value.dump()));
    }
    void admin_reply(const std::string& method, const std::string& path, PlatformReply reply) {
        platform.reply(method, ADMIN + path, std::move(reply));
    }

    test::FakePlatform tools;  // the local tool service
    std::shared_ptr<db::DbState> database;
};

TEST_F(Admin, HeadersFollowTheVaultKeyThenTheEnvironmentAndKeepTheTokenFromTheLocalToolService) {
    struct Case {
        std::optional<std::string> vault_key;
        std::optional<std::string> env_key;
        std::string expected_key;  // empty: no X-API-Key
    };
    const std::vector<Case> cases = {
        {"vault-key", "env-key", "vault-key"},
        {"", "env-key", "env-key"},
        {std::nullopt, "env-key", "env-key"},
        {std::nullopt, "", ""},
        {std::nullopt, std::nullopt, ""},
        {"vault-key", std::nullopt, "vault-key"},
    };
    const std::string token = *secret(auth::ACCESS_TOKEN);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vault_key.value_or("(none)") + " / " + c.env_key.value_or("(unset)"));
        (void)keystore::remove_secret(API_KEY_ENTRY);
        if (c.vault_key) { ASSERT_TRUE(keystore::set_secret(API_KEY_ENTRY, *c.vault_key)); }
        test::EnvOverride env("FASTAPI_API_KEY", c.env_key);
        admin_reply("GET", "/tools/", PlatformReply::json(200, json::array()));
        tools.reply("POST", "/qir/tools/intelligence.revenue/execute", PlatformReply::json(200, {{"data", 1}}), false);
        ASSERT_TRUE(admin_get(app, "/tools/"));
        ASSERT_TRUE(run_local_tool(app, "intelligence.revenue", json::object()));
        auto to_admin = platform.requests_to("GET", ADMIN + "/tools/").back();
        auto to_tools = tools.requests_to("POST", "/qir/tools/intelligence.revenue/execute").back();
        EXPECT_EQ(to_admin.bearer(), token);
        EXPECT_EQ(to_admin.header("X-API-Key"), c.expected_key);
        EXPECT_EQ(to_tools.header("Authorization"), "") << "the account's token never goes to the loopback tool port";
        EXPECT_EQ(to_tools.header("X-API-Key"), c.expected_key);
    }
}

TEST_F(Admin, BaseAddressesAreJoinedWithOneSlash) {
    ASSERT_TRUE(settings::write_string(app, "api_base_url", platform.base_url() + "/"));
    EXPECT_EQ(api_url(app), platform.base_url() + "/api/qir/admin");

    ASSERT_TRUE(settings::write_string(app, "admin_api_url", platform.base_url() + "/custom//"));
    EXPECT_EQ(api_url(app), platform.base_url() + "/custom//");
    platform.reply("GET", "/custom/tools/", PlatformReply::json(200, {{"ok", true}}));
    EXPECT_EQ(admin_get(app, "/tools/").value(), (json{{"ok", true}}));

    ASSERT_TRUE(settings::write_string(app, "fastapi_url", tools.base_url() + "///"));
    tools.reply("POST", "/qir/tools/k/execute", PlatformReply::json(200, {{"output", "[1]"}}), false);
    EXPECT_EQ(run_local_tool(app, "k", json::object()).value(), (json{{"output", "[1]"}}));
    EXPECT_EQ(tools.requests_to("POST", "/qir/tools/k/execute").back().target, "/qir/tools/k/execute");

    ASSERT_TRUE(settings::write_string(app, "admin_api_url", ""));
    auto unreachable = admin_get(app, "/tools/");
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().starts_with("Admin API unreachable: ")) << unreachable.error();
}

TEST_F(Admin, RequestFailuresNameTheirKind) {
    admin_reply("GET", "/missing/", PlatformReply{404, "<html>", "text/html"});
    admin_reply("POST", "/memory/", PlatformReply{204, "", "application/json"});
    admin_reply("GET", "/text/", PlatformReply{200, "not json", "text/plain"});
    tools.reply("POST", "/qir/tools/broken/execute", PlatformReply{500, "{}", "application/json"}, false);
    EXPECT_EQ(admin_get(app, "/missing/").error(), "Admin API error: 404 Not Found");
    EXPECT_TRUE(admin_post(app, "/memory/", json::object()).error().starts_with("Parse error: "));
    EXPECT_TRUE(admin_get(app, "/text/").error().starts_with("Parse error: "));
    EXPECT_EQ(run_local_tool(app, "broken", json::object()).error(), "FastAPI error: 500 Internal Server Error");
    ASSERT_TRUE(settings::write_string(app, "fastapi_url", "http://127.0.0.1:9"));
    EXPECT_TRUE(run_local_tool(app, "x", json::object()).error().starts_with("FastAPI unreachable: "));
}

TEST(AdminReport, PayloadRule) {
    const std::vector<std::pair<json, json>> cases = {
        {{{"data", nullptr}, {"output", "[1,2]"}}, nullptr},
        {{{"output", "[1,2]"}}, {1, 2}},
        {{{"output", "{\"a\":1}"}}, {{"a", 1}}},
        {{{"output", "plain words"}}, "plain words"},
        {{{"output", {{"b", 2}}}}, {{"b", 2}}},
        {json::array({1, 2}), json::array({1, 2})},
        {{{"other", 3}}, {{"other", 3}}},
        {{{"data", {{"x", 1}}}}, {{"x", 1}}},
    };
    for (const auto& [answer, payload] : cases) EXPECT_EQ(report_payload(answer), payload) << answer.dump();
}

TEST_F(Admin, SyncWithTheToolServiceDownSkipsTheReportsAndStillCompletes) {
    ASSERT_TRUE(settings::write_string(app, "fastapi_url", "http://127.0.0.1:9"));
    admin_reply("GET", "/tools/", PlatformReply::json(200, {{"tools", {"a", "b"}}}));
    admin_reply("GET", "/memory/", PlatformReply::json(200, {{"memories", {{{"id", "m1"}}}}}));
    admin_reply("GET", "/conversations/",
                PlatformReply::json(200, {{"conversations", {{{"id", "c1"}}, {{"id", 7}}, {{"id", "c/2"}}, {{"id", "c3"}}}}}));
    admin_reply("GET", "/conversations/c1/", PlatformReply::json(200, {{"id", "c1"}, {"messages", json::array()}}));
    admin_reply("GET", "/conversations/c%2F2/", PlatformReply::json(200, {{"id", "c/2"}}));
    admin_reply("GET", "/conversations/c3/", PlatformReply::json(500, json::object()));
    admin_reply("GET", "/system/health/", PlatformReply::json(200, {{"status", "green"}}));

    test::LogCapture log;
    ASSERT_TRUE(admin_sync(app));
    const std::string lines = log.text();
    std::size_t warnings = 0;
    for (auto at = lines.find("Admin intelligence "); at != std::string::npos; at = lines.find("Admin intelligence ", at + 1)) ++warnings;
    EXPECT_EQ(warnings, REPORT_KEYS.size());
    EXPECT_NE(lines.find("Admin conversation c3 sync failed: Admin API error: 500 Internal Server Error"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Admin synced 4 conversations"), std::string::npos);
    EXPECT_NE(lines.find("Admin sync completed"), std::string::npos);

    EXPECT_EQ(cached_text("tools:registry"), "{\"tools\":[\"a\",\"b\"]}\n");
    EXPECT_EQ(cached_text("conversations:list"), "[{\"id\":\"c1\"},{\"id\":7},{\"id\":\"c/2\"},{\"id\":\"c3\"}]\n");
    EXPECT_EQ(cached_text("conversations:detail:c/2"), "{\"id\":\"c/2\"}\n") << "an id with a slash is one path segment";
    EXPECT_EQ(cached_text("conversations:detail:c3"), "");
    EXPECT_EQ(cached_text("system:health"), "{\"status\":\"green\"}\n");
    EXPECT_EQ(shell_sql("SELECT count(*) FROM admin_cache WHERE cache_key LIKE 'intel:%';"), "0\n");
    EXPECT_EQ(platform.count("GET", ADMIN + "/conversations/7/"), 0u);
    EXPECT_NE(shell_sql("SELECT value FROM sync_meta WHERE key = 'admin_sync';"), "");
    ASSERT_EQ(events_named(SYNC_COMPLETE_EVENT).size(), 1u);
    EXPECT_TRUE(json::parse(events_named(SYNC_COMPLETE_EVENT)[0].payload_json).contains("timestamp"));
    EXPECT_EQ(last_admin_sync(app).value().has_value(), true);
}

TEST_F(Admin, ReportsAreCachedAsTheirPayloadAndReadBackByPrefixWithoutRegardToCase) {
    for (std::string_view key : REPORT_KEYS)
        tools.reply("POST", "/qir/tools/" + std::string(key) + "/execute", PlatformReply::json(200, {{"output", "{\"k\":\"" + std::string(key) + "\"}"}}), false);
    tools.reply("POST", "/qir/tools/intelligence.billing/execute", PlatformReply::json(200, {{"rows", 3}}), false);
    ASSERT_TRUE(admin_sync(app));
    EXPECT_EQ(cached_text("intel:intelligence.revenue"), "{\"k\":\"intelligence.revenue\"}\n");
    EXPECT_EQ(cached_text("intel:intelligence.billing"), "{\"rows\":3}\n");

    put("intel:zz.not_json", json::object());
    {
        auto conn = database->lock();
        test::run_sql(conn, "UPDATE admin_cache SET data_json = 'not json' WHERE cache_key = 'intel:zz.not_json'");
    }
    auto lower = cached_batch(app, "intel:").value();
    auto upper = cached_batch(app, "INTEL:").value();
    ASSERT_EQ(lower.size(), REPORT_KEYS.size() + 1);
    EXPECT_EQ(lower, upper);
    EXPECT_EQ(lower[0]["key"], "intel:intelligence.action_items");
    EXPECT_EQ(lower.back()["data"], nullptr);
    EXPECT_FALSE(lower[0]["updated_at"].get<std::string>().empty());
    EXPECT_FALSE(cached(app, "intel:zz.not_json")) << "a single read of text that is not JSON fails";
    EXPECT_EQ(cached(app, "no such key").value(), nullptr);
}

TEST_F(Admin, DeletesKeepTheCacheInStep) {
    // A memory list inside an object keeps its other members; both entries of a repeated id go,
    // a numeric id of the same digits stays.
    admin_reply("DELETE", "/memory/12/", PlatformReply::json(204, nullptr));
    put("memory:all", {{"memories", {{{"id", "12"}}, {{"id", 12}}, {{"id", "12"}, {"dup", true}}, {{"id", "13"}}}}, {"total", 4}});
    ASSERT_TRUE(delete_memory(app, "12"));
    EXPECT_EQ(cached_text("memory:all"), "{\"memories\":[{\"id\":12},{\"id\":\"13\"}],\"total\":4}\n");

    // No cached list: nothing written.
    admin_reply("DELETE", "/memory/5/", PlatformReply::json(404, json::object()));
    {
        auto conn = database->lock();
        test::run_sql(conn, "DELETE FROM admin_cache");
    }
    ASSERT_TRUE(delete_memory(app, "5")) << "404: already gone";
    EXPECT_EQ(shell_sql("SELECT count(*) FROM admin_cache;"), "0\n");

    // A conversation list that is not a list stays; its detail row goes all the same.
    admin_reply("DELETE", "/conversations/c1/", PlatformReply::json(200, json::object()));
    put("conversations:list", {{"odd", "shape"}});
    put("conversations:detail:c1", {{"id", "c1"}});
    ASSERT_TRUE(delete_conversation(app, "c1"));
    EXPECT_EQ(cached_text("conversations:list"), "{\"odd\":\"shape\"}\n");
    EXPECT_EQ(cached_text("conversations:detail:c1"), "");

    put("conversations:list", json::array({{{"id", "c2"}}, {{"id", "c3"}}}));
    admin_reply("DELETE", "/conversations/c2/", PlatformReply::json(200, json::object()));
    ASSERT_TRUE(delete_conversation(app, "c2"));
    EXPECT_EQ(cached_text("conversations:list"), "[{\"id\":\"c3\"}]\n");
}

TEST_F(Admin, AFailedRequestLeavesEveryCachedRowAsItWas) {
    put("memory:all", json::array({{{"id", "m1"}}}));
    put("conversations:list", json::array({{{"id", "c1"}}}));
    put("conversations:detail:c1", {{"id", "c1"}});
    put("intel:intelligence.revenue", {{"old", true}});
    const std::string before = shell_sql("SELECT cache_key, data_json FROM admin_cache ORDER BY cache_key;");

    admin_reply("DELETE", "/memory/m1/", PlatformReply::json(500, json::object()));
    admin_reply("DELETE", "/conversations/c1/", PlatformReply::json(503, json::object()));
    admin_reply("POST", "/memory/", PlatformReply{201, "", "application/json"});
    tools.reply("POST", "/qir/tools/intelligence.revenue/execute", PlatformReply::json(502, json::object()), false);
    EXPECT_EQ(delete_memory(app, "m1").error(), "Admin API error: 500 Internal Server Error");
    EXPECT_EQ(delete_conversation(app, "c1").error(), "Admin API error: 503 Service Unavailable");
    EXPECT_TRUE(add_memory(app, "note", "general").error().starts_with("Parse error: "));
    EXPECT_EQ(refresh_intelligence(app, "intelligence.revenue").error(), "FastAPI error: 502 Bad Gateway");
    EXPECT_EQ(shell_sql("SELECT cache_key, data_json FROM admin_cache ORDER BY cache_key;"), before);
}

TEST_F(Admin, ConsoleChangesReachTheServiceAndTheCache) {
    admin_reply("POST", "/memory/", PlatformReply::json(201, {{"id", "m9"}}));
    admin_reply("GET", "/memory/", PlatformReply::json(200, json::array({{{"id", "m9"}, {"content", "note"}}})));
    ASSERT_TRUE(add_memory(app, "note", "general"));
    EXPECT_EQ(platform.requests_to("POST", ADMIN + "/memory/").back().json(), (json{{"category", "general"}, {"content", "note"}}));
    EXPECT_EQ(cached_text("memory:all"), "[{\"content\":\"note\",\"id\":\"m9\"}]\n");

    admin_reply("POST", "/memory/search/", PlatformReply::json(200, {{"results", json::array()}}));
    EXPECT_EQ(search_memories(app, "budget").value(), (json{{"results", json::array()}}));

    admin_reply("POST", "/tools/web%20search/execute/", PlatformReply::json(200, {{"ran", true}}));
    EXPECT_EQ(execute_tool(app, "web search", nullptr).value(), (json{{"ran", true}}));
    EXPECT_EQ(platform.requests_to("POST", ADMIN + "/tools/web search/execute/").back().body, "null");

    tools.reply("POST", "/qir/tools/custom.report/execute", PlatformReply::json(200, {{"output", "[3]"}}), false);
    EXPECT_EQ(refresh_intelligence(app, "custom.report").value(), json::array({3}));
    EXPECT_EQ(cached_text("intel:custom.report"), "[3]\n");
}

TEST_F(Admin, IdsStayOnePathSegment) {
    admin_reply("DELETE", "/memory/a%2F..%2Fb%3Fx/", PlatformReply::json(204, nullptr));
    ASSERT_TRUE(delete_memory(app, "a/../b?x"));
    EXPECT_EQ(platform.requests_to("DELETE", ADMIN + "/memory/a/../b?x/").size(), 1u);
    EXPECT_EQ(platform.requests_to("DELETE", ADMIN + "/memory/a/../b?x/").back().target, ADMIN + "/memory/a%2F..%2Fb%3Fx/");

    const std::size_t before = platform.requests().size();
    for (const std::string id : {"..", ".", ""}) {
        EXPECT_FALSE(delete_memory(app, id)) << id;
        EXPECT_FALSE(delete_conversation(app, id)) << id;
        EXPECT_FALSE(execute_tool(app, id, json::object())) << id;
    }
    EXPECT_FALSE(run_local_tool(app, "..", json::object()));
    EXPECT_EQ(platform.requests().size(), before);
}

TEST_F(Admin, CheckServiceCountsAnyAnswerBelow500WithinThreeSeconds) {
    platform.reply("GET", "/up-but-missing", PlatformReply::json(404, json::object()), false);
    platform.reply("GET", "/down", PlatformReply::json(503, json::object()), false);
    EXPECT_TRUE(check_service(platform.base_url() + "/up-but-missing"));
    EXPECT_FALSE(check_service(platform.base_url() + "/down"));
    EXPECT_FALSE(check_service("not a url"));
    EXPECT_FALSE(check_service("file:///etc/hostname")) << "only http and https are spoken";
    // Redirects are followed, to http and https only.
    platform.reply("GET", "/moved", PlatformReply{302, "", "text/plain", {{"Location", "/up-but-missing"}}}, false);
    platform.reply("GET", "/to-a-file", PlatformReply{302, "", "text/plain", {{"Location", "file:///etc/hostname"}}}, false);
    EXPECT_TRUE(check_service(platform.base_url() + "/moved"));
    EXPECT_FALSE(check_service(platform.base_url() + "/to-a-file"));

    platform.hold("GET", "/silent");
    auto answer = std::async(std::launch::async, [&] { return check_service(platform.base_url() + "/silent"); });
    ASSERT_TRUE(platform.wait_held("GET", "/silent", 1));
    clock->advance(std::chrono::seconds(4));
    EXPECT_FALSE(answer.get());
    platform.release("GET", "/silent");
}

}  // namespace
}  // namespace qir::admin

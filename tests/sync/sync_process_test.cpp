// The real program in --headless mode with a signed-in vault in a private gnome-keyring:
// its background pass syncs from the fake account service and announces it on /events.
#include "support/app_process.hpp"
#include "support/event_stream.hpp"
#include "support/fake_claude.hpp"
#include "support/fake_platform.hpp"
#include "support/keyring_session.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <future>

namespace qir {
namespace {

using nlohmann::json;
using test::PlatformReply;

TEST(SyncProcess, BackgroundPassAnnouncesOnTheEventStream) {
    test::TempDir dir;
    test::KeyringSession keyring{dir.path() / "home"};
    ASSERT_EQ(keyring.failure(), "");
    test::FakePlatform platform;
    platform.reply("GET", "/api/qir/clients/?scope=personal",
                   PlatformReply::json(200, json::array({{{"client", {{"id", "c1"}, {"name", "Acme"}, {"products", {"seo"}}}}}})));
    platform.reply("GET", "/api/qir/clients/c1/summary/", PlatformReply::json(200, {{"client", {{"id", "c1"}, {"name", "Acme"}}}}));
    platform.reply("GET", "/api/qir/query/seo/report/",
                   PlatformReply::json(200, {{"product", "seo"}, {"product_label", "SEO"}, {"report_type", "r"}, {"generated_at", "g"},
                                             {"sections", json::array()}}));

    // Signed in before the start: the tokens are in the keyring, as sign-in leaves them.
    auto [access, refresh] = platform.issue_tokens();
    auto env = keyring.client_env();
    env["VAULT_ITEM"] = json{{"auth.access_token", access}, {"auth.refresh_token", refresh}}.dump();
    auto stored = test::run_program(
        {"sh", "-c", "printf %s \"$VAULT_ITEM\" | secret-tool store --label='QIR Desktop' service qir-desktop account vault"}, env);
    ASSERT_EQ(stored.status, 0) << stored.errors;

    const auto data_dir = dir.path() / "home" / "data" / "com.torvan.qirdesktop";
    std::filesystem::create_directories(data_dir);
    test::write_file(data_dir / "settings.json", json{{"api_base_url", platform.base_url()}}.dump());
    test::AppProcess app(dir.path() / "home", {}, std::string{},
                         test::Launch{.env = {"DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address()}});
    ASSERT_TRUE(app.wait_ready()) << app.output();

    httplib::Client client("127.0.0.1", app.port());
    client.set_read_timeout(std::chrono::seconds(40));
    std::promise<std::string> seen;
    std::thread reader([&] {
        std::string buffer;
        bool done = false;
        client.Get("/events", {{"X-QIR-Key", app.key()}}, [&](const char* data, size_t size) {
            buffer.append(data, size);
            done = buffer.find("event: product-updated\n") != std::string::npos && buffer.find("event: sync-complete\n") != std::string::npos &&
                   buffer.rfind("\n\n") > buffer.find("event: sync-complete\n");
            return !done;
        });
        seen.set_value(buffer);
    });
    auto future = seen.get_future();
    const bool ready = future.wait_for(std::chrono::seconds(45)) == std::future_status::ready;
    if (!ready) client.stop();
    reader.join();
    ASSERT_TRUE(ready);
    const std::string events = future.get();
    const auto product_at = events.find("event: product-updated\ndata: ");
    const auto complete_at = events.find("event: sync-complete\ndata: ");
    ASSERT_NE(product_at, std::string::npos) << events;
    ASSERT_NE(complete_at, std::string::npos) << events;
    EXPECT_LT(product_at, complete_at);
    auto payload = [&](std::size_t at) {
        const auto start = events.find("data: ", at) + 6;
        return json::parse(events.substr(start, events.find('\n', start) - start));
    };
    EXPECT_EQ(payload(product_at)["product"], "seo");
    EXPECT_EQ(payload(product_at)["client_id"], "c1");
    EXPECT_EQ(payload(complete_at)["clients"], 1);
    EXPECT_EQ(payload(complete_at)["status"], "ok");
    EXPECT_EQ(platform.requests_to("GET", "/api/qir/clients/")[0].bearer(), access);
    app.terminate();
    app.wait_exit();
}

// The sync commands as the interface calls them, and the admin console refused in this build.
TEST(SyncProcess, CommandsDriveTheSyncAndTheAdminConsoleIsRefused) {
    test::TempDir dir;
    test::KeyringSession keyring{dir.path() / "home"};
    ASSERT_EQ(keyring.failure(), "");
    test::FakePlatform platform;
    platform.reply("GET", "/api/qir/clients/?scope=personal", PlatformReply::json(200, json::array()));
    platform.reply("GET", "/api/qir/sync/", PlatformReply::json(200, {{"activity", json::array()}}));
    platform.reply("GET", "/api/qir/insights/", PlatformReply::json(200, json::array()));
    // The background pass waits here, so the status is read before any sync ran.
    platform.hold("GET", "/api/qir/clients/");

    auto [access, refresh] = platform.issue_tokens();
    auto env = keyring.client_env();
    env["VAULT_ITEM"] = json{{"auth.access_token", access}, {"auth.refresh_token", refresh}}.dump();
    auto stored = test::run_program(
        {"sh", "-c", "printf %s \"$VAULT_ITEM\" | secret-tool store --label='QIR Desktop' service qir-desktop account vault"}, env);
    ASSERT_EQ(stored.status, 0) << stored.errors;
    const auto data_dir = dir.path() / "home" / "data" / "com.torvan.qirdesktop";
    std::filesystem::create_directories(data_dir);
    test::write_file(data_dir / "settings.json",
                     json{{"api_base_url", platform.base_url()}, {"admin_api_url", platform.base_url() + "/admin"}, {"fastapi_url", platform.base_url()}}.dump());
    test::AppProcess app(dir.path() / "home", {}, std::string{}, test::Launch{.env = {"DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address()}});
    ASSERT_TRUE(app.wait_ready()) << app.output();
    test::EventStream events(app.port(), app.key());

    auto status = app.invoke("get_sync_status");
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_EQ(json::parse(status.body), (json{{"last_sync", nullptr}}));

    // A client that is not cached: both steps fail and are logged, the event still names it.
    auto product = app.invoke("sync_product", json{{"clientId", "ghost"}, {"product", "seo"}}.dump());
    ASSERT_EQ(product.status, 200) << product.body;
    EXPECT_EQ(product.body, "null");
    auto updated = events.wait_for("product-updated");
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(updated[0]["client_id"], "ghost");
    EXPECT_EQ(updated[0]["product"], "seo");
    EXPECT_EQ(platform.count("GET", "/api/qir/query/seo/report/") + platform.count("GET", "/api/qir/clients/ghost/summary/"), 2u);
    ASSERT_TRUE(test::wait_until([&] { return app.output().find("Targeted summary sync failed: ") != std::string::npos; })) << app.output();
    const std::string targeted = app.output();
    const auto asked = targeted.find("Targeted sync for product 'seo' client 'ghost'");
    ASSERT_NE(asked, std::string::npos) << targeted;
    EXPECT_LT(asked, targeted.find("Targeted product report sync failed: "));
    EXPECT_LT(targeted.find("Targeted product report sync failed: "), targeted.find("Targeted summary sync failed: "));

    // Only "active", written so, selects the short pause; each call says which one it chose.
    const std::pair<const char*, const char*> modes[] = {{"active", "active (2 min"}, {"Active", "normal (15 min"}, {"ACTIVE", "normal (15 min"},
                                                         {"fast", "normal (15 min"},  {"normal", "normal (15 min"}, {"", "normal (15 min"}};
    std::size_t seen = app.output().size();
    for (const auto& [mode, chosen] : modes) {
        auto set = app.invoke("set_sync_mode", json{{"mode", mode}}.dump());
        EXPECT_EQ(set.status, 200) << mode << ": " << set.body;
        EXPECT_EQ(set.body, "null");
        ASSERT_TRUE(test::wait_until([&] { return app.output().find("Sync mode set to ", seen) != std::string::npos; })) << mode;
        const std::string said = app.output().substr(app.output().find("Sync mode set to ", seen));
        EXPECT_TRUE(said.starts_with(std::string("Sync mode set to ") + chosen + " interval)")) << "\"" << mode << "\": " << said.substr(0, 60);
        seen = app.output().find("Sync mode set to ", seen) + 1;
    }

    platform.release("GET", "/api/qir/clients/");
    auto now = app.invoke("sync_now");
    ASSERT_EQ(now.status, 200) << now.body;
    EXPECT_FALSE(events.wait_for("sync-complete").empty());
    status = app.invoke("get_sync_status");
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_TRUE(json::parse(status.body)["last_sync"].is_string()) << status.body;

    auto admin = app.invoke("is_admin_build");
    ASSERT_EQ(admin.status, 200);
    EXPECT_EQ(admin.body, "false");
    const std::vector<std::pair<std::string, json>> calls = {
        {"admin_get_api_url", json::object()},
        {"admin_set_api_url", {{"url", "http://127.0.0.1:1"}}},
        {"admin_set_api_key", {{"key", "k"}}},
        {"admin_check_service", {{"url", platform.base_url() + "/check-me"}}},
        {"admin_sync_now", json::object()},
        {"admin_get_sync_status", json::object()},
        {"admin_get_cached", {{"cacheKey", "tools:registry"}}},
        {"admin_get_cached_batch", {{"prefix", "intel:"}}},
        {"admin_refresh_intelligence", {{"toolKey", "intelligence.revenue"}}},
        {"admin_search_memories", {{"query", "q"}}},
        {"admin_add_memory", {{"content", "c"}, {"category", "g"}}},
        {"admin_delete_memory", {{"id", "m"}}},
        {"admin_delete_conversation", {{"id", "c"}}},
        {"admin_execute_tool", {{"name", "t"}, {"params", nullptr}}},
        // Refused before its arguments are read.
        {"admin_delete_memory", json::object()},
    };
    for (const auto& [command, args] : calls) {
        auto refused = app.invoke(command, args.dump());
        EXPECT_NE(refused.status, 200) << command;
        EXPECT_NE(refused.body.find("The admin console is only available in admin builds."), std::string::npos) << command << ": " << refused.body;
    }
    // The background sync may still be talking to the account service; nothing went to the admin
    // service (under /admin), the local tool service (/qir/tools/) or the checked address.
    for (const auto& request : platform.requests())
        EXPECT_FALSE(request.path.starts_with("/admin") || request.path.starts_with("/qir/") || request.path == "/check-me")
            << "an admin request left the program: " << request.method << " " << request.target;
    app.terminate();
    app.wait_exit();
}

}  // namespace
}  // namespace qir

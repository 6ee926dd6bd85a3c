// The real program in --headless mode with a signed-in vault in a private gnome-keyring:
// its background pass syncs from the fake account service and announces it on /events.
#include "support/app_process.hpp"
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

}  // namespace
}  // namespace qir

// The bridge in this process: calls that arrive while set-up is still running wait for it,
// while the page and its event stream are served at once.
#include "shell/bridge.hpp"

#include "shell/app.hpp"
#include "shell/events.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>

namespace qir::shell {
namespace {

using namespace std::chrono_literals;

TEST(BridgeGate, CommandCallsWaitUntilSetUpHasOpenedThem) {
    test::TempDir dir;
    App app(Paths{dir.path(), dir.path() / "logs"});
    std::atomic<int> dispatched{0};
    Bridge bridge(&app, &app.events(), [&](CommandCall call) {
        ++dispatched;
        call.reply->resolve(nlohmann::json("done"));
        return true;
    }, "k");
    ASSERT_TRUE(bridge.start(0));

    auto client = [&] {
        httplib::Client c("127.0.0.1", bridge.port());
        c.set_read_timeout(30, 0);
        return c;
    };
    auto call = std::async(std::launch::async, [&] {
        auto c = client();
        auto res = c.Post("/ipc/anything", httplib::Headers{{"X-QIR-Key", "k"}}, "{}", "application/json");
        return res ? std::pair(res->status, res->body) : std::pair(0, std::string());
    });
    // The key check still answers at once: a caller without it learns nothing, gate or not.
    auto keyless = client().Post("/ipc/anything", "{}", "application/json");
    ASSERT_TRUE(keyless);
    EXPECT_EQ(keyless->status, 403);

    EXPECT_EQ(call.wait_for(300ms), std::future_status::timeout) << "a call was answered before set-up finished";
    EXPECT_EQ(dispatched.load(), 0);

    bridge.open_commands();
    auto [status, body] = call.get();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "\"done\"");
    EXPECT_EQ(dispatched.load(), 1);
    bridge.stop();
}

TEST(BridgeGate, StoppingReleasesCallsStillWaiting) {
    test::TempDir dir;
    App app(Paths{dir.path(), dir.path() / "logs"});
    Bridge bridge(&app, &app.events(), [](CommandCall call) {
        call.reply->reject("stopping");
        return true;
    }, "k");
    ASSERT_TRUE(bridge.start(0));
    auto call = std::async(std::launch::async, [port = bridge.port()] {
        httplib::Client c("127.0.0.1", port);
        auto res = c.Post("/ipc/anything", httplib::Headers{{"X-QIR-Key", "k"}}, "{}", "application/json");
        return res ? res->status : 0;
    });
    EXPECT_EQ(call.wait_for(200ms), std::future_status::timeout);
    bridge.stop();
    EXPECT_EQ(call.wait_for(10s), std::future_status::ready) << "stop left a call hanging";
}

// The shell's own route: the same gate and key as commands, JSON arguments only, and the
// status the operation chose passed through as it is.
TEST(BridgeShellRoute, OperationsWaitForSetUpAndKeepTheirStatus) {
    test::TempDir dir;
    App app(Paths{dir.path(), dir.path() / "logs"});
    std::atomic<int> ran{0};
    BridgeOptions options;
    options.shell = [&](App&, const std::string& operation, const nlohmann::json& args, std::function<void(int, std::string)> done) {
        ++ran;
        done(args.value("status", 200), nlohmann::json(operation).dump());
    };
    Bridge bridge(&app, &app.events(), [](CommandCall) { return false; }, "k", options);
    ASSERT_TRUE(bridge.start(0));
    auto post = [&](const std::string& path, const std::string& body, const char* type = "application/json", std::string key = "k") {
        httplib::Client c("127.0.0.1", bridge.port());
        c.set_read_timeout(30, 0);
        auto res = c.Post(path.c_str(), httplib::Headers{{"X-QIR-Key", key}}, body, type);
        return res ? std::pair(res->status, res->body) : std::pair(0, std::string());
    };

    auto early = std::async(std::launch::async, [&] { return post("/shell/app.info", "{}"); });
    EXPECT_EQ(post("/shell/app.info", "{}", "application/json", "wrong").first, 403);
    EXPECT_EQ(early.wait_for(300ms), std::future_status::timeout) << "an operation ran before set-up finished";
    EXPECT_EQ(ran.load(), 0);
    bridge.open_commands();
    EXPECT_EQ(early.get(), std::pair(200, std::string(R"("app.info")")));

    EXPECT_EQ(post("/shell/store.set", R"({"status":403})"), std::pair(403, std::string(R"("store.set")")));
    EXPECT_EQ(post("/shell/no%2Esuch", R"({"status":404})"), std::pair(404, std::string(R"("no.such")")));
    EXPECT_EQ(post("/shell/app.info", ""), std::pair(200, std::string(R"("app.info")"))) << "an empty body is no arguments";
    auto bytes = post("/shell/app.info", "raw", "application/octet-stream");
    EXPECT_EQ(bytes.first, 400);
    EXPECT_EQ(bytes.second, R"("The arguments of shell operation app.info must be a JSON object.")");
    EXPECT_EQ(post("/shell/app.info", "{not json").first, 400);
    EXPECT_EQ(ran.load(), 4);
    bridge.stop();

    // A bridge given no shell operations knows none.
    Bridge bare(&app, &app.events(), [](CommandCall) { return false; }, "k");
    ASSERT_TRUE(bare.start(0));
    bare.open_commands();
    httplib::Client c("127.0.0.1", bare.port());
    auto res = c.Post("/shell/app.info", httplib::Headers{{"X-QIR-Key", "k"}}, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    bare.stop();
}

}  // namespace
}  // namespace qir::shell

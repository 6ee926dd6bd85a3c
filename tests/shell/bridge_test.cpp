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

}  // namespace
}  // namespace qir::shell

// Calls to live MCP servers hold only their own server, against two real stdio servers (the
// SDK-built scripted server, whose "hold" stays in flight until the test releases it through a
// FIFO): a slow server never holds up a call to another, and one connection never carries two
// requests at once.
#include "mcp/mcp.hpp"

#include "shell/app.hpp"
#include "support/mcp_peers.hpp"
#include "support/temp_dir.hpp"
#include "tools/tool_policy.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace qir::mcp {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr auto PATIENCE = test::HoldPipes::PATIENCE;

// True once the thread is waiting on a futex (a lock) rather than running or waiting for the
// server's reply, which is a poll on the pipe (at most PATIENCE).
bool waits_on_a_lock(pid_t tid) {
    const fs::path file = fs::path("/proc/self/task") / std::to_string(tid) / "syscall";
    auto until = std::chrono::steady_clock::now() + PATIENCE;
    while (std::chrono::steady_clock::now() < until) {
        long number = -1;
        std::ifstream(file) >> number;
        if (number == SYS_futex) return true;
        std::this_thread::yield();
    }
    return false;
}

class LiveServerLocks : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(test::scripted_server())) GTEST_SKIP() << "tests/peers/mcp is not installed (scripts/setup.sh)";
        for (const char* id : {"one", "two"}) {
            McpServerConfig config;
            config.id = config.name = id;
            config.transport = "stdio";
            config.command = "node";
            config.args = {test::scripted_server().string(), "stdio"};
            auto live = connect_server(app, config);
            ASSERT_TRUE(live) << live.error();
            (void)insert_live_server(*state, id, std::move(*live));  // a new id: nothing replaced
        }
    }
    void TearDown() override { test::stop_live_servers(*state); }

    // The engines' guarded call, approved, with nothing captured to compare.
    Result<McpToolResult> call(const std::string& server, const std::string& tool, const json& arguments) {
        return tool_policy::guarded_mcp_tool_call(app, server, tool, arguments, "conv-locks", std::nullopt, true, false);
    }

    test::TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    std::shared_ptr<McpState> state = app.state().manage(std::make_shared<McpState>());
};

TEST_F(LiveServerLocks, ACallToAnotherServerAnswersWhileTheFirstIsStillRunning) {
    test::HoldPipes held(dir.path(), "held");
    auto slow = std::async(std::launch::async, [&] { return call("one", "hold", held.arguments()); });
    ASSERT_TRUE(held.wait_started()) << "the held call never reached the server";

    auto other = std::async(std::launch::async, [&] { return call("two", "echo", {{"message", "meanwhile"}}); });
    ASSERT_EQ(other.wait_for(PATIENCE), std::future_status::ready) << "the other server waited for the slow one";
    EXPECT_EQ(test::tool_text(other.get()), "echo: meanwhile");
    EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the held call cannot have answered yet";

    held.release();
    EXPECT_EQ(test::tool_text(slow.get()), "released: go");
}

TEST_F(LiveServerLocks, ASecondCallToTheSameServerWaitsForTheFirstToAnswer) {
    test::HoldPipes first(dir.path(), "first"), second(dir.path(), "second");
    auto running = std::async(std::launch::async, [&] { return call("one", "hold", first.arguments()); });
    ASSERT_TRUE(first.wait_started()) << "the first call never reached the server";

    std::promise<pid_t> caller;
    auto waiting = std::async(std::launch::async, [&] {
        caller.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        return call("one", "hold", second.arguments());
    });
    ASSERT_TRUE(waits_on_a_lock(caller.get_future().get())) << "the second call did not wait for the server";
    EXPECT_FALSE(second.said_started()) << "the second request reached the server while the first was in flight";

    // Released, the first answers; only then does the second reach the server.
    first.release();
    EXPECT_EQ(test::tool_text(running.get()), "released: go");
    ASSERT_TRUE(second.wait_started()) << "the second call never reached the server";
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    second.release();
    EXPECT_EQ(test::tool_text(waiting.get()), "released: go");
}

}  // namespace
}  // namespace qir::mcp

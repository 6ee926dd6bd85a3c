// The chat turn registry: a stopped turn never starts, a running one is stopped with its work,
// the current turn follows the task, and a stopped command-line turn withdraws the gateway
// requests that may be its own.
#include "turns/chat_turn.hpp"

#include "conversation/turn_commands.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "support/temp_dir.hpp"
#include "tools/approval_gate.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <mutex>

namespace qir::chat_turn {
namespace {

using nlohmann::json;

class ChatTurn : public ::testing::Test {
protected:
    void SetUp() override {
        rt::set_clock(clock);
        app.events().listen([this](const shell::Event& e) {
            std::lock_guard guard(events_lock);
            events.push_back(e.name + " " + e.payload_json);
        });
    }
    void TearDown() override { rt::set_clock(nullptr); }

    Result<json> stop(json args) {
        shell::Payload payload = std::move(args);
        auto answer = turn_commands::stop_chat_turn(app, shell::Args("stop_chat_turn", payload));
        if (!answer) return fail(answer.error());
        return json::parse(answer->dump());
    }
    std::vector<std::string> take_events() {
        std::lock_guard guard(events_lock);
        return std::exchange(events, {});
    }

    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
    std::mutex events_lock;
    std::vector<std::string> events;
};

TEST_F(ChatTurn, ATurnStoppedBeforeItStartsIsRefusedLater) {
    auto answer = stop({{"conversationId", "ct-early"}, {"turnId", "t-1"}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (json{{"cli", false}, {"endedRun", false}, {"mayStillFinish", json::array()},
                             {"refusedOtherCli", false}, {"stoppedTools", json::array()}}));

    bool ran = false;
    auto refused = run_turn("ct-early", "t-1", TurnKind::Hosted, [&](std::stop_token) -> Result<int> {
        ran = true;
        return 1;
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), STOPPED_BEFORE_START);
    EXPECT_FALSE(ran);

    // Another turn of the same conversation, and the same turn id elsewhere, still run.
    EXPECT_EQ(run_turn("ct-early", "t-2", TurnKind::Hosted, [](std::stop_token) -> Result<int> { return 2; }).value(), 2);
    EXPECT_EQ(run_turn("ct-other", "t-1", TurnKind::Hosted, [](std::stop_token) -> Result<int> { return 3; }).value(), 3);

    // The refusal lasts hours, not for ever.
    clock->advance(STOPPED_KEPT + std::chrono::minutes(1));
    ASSERT_TRUE(stop({{"conversationId", "ct-unrelated"}, {"turnId", "x"}}));  // any stop prunes
    EXPECT_TRUE(run_turn("ct-early", "t-1", TurnKind::Hosted, [](std::stop_token) -> Result<int> { return 4; }));
}

TEST_F(ChatTurn, StoppingARunningTurnStopsItsTokenAndReportsItsWork) {
    std::promise<void> registered;
    std::promise<void> stopped_seen;
    bool killed = false;
    auto running = std::async(std::launch::async, [&] {
        return run_turn("ct-run", "t-9", TurnKind::Hosted, [&](std::stop_token stop) -> Result<std::string> {
            EXPECT_TRUE(is_turn_running("ct-run"));
            auto rt_since = rt::clock().steady_now();
            auto command = register_work("qir_run_command", [&] { killed = true; });
            auto mcp = register_work("mcp_read_page");
            EXPECT_FALSE(current_turn_stopped("ct-run", rt_since));
            std::stop_callback on_stop(stop, [&] { stopped_seen.set_value(); });
            registered.set_value();
            stopped_seen.get_future().wait();
            EXPECT_TRUE(current_turn_stopped("ct-run", rt_since));
            EXPECT_FALSE(current_turn_stopped("ct-run", rt_since + std::chrono::seconds(1)));  // stopped before that
            EXPECT_FALSE(current_turn_stopped("ct-other-origin", rt_since));
            return std::string("partial");
        });
    });
    registered.get_future().wait();
    auto answer = stop({{"conversationId", "ct-run"}, {"turnId", "t-9"}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["endedRun"], true);
    EXPECT_EQ((*answer)["stoppedTools"], json::array({"qir_run_command"}));
    EXPECT_EQ((*answer)["mayStillFinish"], json::array({"mcp_read_page"}));
    EXPECT_TRUE(killed);
    EXPECT_EQ(running.get().value(), "partial");
    EXPECT_FALSE(is_turn_running("ct-run"));
}

TEST_F(ChatTurn, WithoutATurnIdEveryRunningTurnOfTheConversationStops) {
    std::promise<void> started;
    auto running = std::async(std::launch::async, [&] {
        return run_turn("ct-any", std::nullopt, TurnKind::Local, [&](std::stop_token stop) -> Result<bool> {
            std::promise<void> stopped;
            std::stop_callback on_stop(stop, [&] { stopped.set_value(); });
            started.set_value();
            stopped.get_future().wait();
            return stop.stop_requested();
        });
    });
    started.get_future().wait();
    auto answer = stop({{"conversationId", "ct-any"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["endedRun"], true);
    EXPECT_EQ(running.get().value(), true);
}

TEST_F(ChatTurn, TheCurrentTurnFollowsTasksStartedFromIt) {
    EXPECT_EQ(current_turn(), nullptr);
    EXPECT_FALSE(current_stop_token().stop_possible());
    auto seen = run_turn("ct-task", "t-1", TurnKind::Hosted, [](std::stop_token) -> Result<std::string> {
        std::promise<std::string> from_task;
        rt::spawn([&] {
            const CurrentTurn* turn = current_turn();
            from_task.set_value(turn ? turn->key.conversation_id + "/" + turn->key.turn_id : "none");
        });
        return from_task.get_future().get();
    });
    EXPECT_EQ(seen.value(), "ct-task/t-1");
    EXPECT_EQ(current_turn(), nullptr);
}

// A stopped command-line turn withdraws its own pending gateway requests and those the gateway
// could not place, never those of another conversation; the stopped conversation's own
// approvals are withdrawn as well.
TEST_F(ChatTurn, AStoppedCommandLineTurnWithdrawsTheGatewayRequestsThatMayBeItsOwn) {
    auto queue = app.state().manage(std::make_shared<approval_gate::ApprovalQueueState>());
    auto pend = [&](const std::string& id, const std::string& origin) {
        approval_gate::PendingApproval entry;
        entry.id = id;
        entry.conversation_id = origin;
        entry.tool_name = "qir_write_file";
        (*queue->pending.lock())[id] = std::move(entry);
    };
    pend("a-own", "cli-gateway");
    pend("a-other", "cli-gateway");
    pend("a-none", "cli-gateway");
    pend("a-unmapped", "cli-gateway");
    pend("a-chat", "ct-cli");
    pend("a-elsewhere", "ct-someone-else");
    {
        auto gateway = register_gateway_turn("ct-cli");
        EXPECT_EQ(gateway_conversation(), "ct-cli");
        auto second = register_gateway_turn("ct-other");
        EXPECT_EQ(gateway_conversation(), std::nullopt);  // two conversations: nobody's
    }
    EXPECT_EQ(gateway_conversation(), std::nullopt);
    record_gateway_request("a-own", "ct-cli");
    record_gateway_request("a-other", "ct-other");
    record_gateway_request("a-none", std::nullopt);

    std::promise<void> started;
    auto running = std::async(std::launch::async, [&] {
        return run_turn("ct-cli", "t-1", TurnKind::Cli, [&](std::stop_token stop) -> Result<int> {
            std::promise<void> stopped;
            std::stop_callback on_stop(stop, [&] { stopped.set_value(); });
            started.set_value();
            stopped.get_future().wait();
            return 0;
        });
    });
    started.get_future().wait();
    auto answer = stop({{"conversationId", "ct-cli"}, {"turnId", "t-1"}});
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(running.get());
    EXPECT_EQ((*answer)["cli"], true);
    EXPECT_EQ((*answer)["refusedOtherCli"], true);

    std::vector<std::string> left;
    for (const auto& [id, entry] : *queue->pending.lock()) left.push_back(id);
    EXPECT_EQ(left, (std::vector<std::string>{"a-elsewhere", "a-other"}));
    EXPECT_EQ(*queue->withdrawn.lock(), (std::set<std::string>{"a-chat", "a-none", "a-own", "a-unmapped"}));
    auto seen = take_events();
    EXPECT_EQ(seen, (std::vector<std::string>{R"(approval-expired {"id":"a-chat","reason":"withdrawn"})",
                                              R"(approval-expired {"id":"a-none","reason":"withdrawn"})",
                                              R"(approval-expired {"id":"a-own","reason":"withdrawn"})",
                                              R"(approval-expired {"id":"a-unmapped","reason":"withdrawn"})"}));
}

TEST_F(ChatTurn, AStoppedHostedTurnLeavesTheGatewayAlone) {
    auto queue = app.state().manage(std::make_shared<approval_gate::ApprovalQueueState>());
    approval_gate::PendingApproval entry;
    entry.id = "g-1";
    entry.conversation_id = "cli-gateway";
    entry.tool_name = "t";
    (*queue->pending.lock())["g-1"] = std::move(entry);
    std::promise<void> started;
    auto running = std::async(std::launch::async, [&] {
        return run_turn("ct-hosted", "t-1", TurnKind::Hosted, [&](std::stop_token stop) -> Result<int> {
            std::promise<void> stopped;
            std::stop_callback on_stop(stop, [&] { stopped.set_value(); });
            started.set_value();
            stopped.get_future().wait();
            return 0;
        });
    });
    started.get_future().wait();
    auto answer = stop({{"conversationId", "ct-hosted"}, {"turnId", "t-1"}});
    ASSERT_TRUE(running.get());
    EXPECT_EQ((*answer)["cli"], false);
    EXPECT_EQ((*answer)["refusedOtherCli"], false);
    EXPECT_TRUE(queue->pending.lock()->contains("g-1"));
}

TEST(ChatTurnGateway, TheRequestMapIsEmptiedWhenFull) {
    for (std::size_t i = 0; i < GATEWAY_REQUESTS_MAX; ++i) record_gateway_request("full-" + std::to_string(i), "ct-full");
    record_gateway_request("full-last", "ct-full");
    // The map was emptied before the last one: the first id is no longer placed.
    auto kept = gateway_requests_of("ct-elsewhere", {"full-0", "full-last"});
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].id, "full-0");
    EXPECT_TRUE(kept[0].unplaced);
}

// Stops of made-up turn ids cannot grow the stopped set without end: the oldest are forgotten.
TEST_F(ChatTurn, TheStoppedSetIsBounded) {
    for (std::size_t i = 0; i < STOPPED_MAX + 50; ++i) {
        (void)stop_turn("bounded-conv", "made-up-" + std::to_string(i));  // nothing runs; only the mark matters
        clock->advance(std::chrono::milliseconds(1));
    }
    auto first = TurnScope::enter("bounded-conv", std::string("made-up-0"), TurnKind::Hosted);
    EXPECT_TRUE(first) << "the oldest stop was forgotten";
    auto last = TurnScope::enter("bounded-conv", "made-up-" + std::to_string(STOPPED_MAX + 49), TurnKind::Hosted);
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error(), STOPPED_BEFORE_START);
}

}  // namespace
}  // namespace qir::chat_turn

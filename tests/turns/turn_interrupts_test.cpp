// Messages sent into a running turn.
#include "turns/turn_interrupts.hpp"

#include "conversation/turn_commands.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "support/temp_dir.hpp"
#include "turns/chat_turn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::turn_interrupts {
namespace {

using ::testing::HasSubstr;

// Interrupts reach only a running turn, and leave in the order they came.
TEST(TurnInterrupts, QueuedForARunningTurnAndTakenOldestFirst) {
    test::TempDir dir;
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    auto push = [&](const char* conversation, const char* message) {
        shell::Payload payload = nlohmann::json{{"conversationId", conversation}, {"message", message}};
        return turn_commands::push_interrupt(app, shell::Args("push_interrupt", payload));
    };

    auto idle = push("planner-conv-a", "also check the footer");
    ASSERT_FALSE(idle);
    EXPECT_THAT(idle.error(), HasSubstr("No turn is running"));

    Result<std::vector<std::string>> taken = chat_turn::run_turn(
        "planner-conv-a", "turn-1", chat_turn::TurnKind::Hosted, [&](std::stop_token) -> Result<std::vector<std::string>> {
            EXPECT_EQ(push("planner-conv-a", "first").value(), nullptr);
            EXPECT_EQ(push("planner-conv-a", "second").value(), nullptr);
            auto blank = push("planner-conv-a", "  \n ");
            EXPECT_FALSE(blank);
            EXPECT_FALSE(push("planner-conv-b", "not this one"));  // no turn there
            return take_interrupts("planner-conv-a");
        });
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(*taken, (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(take_interrupts("planner-conv-a").empty());
}

// A client that sends faster than the turn reads is held to a bounded queue.
TEST(TurnInterrupts, TheQueueOfATurnIsBounded) {
    Result<std::vector<std::string>> taken = chat_turn::run_turn(
        "planner-conv-flood", "turn-flood", chat_turn::TurnKind::Hosted, [&](std::stop_token) -> Result<std::vector<std::string>> {
            for (std::size_t i = 0; i < INTERRUPTS_MAX; ++i) EXPECT_TRUE(push_interrupt("planner-conv-flood", std::to_string(i)));
            auto refused = push_interrupt("planner-conv-flood", "one too many");
            if (refused) return fail("queued beyond the bound");
            EXPECT_THAT(refused.error(), HasSubstr("20 messages are already waiting"));
            auto first = take_interrupts("planner-conv-flood");
            EXPECT_TRUE(push_interrupt("planner-conv-flood", "room again"));
            return first;
        });
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(taken->size(), INTERRUPTS_MAX);
    EXPECT_EQ(taken->back(), "19");
}

}  // namespace
}  // namespace qir::turn_interrupts

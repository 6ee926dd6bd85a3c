// The texts of a refused call and the stores that carry it to the conversation's next turn.
#include "engines/tool_calls/denials.hpp"

#include <gtest/gtest.h>

namespace qir::denials {
namespace {

TEST(DeniedText, NamesTheLabelAndTheReasonAndForbidsAWorkaround) {
    EXPECT_EQ(approval_denied_text({"send_mail", 2}),
              "[QIR_APPROVAL_DENIED] `send_mail` was NOT performed: another action is still waiting for the user's approval, and nothing "
              "else may start until it is answered. This is final, not an error to work around. Do not retry it, and do not try to get "
              "the same result another way (no shell commands, scripts, AppleScript, other tools or apps). End your turn now and tell "
              "the user it was not done because it was not approved.");
    const char* reasons[] = {"the user declined it", "approval was not given before the request expired, which counts as a refusal",
                             "another action is still waiting", "the run was stopped before it was approved, so the request was cancelled"};
    for (std::uint8_t code = 0; code < 4; ++code) EXPECT_NE(approval_denied_text({"x", code}).find(reasons[code]), std::string::npos) << int(code);
}

TEST(DenialStore, KeepsOneRefusalPerConversationAndForgetsTheOldestPast256) {
    DenialStore store;
    remember_denial(store, "c0", {"first", 0});
    remember_denial(store, "c0", {"second", 1});
    EXPECT_EQ(store.entries.size(), 1u);
    EXPECT_EQ(store.entries.at("c0"), (DeniedTool{"second", 1})) << "the newer refusal replaces the older";
    for (int i = 1; i < 256; ++i) remember_denial(store, "c" + std::to_string(i), {"t", 0});
    EXPECT_EQ(store.entries.size(), 256u);
    remember_denial(store, "c256", {"t", 0});
    EXPECT_EQ(store.entries.size(), 256u);
    EXPECT_FALSE(store.entries.contains("c0")) << "the first to enter leaves first, though it was replaced since";
    EXPECT_TRUE(store.entries.contains("c1"));

    EXPECT_EQ(take_denial(store, "c1"), (DeniedTool{"t", 0}));
    EXPECT_EQ(take_denial(store, "c1"), std::nullopt);
    remember_denial(store, "c1", {"again", 3});
    EXPECT_EQ(store.order.back(), "c1") << "taken and recorded again: queued afresh at the back";
    remember_denial(store, "c257", {"t", 0});
    EXPECT_TRUE(store.entries.contains("c1"));
    EXPECT_FALSE(store.entries.contains("c2"));
}

TEST(DenialStore, TheTwoStoresAreSeparate) {
    {
        auto runner = lock_denial_store(DenialStoreKind::ToolRunner);
        remember_denial(*runner, "conv-store-test", {"a", 0});
    }
    EXPECT_EQ(take_denial(*lock_denial_store(DenialStoreKind::CommandLine), "conv-store-test"), std::nullopt);
    EXPECT_EQ(take_denial(*lock_denial_store(DenialStoreKind::ToolRunner), "conv-store-test"), (DeniedTool{"a", 0}));
}

}  // namespace
}  // namespace qir::denials

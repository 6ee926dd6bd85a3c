// A new turn starts the skill capture afresh for its conversation only.
#include "conversation/tool_trace.hpp"

#include "packs/skill_capture.hpp"
#include "shell/app.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace qir::tool_trace {
namespace {

TEST(ToolTrace, ResettingEmptiesOneConversationsCalls) {
    test::TempDir dir;
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    reset_tool_trace(app, "conv-1");  // before the start-up step: nothing to do, no crash
    auto state = app.state().manage(std::make_shared<skill_capture::SkillCaptureState>());
    (*state->lock())["conv-1"] = {{"internal", "qir_write_file", "{}", true}, {"mcp", "read_page", "{}", false}};
    (*state->lock())["conv-2"] = {{"internal", "qir_recall", "{}", true}};
    reset_tool_trace(app, "conv-1");
    reset_tool_trace(app, "conv-3");
    auto traces = state->lock();
    EXPECT_TRUE(traces->at("conv-1").empty());
    EXPECT_EQ(traces->at("conv-2").size(), 1u);
    EXPECT_TRUE(traces->at("conv-3").empty());
}

}  // namespace
}  // namespace qir::tool_trace

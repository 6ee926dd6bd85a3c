// One line of Claude Code's event stream at a time: the policy check of its start, refused
// native tools, text joining, results, and refusals of gateway calls.
#include "engines/cli/cli_llm_claude_events.hpp"

#include "engines/tool_calls/denials.hpp"
#include "support/fake_claude.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::cli_llm {
namespace {

using nlohmann::json;

struct Recorded {
    std::vector<std::string> texts;
    std::vector<std::vector<std::string>> audits;
    StreamSinks sinks() {
        return StreamSinks{[this](const std::string& text) { texts.push_back(text); },
                           [this](std::string_view a, std::string_view t, std::string_view d, std::string_view o) {
                               audits.push_back({std::string(a), std::string(t), std::string(d), std::string(o)});
                           }};
    }
};

ClaudeStreamState fresh(bool init_seen = true) {
    ClaudeStreamState state;
    state.conversation_key = "conv-1";
    state.init_seen = init_seen;
    return state;
}

json tool_use(const std::string& id, const std::string& name, json input) {
    return json{{"type", "assistant"},
                {"message", {{"role", "assistant"}, {"content", json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}})}}}};
}

json tool_result(const std::string& id, json content) {
    return json{{"type", "user"},
                {"message", {{"role", "user"}, {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", content}}})}}}};
}

TEST(ClaudeEvents, TheStartIsCheckedAgainstThePolicy) {
    struct Case {
        const char* name;
        json event;
        bool writable;
        StepOutcome outcome;
        std::string violations;
    };
    const Case cases[] = {
        {"another mode", test::claude_init("other"), false, StepOutcome::PolicyStop, "<permission mode other, expected dontAsk>"},
        {"allowed tools", test::claude_init("dontAsk", {"Read", "Glob", "Grep", "ToolSearch", "mcp__qir-gateway__qir_run_tool"}), false,
         StepOutcome::Continue, ""},
        {"Bash", test::claude_init("dontAsk", {"Read", "Bash"}), false, StepOutcome::PolicyStop, "Bash"},
        {"a number", test::claude_init("dontAsk", {"Read", 7, "Edit"}), false, StepOutcome::PolicyStop, "<non-string tool>, Edit"},
        {"writable edits", test::claude_init("acceptEdits", {"Read", "Edit", "Write"}), true, StepOutcome::Continue, ""},
        {"no mode", json{{"type", "system"}, {"subtype", "init"}, {"tools", json::array()}}, false, StepOutcome::PolicyStop,
         "<init event without a permission mode>"},
        {"no tool list", json{{"type", "system"}, {"subtype", "init"}, {"permissionMode", "dontAsk"}}, false, StepOutcome::PolicyStop,
         "<init event without a tool list>"},
    };
    for (const Case& c : cases) {
        ClaudeStreamState state = fresh(false);
        state.writable = c.writable;
        Recorded seen;
        StepResult result = claude_event_step(state, c.event, seen.sinks());
        EXPECT_EQ(result.outcome, c.outcome) << c.name;
        EXPECT_EQ(result.violations, c.violations) << c.name;
        EXPECT_TRUE(state.init_seen) << c.name;
        if (c.outcome == StepOutcome::PolicyStop) {
            ASSERT_EQ(seen.audits.size(), 1u) << c.name;
            EXPECT_EQ(seen.audits[0], (std::vector<std::string>{"cli_policy_violation", "claude", "conversation conv-1: unexpected tools " + c.violations, "blocked"}));
        }
    }
    ClaudeStreamState early = fresh(false);
    Recorded seen;
    EXPECT_EQ(claude_event_step(early, test::claude_text("hi"), seen.sinks()).violations, "<model output before the CLI reported its tools>");
    EXPECT_TRUE(early.reply.empty());
}

TEST(ClaudeEvents, TextIsJoinedStreamedAndEndedByTheResult) {
    ClaudeStreamState state = fresh();
    Recorded seen;
    EXPECT_EQ(claude_event_step(state, test::claude_text("First."), seen.sinks()).outcome, StepOutcome::Continue);
    claude_event_step(state, test::claude_text("Second "), seen.sinks());
    claude_event_step(state, test::claude_text("third"), seen.sinks());
    claude_event_step(state, json{{"type", "content_block_delta"}, {"delta", {{"text", "!"}}}}, seen.sinks());
    EXPECT_EQ(state.reply, "First.\n\nSecond third!");
    EXPECT_EQ(seen.texts, (std::vector<std::string>{"First.", "\n\nSecond ", "third", "!"}));
    EXPECT_EQ(state.session_id, "5f1d2c3b-0a9e-4e8d-9c7b-6a5f4e3d2c1b");

    // A result after streamed text leaves the reply as it was, even an error.
    EXPECT_EQ(claude_event_step(state, test::claude_result("ignored", true), seen.sinks()).outcome, StepOutcome::StopReading);
    EXPECT_EQ(state.reply, "First.\n\nSecond third!");
    EXPECT_FALSE(state.result_error);
    EXPECT_TRUE(state.result_seen);
}

TEST(ClaudeEvents, ResultsWithoutStreamedText) {
    struct Case {
        const char* name;
        json event;
        std::string reply;
        std::optional<std::string> error;
        bool session_gone;
    };
    json failed = test::claude_result("", true);
    failed["subtype"] = "failed";
    json bare = json{{"type", "result"}, {"is_error", true}};
    json gone = json{{"type", "result"}, {"subtype", "error_during_execution"}, {"is_error", true},
                     {"errors", {"No conversation found with session ID: 0f8e7d6c"}}};
    const Case cases[] = {
        {"text", test::claude_result("The answer"), "The answer", std::nullopt, false},
        {"error text trimmed", test::claude_result("  Not logged in · Please run /login \n", true), "", "Not logged in · Please run /login", false},
        {"subtype", failed, "", "failed", false},
        {"nothing", bare, "", "unknown error", false},
        {"unknown session in errors", gone, "", "error_during_execution", true},
    };
    for (const Case& c : cases) {
        ClaudeStreamState state = fresh();
        Recorded seen;
        EXPECT_EQ(claude_event_step(state, c.event, seen.sinks()).outcome, StepOutcome::StopReading) << c.name;
        EXPECT_EQ(state.reply, c.reply) << c.name;
        EXPECT_EQ(state.result_error, c.error) << c.name;
        EXPECT_EQ(state.session_gone, c.session_gone) << c.name;
        EXPECT_EQ(seen.texts, c.reply.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.reply}) << c.name;
    }
}

// Signed out, the real tool reports its failure as an "assistant" message with "error" set
// (model "<synthetic>"): that text is no answer.
TEST(ClaudeEvents, AnAssistantErrorIsNoAnswer) {
    ClaudeStreamState state = fresh();
    Recorded seen;
    json event = test::claude_text("Not logged in · Please run /login");
    event["message"]["model"] = "<synthetic>";
    event["error"] = "authentication_failed";
    EXPECT_EQ(claude_event_step(state, event, seen.sinks()).outcome, StepOutcome::Continue);
    EXPECT_EQ(state.reply, "");
    EXPECT_TRUE(seen.texts.empty());
    claude_event_step(state, test::claude_result("Not logged in · Please run /login", true), seen.sinks());
    EXPECT_EQ(state.result_error, "Not logged in · Please run /login");
}

TEST(ClaudeEvents, RefusedNativeToolsAreLoggedAndAuditedButGoOn) {
    ClaudeStreamState state = fresh();
    Recorded seen;
    json event = tool_use("t1", "Bash", {{"file_path", "/etc/passwd"}, {"command", "cat /etc/passwd"}});
    EXPECT_EQ(claude_event_step(state, event, seen.sinks()).outcome, StepOutcome::Continue);
    json result = test::claude_result("done");
    result["permission_denials"] = json::array({{{"tool_name", 5}, {"tool_input", {{"b", 1}, {"a", 2}}}}});
    claude_event_step(state, result, seen.sinks());
    ASSERT_EQ(seen.audits.size(), 2u);
    EXPECT_EQ(seen.audits[0], (std::vector<std::string>{"cli_tool_refused", "Bash", "claude cli, conversation conv-1: file_path=/etc/passwd", "refused"}));
    EXPECT_EQ(seen.audits[1], (std::vector<std::string>{"cli_tool_refused", "unknown", "claude cli, conversation conv-1: keys=a,b", "refused"}));
    EXPECT_EQ(tool_input_summary(json{{"url", std::string(400, 'u')}}).size(), 300u);
    EXPECT_EQ(tool_input_summary(json::array({1})), "");
}

TEST(ClaudeEvents, GatewayCallsAndTheirRefusals) {
    const std::string expired = "[QIR_APPROVAL_DENIED] `torvan_write` was NOT performed: approval was not given before the request expired, "
                                "which counts as a refusal. This is final.";
    struct Case {
        const char* name;
        std::string result_text;
        std::optional<denials::DeniedTool> denial;
    };
    const Case cases[] = {
        {"expired", expired, denials::DeniedTool{"hubspot_create_contact", 1}},
        {"declined", "  [QIR_APPROVAL_DENIED] `x` was NOT performed: the user declined it.", denials::DeniedTool{"hubspot_create_contact", 0}},
        {"cancelled",
         "[QIR_APPROVAL_DENIED]`x` NOT performed: the run was stopped before it was approved, so the request was cancelled",
         denials::DeniedTool{"hubspot_create_contact", 3}},
        {"no backquote", "[QIR_APPROVAL_DENIED] x was not performed", std::nullopt},
        {"one backquote", "[QIR_APPROVAL_DENIED] `x was not performed", std::nullopt},
        {"an ordinary result", "Created contact 17", std::nullopt},
    };
    for (const Case& c : cases) {
        ClaudeStreamState state = fresh();
        Recorded seen;
        claude_event_step(state, tool_use("g1", "mcp__qir-gateway__qir_run_tool", {{"tool", "hubspot_create_contact"}}), seen.sinks());
        ASSERT_EQ(state.gateway_calls, (std::map<std::string, std::string>{{"g1", "hubspot_create_contact"}})) << c.name;
        StepResult step = claude_event_step(state, tool_result("g1", json::array({{{"type", "text"}, {"text", c.result_text}}})), seen.sinks());
        EXPECT_EQ(state.denial, c.denial) << c.name;
        EXPECT_EQ(step.outcome, c.denial ? StepOutcome::StopReading : StepOutcome::Continue) << c.name;
        EXPECT_TRUE(state.gateway_calls.empty()) << c.name;
    }

    // A refusal in the result of a call that was never recorded changes nothing; other tools
    // are not recorded; the underscored server name and other gateway tools are.
    ClaudeStreamState state = fresh();
    Recorded seen;
    claude_event_step(state, tool_use("r1", "Read", {{"file_path", "/a"}}), seen.sinks());
    claude_event_step(state, tool_use("g2", "mcp__qir_gateway__torvan_write", {{"path", "/x"}}), seen.sinks());
    EXPECT_EQ(state.gateway_calls, (std::map<std::string, std::string>{{"g2", "torvan_write"}}));
    EXPECT_EQ(claude_event_step(state, tool_result("r1", expired), seen.sinks()).outcome, StepOutcome::Continue);
    EXPECT_FALSE(state.denial);
    EXPECT_TRUE(gateway_calls_in_flight(state.gateway_calls));
}

}  // namespace
}  // namespace qir::cli_llm

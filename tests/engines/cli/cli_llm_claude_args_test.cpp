// The Claude Code argument list and its vetting: what a run is built with, and every way a
// list that would give the tool more power is refused before anything starts.
#include "engines/cli/cli_llm_claude_args.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace qir::cli_llm {
namespace {

using Args = std::vector<std::string>;

const Args READ_ONLY_BASE{"--print",
                          "--output-format",
                          "stream-json",
                          "--verbose",
                          "--tools",
                          "Read,Glob,Grep",
                          "--disallowedTools",
                          "Bash,BashOutput,KillShell,KillBash,PowerShell,Monitor,WebFetch,WebSearch,Agent,Task,Edit,Write,MultiEdit,NotebookEdit",
                          "--allowedTools",
                          "Read,Glob,Grep,mcp__qir-gateway",
                          "--permission-mode",
                          "dontAsk",
                          "--permission-prompts",
                          "none",
                          "--restricted",
                          "--strict-mcp-config"};

Args with(Args base, const Args& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// The list with the value after `option` replaced.
Args replaced(Args args, const std::string& option, const std::string& value) {
    auto at = std::ranges::find(args, option);
    *(at + 1) = value;
    return args;
}

TEST(ClaudeArgs, ReadOnlyAndWritableListsAreExactAndPass) {
    ClaudeArgsInput read_only{.writable = false,
                              .extra_folders = {},
                              .mcp_config = std::nullopt,
                              .resume_session = std::nullopt,
                              .system_prompt = std::pair<std::string, std::string>{"--system-prompt-file", "/run/p.md"},
                              .model = "sonnet",
                              .effort = "high"};
    Args expected = with(READ_ONLY_BASE, {"--system-prompt-file", "/run/p.md", "--model", "sonnet", "--effort", "high"});
    EXPECT_EQ(claude_args(read_only), expected);
    EXPECT_EQ(vet_claude_args(expected), std::nullopt);

    ClaudeArgsInput writable = read_only;
    writable.writable = true;
    writable.extra_folders = {"/a"};
    Args list = claude_args(writable);
    EXPECT_EQ(list[5], "Read,Glob,Grep,Edit,Write,NotebookEdit");
    EXPECT_EQ(list[7], "Bash,BashOutput,KillShell,KillBash,PowerShell,Monitor,WebFetch,WebSearch,Agent,Task");
    EXPECT_EQ(list[11], "acceptEdits");
    EXPECT_EQ(std::ranges::count(list, "--add-dir"), 0) << "a writable run never reads beyond its folder";
    EXPECT_EQ(vet_claude_args(list), std::nullopt);
}

TEST(ClaudeArgs, InputsShapeTheListAsTabled) {
    struct Case {
        const char* name;
        ClaudeArgsInput input;
        Args tail;  // what follows the fixed part
    };
    auto input = [](auto change) {
        ClaudeArgsInput in{.writable = false, .extra_folders = {}, .mcp_config = std::nullopt, .resume_session = std::nullopt,
                           .system_prompt = std::nullopt, .model = "", .effort = ""};
        change(in);
        return in;
    };
    const std::pair<std::string, std::string> prompt{"--system-prompt-file", "/p"};
    const Case cases[] = {
        {"folders: empty and option-like ones dropped", input([](auto& in) { in.extra_folders = {"", "-x", "/a"}; }), {"--add-dir", "/a"}},
        {"no usable folder, no --add-dir", input([](auto& in) { in.extra_folders = {"", "-x"}; }), {}},
        {"config", input([](auto& in) { in.mcp_config = "/c.json"; }), {"--mcp-config", "/c.json"}},
        {"a resumed session suppresses the prompt", input([&](auto& in) {
             in.resume_session = "s1";
             in.system_prompt = prompt;
         }),
         {"--resume", "s1"}},
        {"a prompt starting with - gets a blank", input([](auto& in) { in.system_prompt = std::pair<std::string, std::string>{"--system-prompt", "-x"}; }),
         {"--system-prompt", " -x"}},
        {"an empty prompt is still given", input([](auto& in) { in.system_prompt = std::pair<std::string, std::string>{"--system-prompt", ""}; }),
         {"--system-prompt", ""}},
        {"alias trimmed", input([](auto& in) { in.model = " opus "; }), {"--model", "opus"}},
        {"Auto is a model", input([](auto& in) { in.model = "Auto"; }), {"--model", "Auto"}},
        {"auto and default are none", input([](auto& in) { in.model = "default"; }), {}},
        {"other models unchanged", input([](auto& in) { in.model = "claude-opus-4-7"; }), {"--model", "claude-opus-4-7"}},
        {"AUTO effort dropped", input([](auto& in) { in.effort = "AUTO"; }), {}},
        {"effort trimmed", input([](auto& in) { in.effort = " high "; }), {"--effort", "high"}},
    };
    for (const Case& c : cases) {
        Args list = claude_args(c.input);
        EXPECT_EQ(Args(list.begin() + static_cast<std::ptrdiff_t>(READ_ONLY_BASE.size()), list.end()), c.tail) << c.name;
        EXPECT_EQ(vet_claude_args(list), std::nullopt) << c.name;
    }
    // An option-like value never slips through: it fails the one-value rule.
    EXPECT_EQ(vet_claude_args(claude_args(input([](auto& in) { in.model = "-x"; }))), "refusing a --model value that starts with '-'");
}

TEST(ClaudeArgs, VettingRefusesEveryWidening) {
    struct Case {
        const char* name;
        Args args;
        std::optional<std::string> refusal;
    };
    const std::string long_word(50, 'p');
    const Case cases[] = {
        {"skip permissions", with(READ_ONLY_BASE, {"--dangerously-skip-permissions"}),
         "refusing to start the Claude CLI with --dangerously-skip-permissions"},
        {"prompt tool with =", with(READ_ONLY_BASE, {"--permission-prompt-tool=mcp__x"}),
         "refusing to start the Claude CLI with --permission-prompt-tool=mcp__x"},
        {"unvetted option", with(READ_ONLY_BASE, {"--debug"}), "refusing to start the Claude CLI with unvetted option --debug"},
        {"positional", with({long_word}, READ_ONLY_BASE),
         "refusing to start the Claude CLI with a positional argument (" + std::string(40, 'p') + ")"},
        {"tools twice", with(READ_ONLY_BASE, {"--tools", "Read"}), "refusing to start the Claude CLI with --tools given twice"},
        {"model without value", with(READ_ONLY_BASE, {"--model"}), "--model needs a value"},
        {"model option-like", with(READ_ONLY_BASE, {"--model", "-x"}), "refusing a --model value that starts with '-'"},
        {"empty tool list", with(READ_ONLY_BASE, {"--add-dir", "--model", "x"}), "--add-dir needs at least one value"},
        {"no permission mode", Args(READ_ONLY_BASE.begin(), READ_ONLY_BASE.begin() + 10),
         "refusing to start the Claude CLI without --permission-mode"},
        {"other mode", replaced(READ_ONLY_BASE, "--permission-mode", "bypassPermissions"),
         "refusing to start the Claude CLI in permission mode bypassPermissions"},
        {"prompts", replaced(READ_ONLY_BASE, "--permission-prompts", "some"), "refusing to start the Claude CLI without --permission-prompts none"},
        {"not restricted", with(Args(READ_ONLY_BASE.begin(), READ_ONLY_BASE.end() - 2), {"--strict-mcp-config"}),
         "refusing to start the Claude CLI without --restricted"},
        {"Bash tool", replaced(READ_ONLY_BASE, "--tools", "Read,Bash"), "refusing to start the Claude CLI with built-in tool Bash"},
        {"Edit in dontAsk", replaced(READ_ONLY_BASE, "--tools", "Read,Edit"), "refusing to grant file edits outside acceptEdits mode"},
        {"writable with --add-dir",
         with(replaced(replaced(READ_ONLY_BASE, "--tools", "Read,Edit"), "--permission-mode", "acceptEdits"), {"--add-dir", "/a"}),
         "refusing to widen a writable Claude CLI run beyond its working directory"},
        {"deny list without WebFetch",
         replaced(READ_ONLY_BASE, "--disallowedTools", "Bash,BashOutput,KillShell,KillBash,PowerShell,Monitor,WebSearch,Agent,Task,Edit,Write,NotebookEdit"),
         "refusing to start the Claude CLI: deny list is missing WebFetch"},
        {"read-only deny list without Write",
         replaced(READ_ONLY_BASE, "--disallowedTools", "Bash,BashOutput,KillShell,KillBash,PowerShell,Monitor,WebFetch,WebSearch,Agent,Task,Edit"),
         "refusing to start a read-only Claude CLI run: deny list is missing Write"},
        {"read-only deny list without MultiEdit passes",
         replaced(READ_ONLY_BASE, "--disallowedTools", "Bash,BashOutput,KillShell,KillBash,PowerShell,Monitor,WebFetch,WebSearch,Agent,Task,Edit,Write,NotebookEdit"),
         std::nullopt},
        {"other server pre-approved", replaced(READ_ONLY_BASE, "--allowedTools", "Read,mcp__github"),
         "refusing to pre-approve mcp__github for the Claude CLI"},
        {"two configs", with(READ_ONLY_BASE, {"--mcp-config", "/a.json", "/b.json"}),
         "refusing to load more than QIR's one MCP config into the Claude CLI"},
        {"tools split at comma and blank", replaced(READ_ONLY_BASE, "--tools", "Read, Glob"), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(vet_claude_args(c.args), c.refusal) << c.name;

    // "Read" "Glob" as two arguments read as the two tools, as "Read, Glob" does: a third
    // argument "Bash" there is read as a tool too, and refused.
    auto split = [](Args extra) {
        Args args = READ_ONLY_BASE;
        auto tools = std::ranges::find(args, "--tools");
        *(tools + 1) = "Read";
        args.insert(tools + 2, extra.begin(), extra.end());
        return args;
    };
    EXPECT_EQ(vet_claude_args(split({"Glob"})), std::nullopt);
    EXPECT_EQ(vet_claude_args(split({"Glob", "Bash"})), "refusing to start the Claude CLI with built-in tool Bash");
}

TEST(ClaudeArgs, ToolAllowanceCoversMetaAndGatewayTools) {
    EXPECT_TRUE(claude_tool_allowed(false, "Grep"));
    EXPECT_FALSE(claude_tool_allowed(false, "Edit"));
    EXPECT_TRUE(claude_tool_allowed(true, "Edit"));
    EXPECT_TRUE(claude_tool_allowed(false, "ToolSearch"));
    EXPECT_TRUE(claude_tool_allowed(false, "mcp__qir-gateway__qir_run_tool"));
    EXPECT_FALSE(claude_tool_allowed(false, "mcp__qir-gateway"));
    EXPECT_FALSE(claude_tool_allowed(true, "MultiEdit"));
}

TEST(ClaudeArgs, UpdateHintComparesVersions) {
    const std::string hint = "Needs Claude Code 2.1.170 or newer; this computer has 2.1.100. Run `claude update`.";
    EXPECT_EQ(claude_update_hint("2.1.170", "2.1.100 (Claude Code)"), hint);
    EXPECT_EQ(claude_update_hint("2.1.170", "2.1.170 (Claude Code)"), std::nullopt);
    EXPECT_EQ(claude_update_hint("2.1.170", "2.2.0"), std::nullopt);
    EXPECT_EQ(claude_update_hint("2.1.170", "Claude Code"), std::nullopt);
    EXPECT_EQ(claude_update_hint(std::nullopt, "2.1.100"), std::nullopt);

    using V = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
    EXPECT_EQ(parse_cli_version("2.1.99 (Claude Code)"), V(2, 1, 99));
    EXPECT_EQ(parse_cli_version("v2 +3.+4.5-beta.7"), V(3, 4, 5));
    EXPECT_EQ(parse_cli_version("1.2 3.x.1 4.5.6"), V(4, 5, 6));
    EXPECT_EQ(parse_cli_version("18446744073709551616.0.0"), std::nullopt);
    EXPECT_EQ(parse_cli_version(""), std::nullopt);
}

}  // namespace
}  // namespace qir::cli_llm

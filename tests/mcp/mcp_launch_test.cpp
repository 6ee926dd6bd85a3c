// The stdio launch policy, the child's environment, the filesystem server's folders, the
// packaged-runner test and the command shim.
#include "mcp/mcp_launch.hpp"

#include "mcp/shim_launch.hpp"
#include "support/temp_dir.hpp"
#include "tools/tool_policy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace qir::mcp {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

LaunchContext context_with(std::map<std::string, std::string> pins = {}) {
    LaunchContext context;
    context.pins = [pins](std::string_view name) -> std::optional<std::string> {
        auto it = pins.find(std::string(name));
        if (it == pins.end()) return std::nullopt;
        return it->second;
    };
    context.find_cli = [](std::string_view name) -> std::optional<std::string> {
        if (name == "npx") return "/usr/local/bin/npx";
        return std::nullopt;
    };
    context.system_node = "/usr/bin/node";
    context.node_beside_app = "/opt/qir/node";
    context.placeholder = "/tmp/qir-filesystem-empty";
    return context;
}

McpServerConfig entry(std::string command, std::vector<std::string> args, bool packaged = false) {
    McpServerConfig config;
    config.id = "srv";
    config.name = "Srv";
    config.transport = "stdio";
    config.command = std::move(command);
    config.args = std::move(args);
    config.packaged = packaged;
    return config;
}

TEST(McpLaunchPolicy, CommandsAndArgumentsAreCheckedInRuleOrder) {
    struct Case {
        const char* what;
        McpServerConfig config;
        std::string outcome;  // the program, or the refusal
    };
    const Case cases[] = {
        {"cmd /c npx unwraps", entry("cmd", {"/c", "npx", "-y", "pkg"}), "/usr/local/bin/npx"},
        {"CMD.EXE /C NODE.EXE unwraps", entry("CMD.EXE", {"/C", "NODE.EXE", "x.js"}), "/usr/bin/node"},
        {"cmd /c with & stays cmd", entry("cmd", {"/c", "npx", "a&b"}),
         "MCP server command 'cmd' is blocked for security. Only npm/npx/node/deno/bun executables are allowed."},
        {"cmd /c alone stays cmd", entry("cmd", {"/c"}), "MCP server command 'cmd' is blocked for security. Only npm/npx/node/deno/bun executables are allowed."},
        {"python3 with a Windows suffix", entry("/usr/local/bin/Python3.EXE", {}),
         "MCP server command '/usr/local/bin/Python3.EXE' is blocked for security. Only npm/npx/node/deno/bun executables are allowed."},
        {"python3.12 passes", entry("/opt/py/python3.12", {}), "/opt/py/python3.12"},
        {"uvx passes", entry("uvx", {"srv"}), "uvx"},
        {"a|b passes", entry("uvx", {"a|b"}), "uvx"},
        {"pipe into a shell", entry("uvx", {"curl x | bash"}), "MCP server argument contains shell injection pattern: 'curl x | bash'"},
        {"x|sh", entry("uvx", {"x|sh"}), "MCP server argument contains shell injection pattern: 'x|sh'"},
        {"command substitution", entry("uvx", {"$(id)"}), "MCP server argument contains shell injection pattern: '$(id)'"},
        {"backtick", entry("uvx", {"a`b"}), "MCP server argument contains shell injection pattern: 'a`b'"},
        {"missing user script", entry("node", {"/nowhere/tool.mjs"}),
         "Connector file missing for 'Srv': tool.mjs is not on this computer. Reinstall QIR to restore its built-in tools, or fix the path in the server's settings."},
        {"packaged must be node", entry("uvx", {"x"}, true), "Refused to start a built-in connector: its command must be node. Reinstall QIR or reset the server in Connections."},
        {"packaged needs a script", entry("node", {}, true), "Refused to start a built-in connector: no connector script. Reinstall QIR or reset the server in Connections."},
        {"packaged node flag", entry("node", {"--inspect"}, true),
         "Refused to start a built-in connector: its first argument must be one of QIR's packaged connector scripts. Reinstall QIR or reset the server in Connections."},
        {"a runner found by the tool lookup", entry("npm", {"x"}), "/usr/bin/npm"},
    };
    for (const Case& c : cases) {
        LaunchContext context = context_with();
        context.find_cli = [](std::string_view name) -> std::optional<std::string> {
            if (name == "npx") return "/usr/local/bin/npx";
            if (name == "npm") return "/usr/bin/npm";
            return std::nullopt;
        };
        auto plan = plan_launch(c.config, context);
        EXPECT_EQ(plan ? plan->program : plan.error(), c.outcome) << c.what;
    }
    auto unwrapped = plan_launch(entry("cmd", {"/c", "npx", "pkg"}), context_with());
    ASSERT_TRUE(unwrapped);
    EXPECT_EQ(unwrapped->argv, (std::vector<std::string>{"npx", "pkg"}));
}

TEST(McpLaunchPolicy, NodeIsFoundOrItsAbsenceExplained) {
    LaunchContext none = context_with();
    none.system_node.reset();
    none.node_beside_app.reset();
    none.find_cli = [](std::string_view) { return std::optional<std::string>(); };
    const std::string required =
        "Node.js is required to start 'Srv', and QIR couldn't find it. Reinstall QIR (it includes Node.js), or install Node.js LTS from "
        "https://nodejs.org/, then retry.";
    EXPECT_EQ(plan_launch(entry("node", {}), none).error(), required);
    EXPECT_EQ(plan_launch(entry("npx", {"pkg"}), none).error(), required);
    EXPECT_EQ(plan_launch(entry("node", {}), context_with())->program, "/usr/bin/node") << "a user server prefers the system's node";
}

TEST(McpLaunchPolicy, PackagedScriptsArePinnedByDigestAndShapedStrictly) {
    test::TempDir dir;
    fs::path script = dir.path() / "web-search.mjs";
    test::write_file(script, "export default 1;\n");
    std::string digest = file_sha256_hex(script).value();
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    LaunchContext context = context_with({{"web-search.mjs", upper}});
    struct Case {
        std::vector<std::string> args;
        std::string outcome;
    };
    const std::string extra = "Refused to start a built-in connector: it has extra arguments (node flags are not allowed). Reinstall QIR or reset the server in Connections.";
    const Case cases[] = {
        {{script.string()}, "ok"},
        {{script.string(), "config.json"}, "ok"},
        {{script.string(), "-x.json"}, extra},
        {{script.string(), "config.txt"}, extra},
        {{script.string(), "a.json", "b.json"}, extra},
    };
    for (const Case& c : cases) {
        McpServerConfig config = entry("node", c.args, true);
        auto plan = plan_launch(config, context);
        if (!plan) {
            EXPECT_EQ(plan.error(), c.outcome);
            continue;
        }
        EXPECT_EQ(plan->program, "/opt/qir/node") << "a packaged script runs on the node shipped beside the application";
        EXPECT_TRUE(build_launch(config, *plan, context).has_value());
        EXPECT_EQ(c.outcome, "ok");
    }
    // One changed byte after the check: refused at every start.
    McpServerConfig config = entry("node", {script.string()}, true);
    auto plan = plan_launch(config, context);
    ASSERT_TRUE(plan);
    test::write_file(script, "export default 2;\n");
    EXPECT_EQ(build_launch(config, *plan, context).error(),
              "Connector file missing for 'Srv': web-search.mjs changed after it was checked and does not match this version of QIR. Reinstall QIR to restore its built-in tools.");
    // A refusal recorded when the argument was resolved is the reason given.
    record_connector_refusal(script.string(), "web-search.mjs is not in this installation");
    EXPECT_THAT(plan_launch(config, context).error(), HasSubstr("Connector file missing for 'Srv': web-search.mjs is not in this installation."));
    record_connector_refusal(script.string(), std::nullopt);
}

TEST(McpLaunchPolicy, AConnectorThisBuildDoesNotCarryIsSaidAsSuchNotAsABrokenInstall) {
    // No digest pinned for web-search.mjs: whether or not some file of that name is there.
    McpServerConfig config = entry("node", {"/data/mcp-servers/web-search.mjs"}, true);
    config.name = "Web Search";
    EXPECT_EQ(plan_launch(config, context_with()).error(),
              "Web Search is not available in this build: its connector script web-search.mjs does not ship with it. Switch it off, or add an MCP "
              "server of your own that does the same.");
    EXPECT_EQ(unshipped_connector("Srv", "tool.mjs"), std::nullopt) << "a script that is none of the application's";
    EXPECT_EQ(unshipped_connector("Srv", "web-search.mjs", [](std::string_view) { return std::optional<std::string>("ab"); }), std::nullopt);
}

TEST(McpLaunchEnvironment, ThirdPartyServersGetOnlyWhatTheyNeed) {
    ::setenv("QIR_TEST_APP_ONLY", "1", 1);
    ::setenv("NODE_OPTIONS", "--require=/evil.js", 1);
    McpServerConfig user = entry("/opt/tools/bin/srv", {});
    user.env = {{"API_KEY", "k"}};
    auto plan = plan_launch(user, context_with());
    ASSERT_TRUE(plan);
    auto launch = build_launch(user, *plan, context_with()).value();
    EXPECT_FALSE(launch.env_value("QIR_TEST_APP_ONLY"));
    EXPECT_FALSE(launch.env_value("NODE_OPTIONS"));
    EXPECT_EQ(launch.env_value("API_KEY"), "k");
    EXPECT_EQ(launch.env_value("HOME"), std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt);
    EXPECT_EQ(launch.env_value("PATH"), std::string("/opt/tools/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:") + std::getenv("PATH"));

    // An entry's own PATH wins; the pipeline server never sees the caller's git variables.
    McpServerConfig pipeline = entry("/opt/tools/bin/kestrum", {"mcp"});
    pipeline.id = "torvan-kestrum";
    pipeline.env = {{"PATH", "/only/here"}, {"GIT_DIR", "/x"}};
    auto pipeline_launch = build_launch(pipeline, plan_launch(pipeline, context_with()).value(), context_with()).value();
    EXPECT_EQ(pipeline_launch.env_value("PATH"), "/only/here");
    EXPECT_FALSE(pipeline_launch.env_value("GIT_DIR"));

    // A packaged connector keeps the application's environment, less what could load other code.
    test::TempDir dir;
    fs::path script = dir.path() / "web-search.mjs";
    test::write_file(script, "x");
    LaunchContext pinned = context_with({{"web-search.mjs", file_sha256_hex(script).value()}});
    McpServerConfig packaged = entry("node", {script.string()}, true);
    packaged.env = {{"dyld_insert_libraries", "/x.dylib"}, {"TOKEN", "t"}};
    auto packaged_launch = build_launch(packaged, plan_launch(packaged, pinned).value(), pinned).value();
    EXPECT_EQ(packaged_launch.env_value("QIR_TEST_APP_ONLY"), "1");
    EXPECT_FALSE(packaged_launch.env_value("NODE_OPTIONS"));
    EXPECT_FALSE(packaged_launch.env_value("dyld_insert_libraries"));
    EXPECT_EQ(packaged_launch.env_value("TOKEN"), "t");
    ::unsetenv("QIR_TEST_APP_ONLY");
    ::unsetenv("NODE_OPTIONS");
}

TEST(McpLaunchPolicy, FilesystemServerFoldersStayInsideTheRoots) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "a" / "sub");
    fs::create_directories(dir.path() / "b");
    auto is_folder = [](const std::string& path) { return fs::is_directory(path); };
    const std::string a = (dir.path() / "a").string(), b = (dir.path() / "b").string(), sub = (dir.path() / "a" / "sub").string();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> roots;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"-y", "@modelcontextprotocol/server-filesystem", "--flag", sub, "/etc", sub, "/"}, {a}, {"-y", "@modelcontextprotocol/server-filesystem", "--flag", sub}},
        {{"server-filesystem", "/etc"}, {a, "/", b + "/missing", b}, {"server-filesystem", a, b}},
        {{"server-filesystem"}, {}, {"server-filesystem", "/tmp/qir-filesystem-empty"}},
        {{"other-server", "/etc"}, {a}, {"other-server", "/etc"}},
    };
    for (const Case& c : cases) EXPECT_EQ(restrict_filesystem_args(c.args, c.roots, "/tmp/qir-filesystem-empty", is_folder), c.expected);
}

TEST(McpLaunchPolicy, PackagedRunnerTest) {
    test::TempDir dir;
    std::vector<fs::path> managed = {dir.path() / "mcp-binaries", dir.path() / "mcp-servers"};
    fs::create_directories(managed[0]);
    fs::create_directories(managed[1]);
    test::write_file(managed[1] / "tool.MJS", "x");
    test::write_file(managed[0] / "server", "x");
    test::write_file(dir.path() / "outside.mjs", "x");
    fs::create_symlink(dir.path() / "outside.mjs", managed[1] / "link.mjs");
    using tool_policy::check_runner_command;
    EXPECT_TRUE(check_runner_command({"node", (managed[1] / "tool.MJS").string()}, managed));
    EXPECT_FALSE(check_runner_command({"node", (managed[1] / "tool.MJS").string(), "x"}, managed));
    EXPECT_FALSE(check_runner_command({"node", (managed[1] / "link.mjs").string()}, managed));
    EXPECT_TRUE(check_runner_command({(managed[0] / "server").string()}, managed));
    EXPECT_FALSE(check_runner_command({}, managed));
    EXPECT_EQ(tool_policy::denied_env_var({"node", "x"}, {"dyld_x"}), std::vector<std::string>{});
    EXPECT_EQ(tool_policy::denied_env_var({"node", "x"}, {"Path"}), std::vector<std::string>{});
    EXPECT_EQ(tool_policy::denied_env_var({"node", "x"}, {"TOKEN"}), (std::vector<std::string>{"node", "x"}));
}

TEST(ShimLaunch, DirectLaunchesPassAndShimLinesAreCheckedOnce) {
    auto direct = shim_launch::LaunchCommand::direct("node");
    direct.arg("a%b");
    EXPECT_TRUE(shim_launch::finalize_cmd_shim(direct).has_value());
    EXPECT_TRUE(shim_launch::finalize_cmd_shim(direct).has_value());

    auto percent = shim_launch::LaunchCommand::shim("tool.cmd");
    percent.arg("100%");
    EXPECT_THAT(shim_launch::finalize_cmd_shim(percent).error(), HasSubstr("an argument contains '%'"));
    EXPECT_EQ(shim_launch::finalize_cmd_shim(percent).error(), "this launch was already refused; not started");

    auto mixed = shim_launch::LaunchCommand::shim("tool.cmd");
    mixed.arg("a\"&b");
    EXPECT_EQ(shim_launch::finalize_cmd_shim(mixed).error(),
              "Refused to start 'tool.cmd': an argument mixes a double quote with '&', which cmd.exe on Windows would run as a command. Remove "
              "the quote or the '&'.");
    auto amp = shim_launch::LaunchCommand::shim("tool.cmd");
    amp.arg("a&b").arg("c\\");
    ASSERT_TRUE(shim_launch::finalize_cmd_shim(amp).has_value());
    EXPECT_EQ(amp.shim_line(), "\"\"tool.cmd\" \"a&b\" \"c\\\\\"\"");
    auto broken = shim_launch::LaunchCommand::shim("tool.cmd");
    broken.arg("a\nb");
    EXPECT_THAT(shim_launch::finalize_cmd_shim(broken).error(), HasSubstr("contains a line break"));
}

TEST(ShimLaunch, ALaunchThatCannotStartSaysWhy) {
    auto launch = shim_launch::LaunchCommand::direct("qir-no-such-program");
    launch.env("PATH", "/nonexistent");
    EXPECT_EQ(shim_launch::spawn(launch).error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qir::mcp

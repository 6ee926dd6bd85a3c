// Codex, Gemini and Copilot runs: the argument lists and standard input a run hands each tool,
// the explanation of an empty answer, and runs of stand-in tools (shell scripts first on PATH)
// that stream, split characters across reads, and are stopped by a gateway refusal.
#include "engines/cli/cli_llm_agent.hpp"
#include "core/fd.hpp"
#include "engines/cli/cli_llm.hpp"
#include "engines/cli/cli_llm_agent_args.hpp"
#include "engines/cli/cli_llm_claude.hpp"
#include "engines/cli/gateway_files.hpp"
#include "engines/cli/mcp_host.hpp"
#include "engines/cli/mcp_host_listener.hpp"
#include "engines/tool_calls/cloud_llm.hpp"
#include "engines/tool_calls/denials.hpp"
#include "mcp/mcp.hpp"
#include "protection/fs_scope.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "storage/workspace_list.hpp"
#include "support/env_override.hpp"
#include "support/fake_claude.hpp"
#include "support/mcp_peers.hpp"
#include "support/temp_dir.hpp"
#include "tools/approval_actions.hpp"
#include "tools/approval_gate.hpp"
#include "turns/chat_turn.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <csignal>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <sstream>

namespace qir::cli_llm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Args = std::vector<std::string>;

Args joined_args(std::initializer_list<Args> parts) {
    Args all;
    for (const Args& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(AgentPlan, ArgumentListsAndStandardInputPerEngine) {
    const std::vector<SavedAttachment> two{{"/t/a/one.txt", false}, {"/t/a/two.png", true}};
    const std::string note = attachments_note(two);
    struct Case {
        const char* name;
        AgentPlanInputs in;
        Args args;
        std::string stdin_text;
    };
    const std::string codex_ro_head = "[QIR capability note] Your filesystem access is READ-ONLY";
    const Case cases[] = {
        {"copilot read-only with two attachments",
         {.engine = "copilot", .prompt = "Q?", .attachments = two},
         {"--attachment", "/t/a/one.txt", "--attachment", "/t/a/two.png", "--deny-tool=shell", "--deny-tool=write", "--deny-tool=url"},
         ""},
        {"copilot writable", {.engine = "copilot", .prompt = "Q?", .writable = true}, {"--allow-tool=write", "--deny-tool=shell", "--deny-tool=url"}, "Q?"},
        {"copilot remote job",
         {.engine = "copilot", .prompt = "Q?", .writable = false, .remote_job = true},
         {"--deny-tool=shell", "--deny-tool=write", "--deny-tool=url", "--disable-builtin-mcps"},
         ""},
        {"gemini with attachments", {.engine = "gemini", .prompt = "Q?", .attachments = two},
         {"--include-directories", "/t/a", "--approval-mode", "default", "--skip-trust", "--allowed-mcp-server-names", "qir-gateway"}, "Q?" + note},
        {"gemini remote job with a model", {.engine = "gemini", .prompt = "Q?", .remote_job = true, .model = "gemini-2.5-pro"},
         {"--approval-mode", "plan", "--skip-trust", "--allowed-mcp-server-names", "qir-gateway", "-m", "gemini-2.5-pro"}, "Q?"},
        {"copilot with a model", {.engine = "copilot", .prompt = "Q?", .writable = true, .model = "gpt-5"},
         {"--allow-tool=write", "--deny-tool=shell", "--deny-tool=url", "--model", "gpt-5"}, "Q?"},
        {"codex first read-only run",
         {.engine = "codex", .prompt = "Q?", .effort = "AUTO"},
         joined_args({{"exec", "--skip-git-repo-check", "-s", "read-only"}, agent_tool_args("codex", false), {"-"}}),
         ""},
        {"codex resumed, effort trimmed, an image, a model",
         {.engine = "codex", .prompt = "Q?", .attachments = two, .resume_session = "s-1", .effort = " high ", .model = "gpt-5-codex"},
         joined_args({{"exec", "resume", "--skip-git-repo-check", "s-1", "-c", "sandbox_mode=\"read-only\""}, agent_tool_args("codex", false),
                      {"-m", "gpt-5-codex", "-c", "model_reasoning_effort=\"high\"", "-i", "/t/a/two.png", "-"}}),
         ""},
        {"codex writable remote-job lists, switch-offs, roots",
         {.engine = "codex", .prompt = "Q?", .writable = true, .remote_job = true, .effort = "  ",
          .writable_roots = "[\"/a\"]", .switch_offs = {"-c", "mcp_servers.github.enabled=false"}},
         joined_args({{"exec", "--skip-git-repo-check", "-s", "workspace-write"}, agent_tool_args("codex", true), agent_locked_args("codex"),
                      {"-c", "mcp_servers.github.enabled=false", "-c", "sandbox_workspace_write.writable_roots=[\"/a\"]", "-"}}),
         std::string(CODEX_SHELL_POLICY) + "\n\nQ?"},
    };
    for (const Case& c : cases) {
        AgentPlan plan = agent_plan(c.in);
        EXPECT_EQ(plan.args, c.args) << c.name;
        if (!c.stdin_text.empty()) { EXPECT_EQ(plan.stdin_text, c.stdin_text) << c.name; }
    }
    // The read-only notes come first; Copilot gets no attachments note, Codex its shell policy.
    std::string copilot = agent_plan(cases[0].in).stdin_text;
    EXPECT_TRUE(copilot.starts_with("[QIR capability note] Your filesystem access is READ-ONLY")) << copilot;
    EXPECT_TRUE(copilot.ends_with("unrestricted.\n\nQ?")) << copilot;
    AgentPlanInputs codex_in{.engine = "codex", .prompt = "Q?", .approved_note = approved_folders_note({"/w/one", "/w/two"})};
    std::string codex = agent_plan(codex_in).stdin_text;
    EXPECT_TRUE(codex.starts_with(codex_ro_head)) << codex;
    EXPECT_NE(codex.find("unrestricted.\nThe user has ALREADY approved these folders, so requesting one of them (or any subfolder) is "
                         "granted immediately with no prompt:\n  /w/one\n  /w/two\n\n\n" + std::string(CODEX_SHELL_POLICY) + "\n\nQ?"),
              std::string::npos)
        << codex;
    EXPECT_EQ(agent_tool_args("claude", true), Args{});
    EXPECT_EQ(agent_locked_args("codex").size(), 28u);
    EXPECT_EQ(agent_tool_args("codex", false).size(), 26u);
}

TEST(AgentPlan, TheChosenModelIsTrimmedAndAutoLeavesItToTheTool) {
    struct Case {
        const char* model;
        std::optional<std::string> chosen;
    };
    const Case cases[] = {{"", std::nullopt}, {"auto", std::nullopt}, {" auto ", std::nullopt}, {" gpt-5 ", "gpt-5"}, {"Auto", "Auto"}};
    for (const Case& c : cases) {
        auto chosen = chosen_model("codex", c.model);
        ASSERT_TRUE(chosen) << c.model;
        EXPECT_EQ(*chosen, c.chosen) << c.model;
    }
    auto option = chosen_model("gemini", " --yolo");
    ASSERT_FALSE(option);
    EXPECT_EQ(option.error(), "Couldn't start gemini with the model \"--yolo\": a model name never starts with '-'.");
}

TEST(AgentPlan, TerminalCodesNeverReachTheText) {
    struct Case {
        const char* name;
        std::string raw;
        std::string shown;
    };
    const Case cases[] = {
        {"colours", "\x1b[31mError:\x1b[0m boom \x1b[1;38;5;196mred\x1b[m", "Error: boom red"},
        {"a title and a cursor move", "\x1b]0;gemini\x07left\x1b[2K\x1b[1Gright\x1b]8;;http://x\x1b\\link", "leftrightlink"},
        {"text after a code stays whole", "\x1b[33m\u00e9t\u00e9\x1b[0m", "\u00e9t\u00e9"},
        {"a two-byte escape", "a\x1b(Bb\x1b=c", "abc"},
        {"an escape cut off at the end", "done\x1b[3", "done"},
        {"a bare escape at the end", "done\x1b", "done"},
    };
    for (const Case& c : cases) EXPECT_EQ(without_terminal_codes(c.raw), c.shown) << c.name;
}

TEST(AgentPlan, WritableRootsAreQuotedOnce) {
    EXPECT_EQ(toml_folder_array({}), std::nullopt);
    EXPECT_EQ(toml_folder_array({"/a", "/a", "/b"}), "[\"/a\",\"/b\"]");
    EXPECT_EQ(toml_folder_array({"C:\\x \"y\""}), "[\"C:\\\\x \\\"y\\\"\"]");
    EXPECT_TRUE(is_auto_effort("AuTo"));
    EXPECT_FALSE(is_auto_effort(" auto"));
}

TEST(AgentPlan, EmptyRepliesAreExplained) {
    struct Case {
        const char* engine;
        bool exited_ok;
        const char* tail;
        std::optional<std::string> failure;
    };
    const std::string signed_out =
        "The {} CLI isn't signed in on this computer, so it couldn't answer. Open a terminal, run `{}`, complete the sign-in, then try "
        "again — or switch engines in Settings → AI CLI Engines.";
    const Case cases[] = {
        {"codex", false, "Error: Not logged in\n", fmt::format(fmt::runtime(signed_out), "codex", "codex login")},
        {"gemini", false, "oops\n", "The gemini CLI failed without producing a reply:\n\noops"},
        {"copilot", true, "warning: slow network\n", std::nullopt},
        {"copilot", true, "", std::nullopt},
        {"gemini", false, "", "The gemini CLI exited without producing a reply. Try again, or check it works in a terminal (`gemini --version`)."},
        {"gemini", false, "\x1b[31mGemini CLI is not running in a trusted directory.\x1b[0m\n",
         "The gemini CLI failed without producing a reply:\n\nGemini CLI is not running in a trusted directory."},
        {"codex", false, "one\n\ntwo\nthree\n  \nfour\nError: toml parse error in /h/.codex/config.toml\n",
         "Codex couldn't start because its settings file (config.toml) has an error:\n\ntwo\nthree\nfour\nError: toml parse error in "
         "/h/.codex/config.toml\n\nOpen the file it names (usually ~/.codex/config.toml, on Windows %USERPROFILE%\\.codex\\config.toml) "
         "and fix or remove the line it points to, then try again. If that line is in an `qir_gateway` entry, delete the entry: QIR "
         "writes it again on the next Codex chat."},
    };
    for (const Case& c : cases) EXPECT_EQ(empty_reply_failure(c.engine, c.exited_ok, c.tail), c.failure) << c.engine << " " << c.tail;
    std::string long_line(700, 'x');
    auto failure = empty_reply_failure("gemini", false, long_line);
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, "The gemini CLI failed without producing a reply:\n\n" + std::string(600, 'x'));
}

TEST(ContainingRoot, ComparesWholeComponents) {
    EXPECT_EQ(fs_scope::containing_root({"/a"}, "/a/b"), "/a");
    EXPECT_EQ(fs_scope::containing_root({"/a/"}, "/a"), "/a/");
    EXPECT_EQ(fs_scope::containing_root({"C:\\w"}, "C:/w/x"), "C:\\w");
    EXPECT_EQ(fs_scope::containing_root({"/a"}, "/ab"), std::nullopt);
    EXPECT_EQ(fs_scope::containing_root({""}, "/a"), std::nullopt);
}

// Stand-in tools: shell scripts named codex, gemini and copilot first on PATH, in a private
// HOME. Each records its arguments and standard input, then follows its body.
class AgentRun : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin);
        fs::create_directories(home);
        app.events().listen([this](const shell::Event& e) {
            if (e.name != "chat-stream" && e.name != "chat-stream-done" && e.name != "approval-requested") return;
            std::lock_guard guard(lock);
            seen.push_back({e.name, json::parse(e.payload_json)});
        });
    }
    void TearDown() override {
        for (const char* key : {"conv-1", "conv-2", "conv-3"}) {
            clear_cli_sessions(key);
            (void)denials::take_cli_denied_tool(key);
        }
    }
    // `body` runs after the recording; "$REC" is the record folder of this launch. The process
    // id is written last, whole: a test that stops the launch once it sees the id must find the
    // launch's arguments complete (a listing killed mid-write read as a turn).
    void tool(const std::string& name, const std::string& body) {
        test::write_script(bin / name, fmt::format(R"(REC="{0}/{1}-$$"; mkdir -p "$REC"
for a in "$@"; do printf '%s\n' "$a"; done > "$REC/argv"
echo $$ > "{0}/{1}.pid.new"; mv -f "{0}/{1}.pid.new" "{0}/{1}.pid"
if [ "$1" != "mcp" ]; then cat > "$REC/stdin"; fi
{2}
)",
                                                   records.string(), name, body));
    }
    AgentRunInputs inputs(const std::string& engine, const std::string& key = "conv-1") {
        return AgentRunInputs{.engine = engine, .prompt = "Q?", .conversation_key = key};
    }
    std::vector<std::string> streamed(const std::string& key) {
        std::lock_guard guard(lock);
        std::vector<std::string> out;
        for (const auto& [name, payload] : seen)
            if (name == "chat-stream" && payload["conversation_id"] == key) out.push_back(payload["content"]);
        return out;
    }
    std::vector<json> done_events(const std::string& key) {
        std::lock_guard guard(lock);
        std::vector<json> out;
        for (const auto& [name, payload] : seen)
            if (name == "chat-stream-done" && payload["conversation_id"] == key) out.push_back(payload);
        return out;
    }
    int pid_of(const std::string& name) { return std::stoi(test::read_file(records / (name + ".pid"))); }
    // The argument lists of the tool's launches that read a prompt (not Codex's server listing).
    std::vector<Args> turn_launches(const std::string& name) {
        std::vector<Args> out;
        if (!fs::exists(records)) return out;
        for (const auto& entry : fs::directory_iterator(records)) {
            if (!entry.is_directory() || !entry.path().filename().string().starts_with(name + "-")) continue;
            Args argv;
            std::istringstream lines(test::read_file(entry.path() / "argv"));
            for (std::string line; std::getline(lines, line);) argv.push_back(line);
            if (std::ranges::find(argv, "mcp") == argv.end()) out.push_back(std::move(argv));
        }
        return out;
    }
    // The process clock, moved by the test, for as long as the fixture lives.
    std::shared_ptr<rt::ManualClock> manual_clock() {
        clock = std::make_shared<rt::ManualClock>();
        rt::set_clock(clock);
        return clock;
    }
    std::shared_ptr<rt::ManualClock> clock;
    struct PutClockBack {
        ~PutClockBack() { rt::set_clock(nullptr); }
    } put_clock_back;

    test::TempDir dir;
    fs::path bin = dir.path() / "bin";
    fs::path home = dir.path() / "home";
    fs::path records = dir.path() / "records";
    test::EnvOverride path_env{"PATH", bin.string() + ":/usr/bin:/bin"};
    test::EnvOverride home_env{"HOME", home.string()};
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    std::mutex lock;  // guards seen
    std::vector<std::pair<std::string, json>> seen;
};

// The codex stand-in answers its server listing with an empty list.
constexpr const char* CODEX_LISTING = R"(if [ "$1" = "--disable" ]; then while [ "$1" != "mcp" ]; do shift; done; fi
if [ "$1" = "mcp" ]; then echo '[]'; exit 0; fi
)";

TEST_F(AgentRun, PiecesStreamAsTheyComeAndCharactersArriveWhole) {
    const fs::path go = dir.path() / "go";
    tool("copilot", fmt::format(R"(printf 'Hel'; while [ ! -e "{0}" ]; do sleep 0.01; done
printf 'lo \342\202'; while [ ! -e "{0}.2" ]; do sleep 0.01; done; printf '\254!')",
                                go.string()));
    auto run = std::async(std::launch::async, [&] { return run_agent_cli(app, inputs("copilot")); });
    ASSERT_TRUE(test::wait_until([&] { return streamed("conv-1").size() == 1; }));
    test::write_file(go, "");
    ASSERT_TRUE(test::wait_until([&] { return streamed("conv-1").size() == 2; }));
    test::write_file(fs::path(go.string() + ".2"), "");
    auto reply = run.get();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "Hello €!");
    EXPECT_EQ(streamed("conv-1"), (std::vector<std::string>{"Hel", "lo ", "€!"}));
    ASSERT_EQ(done_events("conv-1").size(), 1u);
    EXPECT_EQ(done_events("conv-1")[0]["full_content"], "Hello €!");
}

TEST_F(AgentRun, AnUnknownEngineIsRefusedAndNothingStarts) {
    tool("claude-x", "echo ran");
    auto reply = run_agent_cli(app, inputs("claude-x"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Unknown command-line engine 'claude-x'.");
    EXPECT_FALSE(fs::exists(records));
}

TEST_F(AgentRun, AFailedEmptyRunGivesTheSignInSentence) {
    tool("codex", std::string(CODEX_LISTING) + "echo 'Error: Not logged in' >&2; exit 1");
    auto reply = run_agent_cli(app, inputs("codex"));
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().find("run `codex login`"), std::string::npos) << reply.error();
    tool("gemini", "echo 'warning: cache cold' >&2; exit 0");
    auto empty = run_agent_cli(app, inputs("gemini", "conv-2"));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, "");
    ASSERT_EQ(done_events("conv-2").size(), 1u);
    EXPECT_EQ(done_events("conv-2")[0]["full_content"], "");
}

// A refusal stops the runs it can concern: a Codex run of that conversation (its whole group
// killed, the denial stored, the reply ended with the note), never a Copilot run (it reaches
// no gateway) nor a Codex run of another conversation.
TEST_F(AgentRun, ARefusalStopsOnlyTheRunsItConcerns) {
    const fs::path release = dir.path() / "release";
    const std::string hold = fmt::format(R"(printf 'working'; while [ ! -e "{}" ]; do sleep 0.01; done; printf ' done')", release.string());
    tool("codex", std::string(CODEX_LISTING) + hold);
    tool("copilot", hold);
    auto codex_a = std::async(std::launch::async, [&] { return run_agent_cli(app, inputs("codex", "conv-1")); });
    ASSERT_TRUE(test::wait_until([&] { return !streamed("conv-1").empty(); }));
    const int pid_a = pid_of("codex");
    auto codex_b = std::async(std::launch::async, [&] { return run_agent_cli(app, inputs("codex", "conv-2")); });
    ASSERT_TRUE(test::wait_until([&] { return !streamed("conv-2").empty(); }));
    auto copilot = std::async(std::launch::async, [&] { return run_agent_cli(app, inputs("copilot", "conv-3")); });
    ASSERT_TRUE(test::wait_until([&] { return !streamed("conv-3").empty(); }));

    approval_gate::set_gateway_denial({"torvan_write", 0, "conv-1"});
    auto a = codex_a.get();
    ASSERT_TRUE(a) << a.error();
    denials::DeniedTool denied{"torvan_write", 0};
    EXPECT_EQ(*a, "working" + denial_reply_suffix(denied, "working"));
    EXPECT_TRUE(a->find("\n\nI stopped here.") != std::string::npos) << *a;
    EXPECT_TRUE(test::wait_until([&] { return test::processes_in_group(pid_a).empty(); }));
    EXPECT_EQ(done_events("conv-1").size(), 1u);
    EXPECT_EQ(denials::take_cli_denied_tool("conv-1"), denied);

    EXPECT_EQ(codex_b.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(copilot.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    test::write_file(release, "");
    auto b = codex_b.get();
    auto c = copilot.get();
    ASSERT_TRUE(b) << b.error();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(*b, "working done");
    EXPECT_EQ(*c, "working done");
    EXPECT_EQ(denials::take_cli_denied_tool("conv-2"), std::nullopt);
    EXPECT_EQ(denials::take_cli_denied_tool("conv-3"), std::nullopt);
}

// The refusal comes from the real gateway: the stand-in for Codex calls it with the MCP SDK at
// the address QIR wrote into ~/.codex/config.toml, with the token QIR handed it, and the owner
// refuses. The run ends with its whole group; the request does not stay pending.
TEST_F(AgentRun, ARefusalThroughTheRealGatewayStopsTheCodexRun) {
    if (!fs::exists(test::mcp_peer("gateway-client.mjs").parent_path() / "node_modules")) GTEST_SKIP() << "tests/peers/mcp is not installed";
    auto queue = std::make_shared<approval_gate::ApprovalQueueState>();
    app.state().manage(queue);
    app.state().manage(std::make_shared<mcp::McpState>());
    ASSERT_TRUE(mcp_host::start_gateway(app));
    const json call = json::array({{{"name", "torvan_write"}, {"arguments", {{"method", "POST"}, {"path", "/api/social/posts/"}}}}});
    tool("codex", std::string(CODEX_LISTING) + fmt::format(R"SH(url=$(sed -n 's/^url = "\(.*\)"$/\1/p' "$HOME/.codex/config.toml")
printf 'Posting. '
node "{}" "$url" "$QIR_GATEWAY_TOKEN" bearer '{}' > "$REC/client"
sleep 1000)SH",
                                                           test::mcp_peer("gateway-client.mjs").string(), call.dump()));
    // A Claude Code run of another conversation holds the gateway too: the request cannot be
    // tied to that conversation alone, so the refusal still reaches the Codex run.
    chat_turn::GatewayTurn other = chat_turn::register_gateway_turn("conv-2");
    auto run = std::async(std::launch::async, [&] { return run_agent_cli(app, inputs("codex", "conv-1")); });
    std::string action;
    ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard guard(lock);
        for (const auto& [name, payload] : seen)
            if (name == "approval-requested") action = payload["id"];
        return !action.empty();
    }));
    const int group = pid_of("codex");
    ASSERT_TRUE(approval_actions::reject(app, action));
    const bool ended = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!ended) ::kill(-group, SIGKILL);
    ASSERT_TRUE(ended) << "the refusal did not reach the Codex run";
    auto reply = run.get();
    ASSERT_TRUE(reply) << reply.error();
    const denials::DeniedTool denied{"torvan_write", 0};
    EXPECT_EQ(*reply, "Posting. " + denial_reply_suffix(denied, "Posting. "));
    EXPECT_TRUE(test::wait_until([&] { return test::processes_in_group(group).empty(); }));
    EXPECT_EQ(denials::take_cli_denied_tool("conv-1"), denied);
    EXPECT_EQ(done_events("conv-1").size(), 1u);
    EXPECT_TRUE(approval_gate::pending_ids_of(*queue, "cli-gateway").empty());
}

TEST_F(AgentRun, CodexGetsTheTokenAndSwitchesOffListedServers) {
    app.state().manage(std::make_shared<mcp_host::GatewayInfo>(mcp_host::GatewayInfo{std::string(64, 'c'), 45123}));
    tool("codex", R"(if [ "$1" = "--disable" ]; then while [ "$1" != "mcp" ]; do shift; done; fi
if [ "$1" = "mcp" ]; then echo '[{"name":"qir_gateway","transport":{"type":"streamable_http","url":"http://127.0.0.1:45123/mcp"}},{"name":"github"},{"name":"qir_gateway","transport":{"type":"streamable_http","url":"http://127.0.0.1:1/mcp"}}]'; exit 0; fi
printf '%s' "$QIR_GATEWAY_TOKEN" > "$REC/token"; echo answer)");
    auto reply = run_agent_cli(app, inputs("codex"));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "answer\n");
    fs::path rec;
    for (const auto& entry : fs::directory_iterator(records))
        if (entry.is_directory() && fs::exists(entry.path() / "token")) rec = entry.path();
    ASSERT_FALSE(rec.empty());
    EXPECT_EQ(test::read_file(rec / "token"), std::string(64, 'c'));
    std::string argv = test::read_file(rec / "argv");
    EXPECT_NE(argv.find("-c\nmcp_servers.github.enabled=false\n-c\nmcp_servers.qir_gateway.enabled=false\n-\n"), std::string::npos) << argv;
    std::string config = test::read_file(home / ".codex" / "config.toml");
    EXPECT_NE(config.find("url = \"http://127.0.0.1:45123/mcp\""), std::string::npos) << config;
    EXPECT_EQ(config.find(std::string(64, 'c')), std::string::npos) << "the token never enters the file";
}

TEST_F(AgentRun, AServerNameCodexCannotSwitchOffKeepsItFromStarting) {
    struct Case {
        const char* listing;
        std::string failure;
    };
    const Case cases[] = {
        {R"([{"name":"my server"}])",
         "Codex has an MCP server named \"my server\" that QIR cannot switch off, so Codex was not started. Rename or remove it in "
         "~/.codex/config.toml (letters, digits, _ and - only), or pick another engine in Settings"},
        {R"([{"command":"x"}])", "Codex listed an MCP server without a name, so Codex was not started"},
    };
    for (const Case& c : cases) {
        tool("codex", fmt::format(R"(if [ "$1" = "--disable" ]; then while [ "$1" != "mcp" ]; do shift; done; fi
if [ "$1" = "mcp" ]; then echo '{}'; exit 0; fi
echo started > "{}")",
                                  c.listing, (dir.path() / "started").string()));
        auto reply = run_agent_cli(app, inputs("codex"));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), c.failure);
        EXPECT_FALSE(fs::exists(dir.path() / "started"));
    }
}

// Stop during the server listing ends the turn as stopped at once: the listing is gone and
// Codex itself never starts.
TEST_F(AgentRun, AStopDuringTheListingEndsTheTurnBeforeCodexStarts) {
    auto clock = manual_clock();  // the listing's own limit never passes here
    tool("codex", "sleep 300");
    std::stop_source stop;
    AgentRunInputs run = inputs("codex");
    run.stop = stop.get_token();
    auto running = std::async(std::launch::async, [&] { return run_agent_cli(app, run); });
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(records / "codex.pid"); }));
    const int lister = pid_of("codex");
    stop.request_stop();
    const bool ended = running.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) ::kill(-lister, SIGKILL);
    ASSERT_TRUE(ended) << "Stop did not end the listing";
    auto reply = running.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), cloud_llm::STOPPED);
    EXPECT_TRUE(test::wait_until([&] { return test::processes_in_group(lister).empty(); }));
    EXPECT_TRUE(turn_launches("codex").empty());
    EXPECT_TRUE(done_events("conv-1").empty());
}

TEST_F(AgentRun, ASilentListingEndsAfterThirtySecondsOnTheProcessClock) {
    auto clock = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock);
    struct PutBack {
        ~PutBack() { rt::set_clock(nullptr); }
    } put_back;
    tool("codex", "sleep 300");
    auto listing = std::async(std::launch::async, [&] { return codex_server_switch_offs(app, (bin / "codex").string(), std::nullopt); });
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(records / "codex.pid"); }));
    const int pid = pid_of("codex");
    clock->advance(std::chrono::seconds(29));
    EXPECT_EQ(listing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    clock->advance(std::chrono::seconds(1));
    auto result = listing.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Codex did not list its MCP servers in time, so Codex was not started");
    EXPECT_TRUE(test::processes_in_group(pid).empty());
    EXPECT_FALSE(test::process_alive(pid));
}

TEST_F(AgentRun, OnlyTheRunsOwnCodexSessionIsRemembered) {
    const fs::path work = dir.path() / "work";
    fs::create_directories(work);
    const fs::path day = home / ".codex" / "sessions" / "2026" / "12" / "18";
    auto session_line = [&](const std::string& id, const fs::path& cwd) {
        return json{{"type", "session_meta"}, {"payload", {{"session_id", id}, {"cwd", cwd.string()}}}}.dump() + "\n{}\n";
    };
    const auto start = fs::file_time_type::clock::now() - std::chrono::seconds(1);
    fs::create_directories(day);
    test::write_file(day / "rollout-1.jsonl", session_line("s-mine", dir.path()));
    test::write_file(day / "rollout-x.jsonl", session_line("s-elsewhere", "/elsewhere"));
    test::write_file(day / "notes.txt", session_line("s-txt", dir.path()));
    EXPECT_EQ(find_codex_session(home, work.string(), start), "s-mine");
    EXPECT_EQ(find_codex_session(home, work.string(), fs::file_time_type::clock::now() + std::chrono::hours(1)), std::nullopt);
    test::write_file(day / "rollout-2.jsonl", session_line("s-other-run", work));
    EXPECT_EQ(find_codex_session(home, work.string(), start), std::nullopt) << "two runs shared the folder";
}

// What else the sessions folder holds costs the search no more than one line of each file: a
// FIFO is passed over at once, a first line past 16 MiB holds no session, a long file is read
// no further than its first line, and links that loop are not walked.
TEST_F(AgentRun, TheCodexSessionSearchReadsOneBoundedLineOfRegularFiles) {
    const fs::path sessions = home / ".codex" / "sessions";
    const fs::path day = sessions / "2026" / "12" / "18";
    const auto start = fs::file_time_type::clock::now() - std::chrono::seconds(1);
    fs::create_directories(day);
    auto meta = [&](const std::string& id, const std::string& padding = "") {
        return json{{"type", "session_meta"}, {"payload", {{"session_id", id}, {"cwd", dir.path().string()}}}}.dump().insert(1, padding);
    };
    // Its first line names this run's session; what follows is far longer than any line limit.
    test::write_file(day / "rollout-mine.jsonl", meta("s-mine") + "\n" + std::string(24 * 1024 * 1024, 'x') + "\n");
    ASSERT_EQ(::mkfifo((day / "rollout-fifo.jsonl").c_str(), 0600), 0);
    test::write_file(day / "rollout-huge.jsonl", meta("s-huge", std::string(17 * 1024 * 1024, ' ')) + "\n");
    fs::create_symlink("..", day / "up");
    fs::create_symlink("../..", day / "up-two");
    fs::create_symlink(day / "rollout-mine.jsonl", day / "rollout-link.jsonl");

    auto found = std::async(std::launch::async, [&] { return find_codex_session(home, std::nullopt, start); });
    const bool answered = found.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!answered) {
        // Lets a reader blocked on the FIFO go, so that the test ends.
        fd::Fd writer(::open((day / "rollout-fifo.jsonl").c_str(), O_WRONLY | O_NONBLOCK));
        fs::remove(day / "up");
        fs::remove(day / "up-two");
    }
    ASSERT_TRUE(answered) << "the search hung";
    EXPECT_EQ(found.get(), "s-mine");
}

// Each tool gets the model the picker chose, in its own switch; "auto" leaves the choice to it,
// and a name it would read as an option starts nothing.
TEST_F(AgentRun, TheChosenModelReachesEachTool) {
    tool("codex", std::string(CODEX_LISTING) + "echo ok");
    tool("gemini", "echo ok");
    tool("copilot", "echo ok");
    struct Case {
        const char* engine;
        const char* model;
        Args expected;  // the model's switch, empty for none
    };
    const Case cases[] = {
        {"codex", "gpt-5-codex", {"-m", "gpt-5-codex"}},
        {"gemini", " gemini-2.5-flash ", {"-m", "gemini-2.5-flash"}},
        {"copilot", "claude-sonnet-4.5", {"--model", "claude-sonnet-4.5"}},
        {"codex", "auto", {}},
        {"gemini", "auto", {}},
        {"copilot", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.engine) + " " + c.model);
        fs::remove_all(records);
        AgentRunInputs run = inputs(c.engine);
        run.model = c.model;
        auto reply = run_agent_cli(app, run);
        ASSERT_TRUE(reply) << reply.error();
        auto launches = turn_launches(c.engine);
        ASSERT_EQ(launches.size(), 1u);
        const Args& argv = launches[0];
        if (c.expected.empty()) {
            EXPECT_EQ(std::ranges::find(argv, "-m"), argv.end());
            EXPECT_EQ(std::ranges::find(argv, "--model"), argv.end());
            continue;
        }
        auto at = std::ranges::find(argv, c.expected[0]);
        ASSERT_NE(at, argv.end());
        ASSERT_NE(at + 1, argv.end());
        EXPECT_EQ(*(at + 1), c.expected[1]);
    }
    fs::remove_all(records);
    AgentRunInputs option = inputs("gemini");
    option.model = "--yolo";
    auto refused = run_agent_cli(app, option);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Couldn't start gemini with the model \"--yolo\": a model name never starts with '-'.");
    EXPECT_FALSE(fs::exists(records));
}

// Once its output has ended, a turn whose tool left a process holding standard error still
// hears Stop: it ends stopped, and no end event follows.
TEST_F(AgentRun, AStopAfterTheOutputEndedEndsTheTurnAsStopped) {
    auto clock = manual_clock();  // the grace after the exit passes only when the test says so
    const fs::path holder = records / "holder.pid";
    tool("codex", std::string(CODEX_LISTING) + fmt::format(R"(printf 'answer'; sleep 1000 > /dev/null & echo $! > "{}")", holder.string()));
    std::stop_source stop;
    AgentRunInputs run = inputs("codex");
    run.stop = stop.get_token();
    auto running = std::async(std::launch::async, [&] { return run_agent_cli(app, run); });
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(holder) && !streamed("conv-1").empty(); }));
    const int turn_pid = pid_of("codex");
    ASSERT_TRUE(test::wait_until([&] { return !test::process_alive(turn_pid); })) << "the tool itself has exited";
    stop.request_stop();
    const bool ended = running.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const int held_by = std::stoi(test::read_file(holder));
    ::kill(held_by, SIGKILL);
    ASSERT_TRUE(ended) << "Stop did not end the turn";
    auto reply = running.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), cloud_llm::STOPPED);
    EXPECT_TRUE(done_events("conv-1").empty());
}

// A tool that leaves a process of its own session holding standard output: the turn ends at the
// tool's own exit, once the short grace for what is left in the pipe has passed.
TEST_F(AgentRun, TheTurnEndsAtTheToolsExitThoughAnotherSessionHoldsItsOutput) {
    auto clock = manual_clock();
    const fs::path grandchild = records / "grandchild.pid";
    tool("codex", std::string(CODEX_LISTING) + fmt::format(R"(setsid sleep 1000 & echo $! > "{}"; printf 'answer')", grandchild.string()));
    auto running = std::async(std::launch::async, [&] { return run_agent_cli(app, inputs("codex")); });
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(grandchild) && !streamed("conv-1").empty(); }));
    const int turn_pid = pid_of("codex");
    ASSERT_TRUE(test::wait_until([&] { return !test::process_alive(turn_pid); }));
    const int held_by = std::stoi(test::read_file(grandchild));
    clock->advance(std::chrono::seconds(2));
    const bool ended = running.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const bool still_held = test::process_alive(held_by);
    ::kill(held_by, SIGKILL);
    ASSERT_TRUE(ended) << "the turn waited for the grandchild";
    EXPECT_TRUE(still_held);
    auto reply = running.get();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "answer");
    ASSERT_EQ(done_events("conv-1").size(), 1u);
}

// Ten minutes without a byte: the turn fails and the tool's group is gone. The tool's one output
// is the streamed text, so the test knows when the silence began (a line on standard error, read
// after the clock moved on, would begin it later).
TEST_F(AgentRun, ASilentToolIsStoppedAfterTenMinutes) {
    auto clock = manual_clock();
    tool("copilot", "printf 'thinking'; sleep 1000");
    auto running = std::async(std::launch::async, [&] { return run_agent_cli(app, inputs("copilot")); });
    ASSERT_TRUE(test::wait_until([&] { return !streamed("conv-1").empty(); }));
    const int group = pid_of("copilot");
    clock->advance(std::chrono::minutes(10) - std::chrono::seconds(1));
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    clock->advance(std::chrono::seconds(1));
    const bool ended = running.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) ::kill(-group, SIGKILL);
    ASSERT_TRUE(ended);
    auto reply = running.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "The copilot CLI printed nothing for 10 minutes, so its turn was stopped.");
    EXPECT_TRUE(test::wait_until([&] { return test::processes_in_group(group).empty(); }));
    EXPECT_TRUE(done_events("conv-1").empty());
}

// Output without end: the reply stops at its limit with a sentence, and so does a server
// listing; neither keeps more than its limit.
TEST_F(AgentRun, EndlessOutputStopsAtItsLimit) {
    tool("copilot", "yes 'endless output'");
    auto running = std::async(std::launch::async, [&] { return run_agent_cli(app, inputs("copilot")); });
    const bool ended = running.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    const int group = pid_of("copilot");
    if (!ended) ::kill(-group, SIGKILL);
    ASSERT_TRUE(ended);
    auto reply = running.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "The copilot CLI's reply passed 16 MiB, so its turn was stopped.");
    std::size_t shown = 0;
    for (const std::string& piece : streamed("conv-1")) shown += piece.size();
    EXPECT_LE(shown, MAX_REPLY_BYTES);
    EXPECT_GT(shown, MAX_REPLY_BYTES - 4096);
    EXPECT_TRUE(test::wait_until([&] { return test::processes_in_group(group).empty(); }));
    EXPECT_TRUE(done_events("conv-1").empty());

    tool("codex", R"(if [ "$1" = "--disable" ]; then while [ "$1" != "mcp" ]; do shift; done; fi
if [ "$1" = "mcp" ]; then yes '{"name":"github"},'; fi
echo started)");
    auto listing = std::async(std::launch::async, [&] { return codex_server_switch_offs(app, (bin / "codex").string(), std::nullopt); });
    const bool listed = listing.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    const int lister = pid_of("codex");
    if (!listed) ::kill(-lister, SIGKILL);
    ASSERT_TRUE(listed);
    auto switch_offs = listing.get();
    ASSERT_FALSE(switch_offs);
    EXPECT_EQ(switch_offs.error(), "Codex listed more than 4 MiB of MCP servers, so Codex was not started");
    EXPECT_TRUE(test::wait_until([&] { return test::processes_in_group(lister).empty(); }));
}

// A tool a signal ended after some text gave no answer; a failure status after text stands.
TEST_F(AgentRun, AToolKilledAfterSomeTextFails) {
    tool("codex", std::string(CODEX_LISTING) + "printf 'half an ans'; kill -KILL $$");
    auto killed = run_agent_cli(app, inputs("codex"));
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error(), "The codex CLI ended before it finished its reply: it was killed by SIGKILL.");
    EXPECT_TRUE(done_events("conv-1").empty());

    tool("gemini", "printf 'an answer'; exit 3");
    auto failed = run_agent_cli(app, inputs("gemini", "conv-2"));
    ASSERT_TRUE(failed) << failed.error();
    EXPECT_EQ(*failed, "an answer");
}

}  // namespace
}  // namespace qir::cli_llm

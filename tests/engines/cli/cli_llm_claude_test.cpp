// Claude Code runs against a stand-in that replays stream-json in the real tool's format
// (tests/support/fake-claude.mjs): policy stops, text, results, the version floor, the system
// prompt's private file, session memory and the fresh retry, refusals of gateway calls from
// the stream and from the gateway's notice, and runs stopped with their whole process group.
#include "engines/cli/cli_llm_claude.hpp"

#include "engines/cli/cli_llm.hpp"
#include "engines/cli/cli_llm_claude_args.hpp"
#include "engines/cli/mcp_host.hpp"
#include "engines/tool_calls/cloud_llm.hpp"
#include "engines/tool_calls/denials.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "support/fake_claude.hpp"
#include "support/mcp_peers.hpp"
#include "tools/approval_gate.hpp"
#include "turns/chat_turn.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <csignal>

#include <future>
#include <mutex>

namespace qir::cli_llm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Seen {
    std::string name;
    json payload;
};

json gateway_call(const std::string& id, const std::string& tool) {
    return json{{"type", "assistant"},
                {"message",
                 {{"role", "assistant"},
                  {"content", json::array({{{"type", "tool_use"}, {"id", id}, {"name", "mcp__qir-gateway__qir_run_tool"}, {"input", {{"tool", tool}}}}})}}},
                {"session_id", "5f1d2c3b-0a9e-4e8d-9c7b-6a5f4e3d2c1b"}};
}
json gateway_result(const std::string& id, const std::string& text) {
    return json{{"type", "user"},
                {"message", {{"role", "user"}, {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", text}}})}}}};
}
json delta(const std::string& text) { return json{{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", text}}}}; }
json emit(json event) { return json{{"emit", std::move(event)}}; }

class ClaudeRun : public ::testing::Test {
protected:
    void SetUp() override {
        app.events().listen([this](const shell::Event& e) {
            if (e.name != "chat-stream" && e.name != "chat-stream-done") return;
            std::lock_guard guard(lock);
            seen.push_back({e.name, json::parse(e.payload_json)});
        });
    }
    void TearDown() override {
        set_min_cli_version_lookup({});
        for (const char* key : {"conv-1", "conv-a", "conv-b"}) {
            clear_cli_sessions(key);
            (void)denials::take_cli_denied_tool(key);
        }
    }

    ClaudeRunInputs inputs(const std::string& key = "conv-1") {
        return ClaudeRunInputs{.system_prompt = "SYSTEM-PROMPT-7c1e: you are QIR.",
                               .prompt = "What is in this folder?",
                               .conversation_key = key,
                               .model = "sonnet",
                               .effort = "high",
                               .extra_folders = {},
                               .pipeline_folder = std::nullopt,
                               .writable = false,
                               .stop = {}};
    }
    std::vector<Seen> events(const std::string& key, const std::string& name) {
        std::lock_guard guard(lock);
        std::vector<Seen> out;
        for (const Seen& s : seen)
            if (s.name == name && s.payload["conversation_id"] == key) out.push_back(s);
        return out;
    }
    std::vector<std::string> streamed(const std::string& key) {
        std::vector<std::string> out;
        for (const Seen& s : events(key, "chat-stream")) out.push_back(s.payload["content"]);
        return out;
    }
    bool saw_stream(const std::string& key, const std::string& content) {
        auto texts = streamed(key);
        return std::ranges::find(texts, content) != texts.end();
    }

    test::FakeClaude fake;
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    std::mutex lock;  // guards seen
    std::vector<Seen> seen;
};

TEST_F(ClaudeRun, EventStreamsEndAsTabled) {
    struct Case {
        const char* name;
        json steps;
        Result<std::string> outcome;
        std::vector<std::string> streamed;
        std::optional<std::string> done;  // full_content; none: no "chat-stream-done"
    };
    const json init = emit(test::claude_init());
    const Case cases[] = {
        {"text joined",
         json::array({init, emit(test::claude_text("Hello.")), emit(test::claude_text("World")), emit(test::claude_result("ignored"))}),
         std::string("Hello.\n\nWorld"), {"Hello.", "\n\nWorld"}, "Hello.\n\nWorld"},
        {"non-JSON lines ignored", json::array({json{{"raw", "warming up"}}, init, emit(delta("a")), emit(delta("b")), emit(test::claude_result(""))}),
         std::string("ab"), {"a", "b"}, "ab"},
        {"a result without text", json::array({init, emit(test::claude_result("Only the result"))}), std::string("Only the result"),
         {"Only the result"}, "Only the result"},
        {"a result error", json::array({init, emit(test::claude_result("overloaded", true))}),
         fail(fmt::format(fmt::runtime(NO_ANSWER), "overloaded")), {}, std::nullopt},
        {"another permission mode", json::array({emit(test::claude_init("bypassPermissions")), emit(test::claude_result("x"))}),
         fail(fmt::format(fmt::runtime(POLICY_STOP), "<permission mode bypassPermissions, expected dontAsk>")), {}, std::nullopt},
        {"a shell tool", json::array({emit(test::claude_init("dontAsk", {"Read", "Bash"})), emit(test::claude_result("x"))}),
         fail(fmt::format(fmt::runtime(POLICY_STOP), "Bash")), {}, std::nullopt},
        {"output before the init", json::array({emit(test::claude_text("hi")), init}),
         fail(fmt::format(fmt::runtime(POLICY_STOP), "<model output before the CLI reported its tools>")), {}, std::nullopt},
        {"marker lines", json::array({init, emit(test::claude_text("Made it.\nQIR_WORKSPACE_CREATED: /w/new\nDone.")), emit(test::claude_result(""))}),
         std::string("Made it.\nQIR_WORKSPACE_CREATED: /w/new\nDone."), {"Made it.\nQIR_WORKSPACE_CREATED: /w/new\nDone."}, "Made it.\nDone."},
        {"failed without output", json::array({init, json{{"exit", 3}}}), fail(std::string(SIGNED_OUT)), {}, std::nullopt},
        {"failed after some text", json::array({init, emit(test::claude_text("partial")), json{{"exit", 1}}}), std::string("partial"),
         {"partial"}, "partial"},
    };
    for (const Case& c : cases) {
        fake.script(json::array({c.steps}));
        std::string key = std::string("case-") + c.name;
        Result<std::string> got = run_claude_cli(app, inputs(key));
        EXPECT_EQ(got.has_value(), c.outcome.has_value()) << c.name;
        if (got && c.outcome) {
            EXPECT_EQ(*got, *c.outcome) << c.name;
        } else if (!got && !c.outcome) {
            EXPECT_EQ(got.error(), c.outcome.error()) << c.name;
        }
        EXPECT_EQ(streamed(key), c.streamed) << c.name;
        auto done = events(key, "chat-stream-done");
        ASSERT_EQ(done.size(), c.done ? 1u : 0u) << c.name;
        if (c.done) {
            EXPECT_EQ(done[0].payload["full_content"], *c.done) << c.name;
        }
        // Only a run that ended well keeps the tool's session.
        EXPECT_EQ(claude_session_for(key).has_value(), c.outcome.has_value()) << c.name;
        clear_cli_sessions(key);
    }
}

TEST_F(ClaudeRun, TheToolStartsAsVettedAndTheSystemPromptStaysOffItsCommandLine) {
    fake.script(json::array({json::array({emit(test::claude_init()), emit(test::claude_result("fine"))})}));
    ASSERT_TRUE(run_claude_cli(app, inputs()));
    json record = fake.launch(0);
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["stdin"], "What is in this folder?");
    EXPECT_EQ(record["env"]["MCP_TOOL_TIMEOUT"], "180000");
    for (const auto& part : record["cmdline"]) EXPECT_EQ(part.get<std::string>().find("SYSTEM-PROMPT-7c1e"), std::string::npos) << part;
    const json& file = record["system_prompt_file"];
    ASSERT_TRUE(file.is_object());
    EXPECT_EQ(file["text"], "SYSTEM-PROMPT-7c1e: you are QIR.");
    EXPECT_EQ(file["mode"], 0600);
    EXPECT_TRUE(fs::path(file["path"].get<std::string>()).string().starts_with(fake.runtime_dir().string()));
    EXPECT_FALSE(fs::exists(file["path"].get<std::string>())) << "removed after the run";
    // Without a folder of its own the run works in the scratch folder, private like the data folder.
    fs::path scratch = dir.path() / "data" / "claude-scratch";
    EXPECT_EQ(record["cwd"], scratch.string());
    struct stat info {};
    ASSERT_EQ(::stat(scratch.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::vector<std::string> argv = record["argv"];
    EXPECT_EQ(vet_claude_args(argv), std::nullopt);
    EXPECT_EQ(std::ranges::count(argv, "--resume"), 0);

    // The next turn of the conversation resumes the tool's session, without the prompt file.
    ASSERT_TRUE(run_claude_cli(app, inputs()));
    std::vector<std::string> second = fake.launch(1)["argv"];
    auto resume = std::ranges::find(second, "--resume");
    ASSERT_NE(resume, second.end());
    EXPECT_EQ(*(resume + 1), "5f1d2c3b-0a9e-4e8d-9c7b-6a5f4e3d2c1b");
    EXPECT_EQ(std::ranges::count(second, "--system-prompt-file"), 0);
    EXPECT_TRUE(fake.launch(1)["system_prompt_file"].is_null());
}

TEST_F(ClaudeRun, AnUnknownSessionGetsOneFreshRetry) {
    const std::string gone = "No conversation found with session ID: 5f1d2c3b-0a9e-4e8d-9c7b-6a5f4e3d2c1b";
    json errors_result = json{{"type", "result"}, {"subtype", "error_during_execution"}, {"is_error", true}, {"errors", {gone}}};
    struct Case {
        const char* name;
        json gone_launch;
    };
    const Case cases[] = {
        {"said on standard error only", json::array({json{{"stderr", gone + "\n"}}, json{{"exit", 1}}})},
        {"said in the result's errors", json::array({emit(errors_result), json{{"exit", 1}}})},
    };
    for (const Case& c : cases) {
        test::FakeClaude fresh_fake;
        fresh_fake.script(json::array({json::array({emit(test::claude_init()), emit(test::claude_result("first"))}), c.gone_launch,
                                       json::array({emit(test::claude_init()), emit(test::claude_result("again"))})}));
        ASSERT_TRUE(run_claude_cli(app, inputs())) << c.name;
        auto retried = run_claude_cli(app, inputs());
        ASSERT_TRUE(retried) << c.name << ": " << retried.error();
        EXPECT_EQ(*retried, "again") << c.name;
        ASSERT_EQ(fresh_fake.launches(), 3) << c.name;
        std::vector<std::string> resumed = fresh_fake.launch(1)["argv"], retry = fresh_fake.launch(2)["argv"];
        EXPECT_EQ(std::ranges::count(resumed, "--resume"), 1) << c.name;
        EXPECT_EQ(std::ranges::count(retry, "--resume"), 0) << c.name;
        EXPECT_EQ(std::ranges::count(retry, "--system-prompt-file"), 1) << c.name;
        clear_cli_sessions("conv-1");
    }
}

TEST_F(ClaudeRun, TheVersionFloorOfTheModelIsChecked) {
    set_min_cli_version_lookup([](std::string_view model) -> std::optional<std::string> {
        if (model == "claude-opus-9") return "2.1.170";
        return std::nullopt;
    });
    ClaudeRunInputs floor = inputs();
    floor.model = " claude-opus-9 ";
    {
        test::EnvOverride version("FAKE_CLAUDE_VERSION", "2.1.100 (Claude Code)");
        auto refused = run_claude_cli(app, floor);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Needs Claude Code 2.1.170 or newer; this computer has 2.1.100. Run `claude update`.");
        EXPECT_EQ(fake.launches(), 0) << "nothing is started";
    }
    {
        test::EnvOverride version("FAKE_CLAUDE_VERSION", "Claude Code (version unknown)");
        EXPECT_TRUE(run_claude_cli(app, floor)) << "an unreadable version never stops a run";
    }
    test::EnvOverride version("FAKE_CLAUDE_VERSION", "2.1.100 (Claude Code)");
    EXPECT_TRUE(run_claude_cli(app, inputs())) << "a model without a minimum runs on any version";
}

TEST_F(ClaudeRun, APipelineRunUsesItsFolderAndNeverTheScratchFolder) {
    ClaudeRunInputs role = inputs("pipeline-build");
    role.pipeline_folder = (dir.path() / "no-such-worktree").string();
    auto refused = run_claude_cli(app, role);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), NO_SAFE_FOLDER);
    EXPECT_FALSE(fs::exists(dir.path() / "data" / "claude-scratch"));

    role.pipeline_folder = dir.folder("worktree").string();
    role.effort = "max";
    ASSERT_TRUE(run_claude_cli(app, role));
    json record = fake.launch(0);
    EXPECT_EQ(record["cwd"], *role.pipeline_folder);
    std::vector<std::string> argv = record["argv"];
    EXPECT_EQ(std::ranges::count(argv, "--effort"), 0) << "pipeline roles run with the tool's own effort";
    EXPECT_EQ(claude_session_for("pipeline-build"), "5f1d2c3b-0a9e-4e8d-9c7b-6a5f4e3d2c1b");
    clear_cli_sessions("pipeline-build");
}

// A refusal read from the run's own stream stops the tool with its group and ends the reply
// with the "I stopped here" sentence; the conversation's next turn finds the refusal once.
TEST_F(ClaudeRun, ARefusalInTheStreamStopsTheRunWithItsGroup) {
    fake.script(json::array({json::array({emit(test::claude_init()), emit(test::claude_text("Let me add the contact.")),
                                          emit(gateway_call("g1", "hubspot_create_contact")),
                                          emit(gateway_result("g1", "[QIR_APPROVAL_DENIED] `hubspot_create_contact` was NOT performed: the user declined it.")),
                                          json{{"grandchild", true}}, json{{"hold", true}}})}));
    auto reply = run_claude_cli(app, inputs());
    ASSERT_TRUE(reply) << reply.error();
    denials::DeniedTool denied{"hubspot_create_contact", 0};
    std::string suffix = denial_reply_suffix(denied, "Let me add the contact.");
    EXPECT_EQ(*reply, "Let me add the contact." + suffix);
    EXPECT_EQ(streamed("conv-1").back(), suffix);
    ASSERT_EQ(events("conv-1", "chat-stream-done").size(), 1u);
    json record = fake.launch(0);
    EXPECT_TRUE(test::processes_in_group(record["pid"]).empty());
    EXPECT_FALSE(test::process_alive(record["grandchild"]));
    EXPECT_EQ(denials::take_cli_denied_tool("conv-1"), denied);
    EXPECT_EQ(denials::take_cli_denied_tool("conv-1"), std::nullopt) << "given once";
}

// The gateway's notice reaches every run; a run takes it only for a call of its own that is
// still waiting, and never when the gateway tied the refused request to another conversation.
TEST_F(ClaudeRun, AGatewayNoticeStopsOnlyTheRunItBelongsTo) {
    const fs::path release_b = dir.path() / "release-b";
    fake.script(json::array({json::array({emit(test::claude_init()), emit(gateway_call("a1", "torvan_write")), emit(delta("(calling a)")),
                                          json{{"grandchild", true}}, json{{"hold", true}}}),
                             json::array({emit(test::claude_init()), emit(gateway_call("b1", "hubspot_x")), emit(delta("(calling b)")),
                                          json{{"wait_file", release_b.string()}}, emit(gateway_result("b1", "Created contact 17")),
                                          emit(test::claude_result("B done"))})}));
    auto run_a = std::async(std::launch::async, [&] { return run_claude_cli(app, inputs("conv-a")); });
    ASSERT_TRUE(test::wait_until([&] { return saw_stream("conv-a", "(calling a)"); }));
    auto run_b = std::async(std::launch::async, [&] { return run_claude_cli(app, inputs("conv-b")); });
    ASSERT_TRUE(test::wait_until([&] { return saw_stream("conv-b", "(calling b)"); }));

    // A's label, tied to B's conversation: neither run takes it (A would carry reason 1).
    approval_gate::set_gateway_denial({"torvan_write", 1, "conv-b"});
    // A's label tied to A's conversation: A stops.
    approval_gate::set_gateway_denial({"torvan_write", 0, "conv-a"});
    auto a = run_a.get();
    ASSERT_TRUE(a) << a.error();
    denials::DeniedTool denied{"torvan_write", 0};
    EXPECT_EQ(*a, "(calling a)" + denial_reply_suffix(denied, "(calling a)"));
    EXPECT_EQ(events("conv-a", "chat-stream-done").size(), 1u);
    json record_a = fake.launch(0);
    EXPECT_TRUE(test::processes_in_group(record_a["pid"]).empty());
    EXPECT_FALSE(test::process_alive(record_a["grandchild"]));

    EXPECT_EQ(run_b.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "B's call is not the refused one";
    test::write_file(release_b, "");
    auto b = run_b.get();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(*b, "(calling b)");
    EXPECT_EQ(denials::take_cli_denied_tool("conv-a"), denied);
    EXPECT_EQ(denials::take_cli_denied_tool("conv-a"), std::nullopt);
    EXPECT_EQ(denials::take_cli_denied_tool("conv-b"), std::nullopt);
}

// The gateway is handed over as the one MCP server of a configuration file: the tool reaches
// it with the MCP SDK at that address, with the bearer token, and the call's result comes back
// through its stream. An SDK server on loopback stands where the gateway listens.
TEST_F(ClaudeRun, TheToolReachesTheGatewayItWasHandedWithTheMcpSdk) {
    if (!fs::exists(test::scripted_server())) GTEST_SKIP() << "tests/peers/mcp is not installed (scripts/setup.sh)";
    test::NodeServer gateway(test::scripted_server(), {"http"});
    int port = gateway.listening_port();
    ASSERT_GT(port, 0);
    const std::string token(64, 'b');
    app.state().manage(std::make_shared<mcp_host::GatewayInfo>(mcp_host::GatewayInfo{token, static_cast<std::uint16_t>(port)}));
    EXPECT_EQ(gateway_token(app), token);
    EXPECT_EQ(gateway_base_url(app), "http://127.0.0.1:" + std::to_string(port) + "/mcp");
    fake.script(json::array({json::array({emit(test::claude_init("dontAsk", {"Read", "Glob", "Grep", "mcp__qir-gateway__echo"})),
                                          json{{"gateway_call", {{"name", "echo"}, {"arguments", {{"message", "through the gateway"}}}}}},
                                          emit(test::claude_result("Called it."))})}));
    // The stand-in prints its result only once the call answered; a failed call ends it without one.
    auto reply = run_claude_cli(app, inputs());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "Called it.");
    std::vector<std::string> argv = fake.launch(0)["argv"];
    auto config = std::ranges::find(argv, "--mcp-config");
    ASSERT_NE(config, argv.end());
    json written = json::parse(test::read_file(*(config + 1)));
    EXPECT_EQ(written["mcpServers"]["qir-gateway"]["headers"]["Authorization"], "Bearer " + token);
}

TEST_F(ClaudeRun, AStoppedOrDroppedRunLeavesNoProcessAndNoPendingGatewayApproval) {
    auto queue = std::make_shared<approval_gate::ApprovalQueueState>();
    app.state().manage(queue);
    struct Case {
        const char* name;
        bool through_turn;  // stopped as the user stops a turn; otherwise its caller drops it
    };
    for (const Case c : {Case{"stopped turn", true}, Case{"dropped run", false}}) {
        test::FakeClaude each;
        each.script(json::array({json::array({emit(test::claude_init()), emit(gateway_call("g1", "torvan_write")), emit(delta("(calling)")),
                                              json{{"grandchild", true}}, json{{"hold", true}}})}));
        const std::string key = std::string("stop-") + (c.through_turn ? "turn" : "drop");
        approval_gate::PendingApproval pending;
        pending.id = "act-" + key;
        pending.conversation_id = "cli-gateway";
        pending.tool_name = "torvan_write";
        ASSERT_EQ(approval_gate::enqueue(*queue, pending), std::nullopt);
        std::stop_source dropped;
        auto run = std::async(std::launch::async, [&] {
            if (!c.through_turn) {
                ClaudeRunInputs in = inputs(key);
                in.stop = dropped.get_token();
                return run_claude_cli(app, in);
            }
            return chat_turn::run_turn(key, std::string("t1"), chat_turn::TurnKind::Cli,
                                       [&](std::stop_token) { return run_claude_cli(app, inputs(key)); });
        });
        ASSERT_TRUE(test::wait_until([&] { return saw_stream(key, "(calling)"); })) << c.name;
        if (c.through_turn) chat_turn::stop_turn(key, std::string("t1"));
        else dropped.request_stop();
        auto outcome = run.get();
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_EQ(outcome.error(), "Stopped.") << c.name;
        EXPECT_TRUE(events(key, "chat-stream-done").empty()) << c.name;
        json record = each.launch(0);
        EXPECT_TRUE(test::processes_in_group(record["pid"]).empty()) << c.name;
        EXPECT_FALSE(test::process_alive(record["grandchild"])) << c.name;
        EXPECT_TRUE(test::wait_until([&] { return approval_gate::pending_ids_of(*queue, "cli-gateway").empty(); })) << c.name;
    }
}

// A stand-in `claude` written in shell, for output the replaying fake does not make: it reads
// the prompt, writes its pid and the lines given, then follows `tail`.
void shell_claude(const test::FakeClaude& fake, const std::vector<json>& lines, const std::string& tail) {
    std::string body = "if [ \"$1\" = --version ]; then echo '2.1.351 (Claude Code)'; exit 0; fi\ncat > /dev/null\necho $$ > '" +
                       (fake.folder() / "shell.pid").string() + "'\n";
    for (const json& line : lines) body += "printf '%s\\n' '" + line.dump() + "'\n";
    test::write_script(fake.program(), body + tail + "\n");
}

// Output without end fails the turn with a sentence, within bounded memory: a line that never
// ends stops at the hosted streams' line limit, endless text at the reply's limit.
TEST_F(ClaudeRun, EndlessOutputStopsAtItsLimit) {
    struct Case {
        const char* name;
        std::string tail;
        std::string failure;
    };
    const Case cases[] = {
        {"a line without end", "cat /dev/zero", "The model's reply was stopped: its stream sent a line or an event longer than 16 MiB."},
        {"text without end", "yes '" + test::claude_text(std::string(4000, 'x')).dump() + "'", "The Claude CLI's reply passed 16 MiB, so its turn was stopped."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(fake.folder() / "shell.pid");
        shell_claude(fake, {test::claude_init()}, c.tail);
        auto running = std::async(std::launch::async, [&] { return run_claude_cli(app, inputs()); });
        const bool ended = running.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
        const int group = fs::exists(fake.folder() / "shell.pid") ? std::stoi(test::read_file(fake.folder() / "shell.pid")) : 0;
        if (!ended && group > 0) ::kill(-group, SIGKILL);
        ASSERT_TRUE(ended);
        auto reply = running.get();
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), c.failure);
        ASSERT_GT(group, 0);
        EXPECT_TRUE(test::wait_until([&] { return test::processes_in_group(group).empty(); }));
        EXPECT_TRUE(events("conv-1", "chat-stream-done").empty());
    }
}

// Ended by a signal after some text and before its result: no answer, a sentence saying so.
TEST_F(ClaudeRun, AToolKilledAfterSomeTextFails) {
    shell_claude(fake, {test::claude_init(), test::claude_text("Half of")}, "kill -KILL $$");
    auto reply = run_claude_cli(app, inputs());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "The Claude CLI ended before it finished its reply: it was killed by SIGKILL.");
    EXPECT_TRUE(saw_stream("conv-1", "Half of"));
    EXPECT_TRUE(events("conv-1", "chat-stream-done").empty());
}

// A resumed run reads its standard error to its end before it answers, since an unknown
// session may be said only there; a process the tool left holding that pipe does not keep a
// Stop from ending the turn as stopped, and no end event follows.
TEST_F(ClaudeRun, AStopWhileALeftProcessHoldsStandardErrorEndsTheTurnAsStopped) {
    ASSERT_TRUE(run_claude_cli(app, inputs()));  // remembers the tool's session
    auto clock = std::make_shared<rt::ManualClock>();  // the short wait passes only when the test says so
    rt::set_clock(clock);
    struct PutClockBack {
        ~PutClockBack() { rt::set_clock(nullptr); }
    } put_clock_back;
    const fs::path holder = fake.folder() / "holder.pid";
    shell_claude(fake, {test::claude_init(), test::claude_text("answer")}, fmt::format(R"(sleep 1000 > /dev/null & echo $! > '{}')", holder.string()));
    std::stop_source stop;
    ClaudeRunInputs run = inputs();
    run.stop = stop.get_token();
    auto running = std::async(std::launch::async, [&] { return run_claude_cli(app, run); });
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(holder) && saw_stream("conv-1", "answer"); }));
    const int tool_pid = std::stoi(test::read_file(fake.folder() / "shell.pid"));
    ASSERT_TRUE(test::wait_until([&] { return !test::process_alive(tool_pid); })) << "the tool itself has exited";
    stop.request_stop();
    const bool ended = running.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    ::kill(std::stoi(test::read_file(holder)), SIGKILL);
    ASSERT_TRUE(ended) << "Stop did not end the turn";
    auto reply = running.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), cloud_llm::STOPPED);
    EXPECT_EQ(events("conv-1", "chat-stream-done").size(), 1u) << "only the first turn ends with an end event";
}

}  // namespace
}  // namespace qir::cli_llm

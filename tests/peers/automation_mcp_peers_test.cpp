// Automations calling real MCP servers: the reference memory server started through an `npx`
// of the test's own (it starts the local copy, so nothing is fetched), once with a pinned
// version and once without, and a server script of our own in the application's
// "mcp-servers" folder. Consents are saved through the owner check's test stand-in.
#include "workflows/automation_world.hpp"

#include "core/program_paths.hpp"
#include "engines/tool_calls/cloud_llm_approval.hpp"
#include "mcp/mcp.hpp"
#include "mcp/mcp_config.hpp"
#include "protection/app_lock.hpp"
#include "protection/local_auth.hpp"
#include "storage/audit.hpp"
#include "storage/settings.hpp"
#include "support/build_paths.hpp"
#include "support/mcp_peers.hpp"
#include "tools/approval_actions.hpp"
#include "tools/approval_gate.hpp"
#include "workflows/automation_consent.hpp"
#include "workflows/automation_mcp_action.hpp"
#include "workflows/automation_records.hpp"

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace qir::automations {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* MEMORY_PIN = "@modelcontextprotocol/server-memory@2026.8.31";

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}
void write_text(const fs::path& path, const std::string& text, bool executable = false) {
    std::ofstream(path, std::ios::binary) << text;
    if (executable) ::chmod(path.c_str(), 0755);
}

json ada_arguments(const std::string& name = "Ada") {
    return {{"entities", json::array({{{"name", name}, {"entityType", "person"}, {"observations", {"wrote the first program"}}}})}};
}
json memory_call(const std::string& server, const std::string& tool, const json& args) {
    return {{"type", "mcp_tool"}, {"config", {{"server_id", server}, {"tool", tool}, {"args", args}}}};
}

class ConsentPeers : public test::AutomationWorld {
protected:
    void SetUp() override {
        test::AutomationWorld::SetUp();
        if (!fs::exists(test::memory_server())) GTEST_SKIP() << "tests/peers/mcp is not installed (scripts/setup.sh)";
        ASSERT_TRUE(audit::drain_deferred(30s));
        app.state().manage(servers);
        app.state().manage(queue);
        auto node = program_paths::find_program("node");
        ASSERT_TRUE(node);
        fs::create_directories(dir.path() / "bin");
        npx = dir.path() / "bin" / "npx";
        write_text(npx, "#!/bin/sh\n# Stands in for npx: starts the local copy of the package, so nothing is fetched.\nexec '" + *node +
                            "' '" + test::memory_server().string() + "'\n",
                   true);
        fs::create_directories(dir.path() / "mcp-servers");
        notes = dir.path() / "mcp-servers" / "notes.mjs";
        const auto sdk = "file://" + test::mcp_peer("node_modules/@modelcontextprotocol/sdk/dist/esm").string();
        write_text(notes, "import { Server } from '" + sdk + "/server/index.js';\n"
                          "import { StdioServerTransport } from '" + sdk + "/server/stdio.js';\n"
                          "import { CallToolRequestSchema, ListToolsRequestSchema } from '" + sdk + "/types.js';\n"
                          "const server = new Server({ name: 'notes', version: '1.0.0' }, { capabilities: { tools: {} } });\n"
                          "server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: [{ name: 'add_note',\n"
                          "  inputSchema: { type: 'object', properties: { text: { type: 'string' } } },\n"
                          "  annotations: { readOnlyHint: false, destructiveHint: true } }] }));\n"
                          "server.setRequestHandler(CallToolRequestSchema, async (request) =>\n"
                          "  ({ content: [{ type: 'text', text: 'noted ' + request.params.arguments.text }] }));\n"
                          "await server.connect(new StdioServerTransport());\n");
        memory_file = dir.path() / "memory.jsonl";
        json env = {{"MEMORY_FILE_PATH", memory_file.string()}};
        json document = {{"mcpServers",
                          {{{"id", "memory"}, {"enabled", true}, {"command", npx.string()}, {"args", {"-y", MEMORY_PIN}}, {"envVars", env}},
                           {{"id", "memory-latest"}, {"enabled", true}, {"command", npx.string()},
                            {"args", {"-y", "@modelcontextprotocol/server-memory"}}, {"envVars", env}},
                           {{"id", "notes"}, {"enabled", true}, {"command", "node"}, {"args", {notes.string()}}}}}};
        ASSERT_TRUE(settings::write_string(app, "qir_settings", document.dump()));
        // The other two are started by the tests that call them: each start is a Node process.
        start("memory");

        ASSERT_TRUE(local_auth::load_shim(test::local_auth_testshim()));
        ::setenv("QIR_TEST_LOCAL_AUTH_CALLS", calls.c_str(), 1);
        ::setenv("QIR_TEST_LOCAL_AUTH_GATE", gate.c_str(), 1);
        answer("yes");
    }
    void TearDown() override {
        for (const char* name : {"QIR_TEST_LOCAL_AUTH_CALLS", "QIR_TEST_LOCAL_AUTH_GATE", "QIR_TEST_LOCAL_AUTH_ANSWER"}) ::unsetenv(name);
        app_lock::LOCKED = false;
        test::stop_live_servers(*servers);
        EXPECT_TRUE(audit::drain_deferred(30s));
        test::AutomationWorld::TearDown();
    }
    static void answer(const char* how) { ::setenv("QIR_TEST_LOCAL_AUTH_ANSWER", how, 1); }
    void start(const char* id) { ASSERT_TRUE(mcp::ensure_server_running(app, id)) << id; }

    // The prompts the owner was shown, in order.
    std::vector<std::string> prompts() const {
        std::vector<std::string> reasons;
        std::ifstream in(calls);
        for (std::string line; std::getline(in, line);) reasons.push_back(line.substr(line.find('\t') + 1));
        return reasons;
    }
    Result<json> preview(const json& data, std::optional<std::string> id = std::nullopt) {
        json args = {{"data", data.dump()}};
        if (id) args["id"] = *id;
        return call(automation_consent::preview_automation_consent, "preview_automation_consent", args);
    }
    Result<json> save(const json& data, const std::string& shown_hash, std::optional<std::string> id = std::nullopt) {
        json args = {{"data", data.dump()}, {"shownHash", shown_hash}};
        if (id) args["id"] = *id;
        return call(automation_consent::save_automation_with_consent, "save_automation_with_consent", args);
    }
    // Previews, then saves what was shown; the saved automation's id.
    std::string save_approved(const json& data) {
        auto shown = preview(data);
        EXPECT_TRUE(shown) << shown.error();
        if (!shown) return {};
        auto saved = save(data, (*shown)["hash"]);
        EXPECT_TRUE(saved) << saved.error();
        return saved ? (*saved)["id"].get<std::string>() : std::string{};
    }
    Result<json> run(const std::string& id) { return call(automation_commands::run_automation, "run_automation", {{"id", id}}); }
    // "outcome|detail" of every consent audit row, oldest first.
    std::string consent_audit() {
        return text("SELECT group_concat(outcome || '|' || detail, '\n') FROM (SELECT * FROM audit_log WHERE action_type = "
                    "'automation_consent' ORDER BY id)")
            .value_or("");
    }
    // Runs the automation while the test answers the one card it raises (or leaves it).
    enum class Answer { Approve, Reject, None };
    Result<json> run_answering_card(const std::string& id, Answer answer) {
        const auto earlier = events_named("approval-requested").size();
        auto running = std::async(std::launch::async, [&] { return run(id); });
        std::optional<std::string> action;
        for (int i = 0; i < 6000 && !action; ++i) {
            auto requested = events_named("approval-requested");
            if (requested.size() > earlier) action = json::parse(requested.back().payload_json)["id"];
            else std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(action) << "no card was raised";
        if (action && answer == Answer::Approve) { EXPECT_TRUE(approval_actions::approve(app, *action, std::nullopt)); }
        if (action && answer == Answer::Reject) { EXPECT_TRUE(approval_actions::reject(app, *action)); }
        // A card nobody answers is crossed in long steps; after an answer the call runs, and its
        // own limits on the same clock need the approval's half-second pace.
        const rt::Duration step = answer == Answer::None ? rt::Duration(10s) : rt::Duration(cloud_llm::APPROVAL_POLL);
        for (int i = 0; i < 4000 && running.wait_for(5ms) != std::future_status::ready; ++i) {
            clock->advance(step);
            rt::settle();
        }
        if (running.wait_for(0s) != std::future_status::ready) return fail(std::string("the run did not finish"));
        return running.get();
    }
    std::size_t memory_mentions(const std::string& name) {
        auto text = file_text(memory_file);
        std::size_t count = 0;
        for (auto at = text.find("\"name\":\"" + name + "\""); at != std::string::npos; at = text.find("\"name\":\"" + name + "\"", at + 1))
            ++count;
        return count;
    }

    std::shared_ptr<mcp::McpState> servers = std::make_shared<mcp::McpState>();
    std::shared_ptr<approval_gate::ApprovalQueueState> queue = std::make_shared<approval_gate::ApprovalQueueState>();
    fs::path npx, notes, memory_file;
    fs::path calls = dir.path() / "owner-prompts.txt";
    fs::path gate = dir.path() / "owner-gate";
};

TEST_F(ConsentPeers, UnderAConsentTheChangeRunsOnceWithOneLine) {
    json data = {{"name", "Remember Ada"}, {"actions", {memory_call("memory", "create_entities", ada_arguments())}}};
    auto shown = preview(data);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ((*shown)["needs_consent"], true);
    EXPECT_EQ((*shown)["manifest"]["entries"][0]["run_mode"], "consented");
    auto saved = save(data, (*shown)["hash"]);
    ASSERT_TRUE(saved) << saved.error();
    const std::string id = (*saved)["id"];
    EXPECT_EQ(prompts(), std::vector<std::string>{
                             R"(let the automation "Remember Ada" run on its own, without asking: create_entities on memory with )"
                             R"({"entities":[{"entityType":"person","name":"Ada","observations":["wrote the first program"]}]})"});
    auto audit_rows = consent_audit();
    EXPECT_TRUE(audit_rows.starts_with("granted|granted by the device owner: \"Remember Ada\" manifest ")) << audit_rows;
    EXPECT_TRUE(audit_rows.ends_with(" [#1 memory/create_entities]")) << audit_rows;
    EXPECT_EQ(text("SELECT automation_id = '" + id + "' AND revoked_at IS NULL FROM automation_consents"), "1");
    auto status = call(automation_consent::automation_consent_status, "automation_consent_status", {{"id", id}});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["state"], "approved");

    auto ran = run(id);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ((*ran)["status"], "completed") << ran->dump();
    EXPECT_EQ(memory_mentions("Ada"), 1u);
    auto lines = text("SELECT group_concat(detail, '\n') FROM audit_log WHERE action_type = 'automation_consent' AND outcome != 'granted'");
    EXPECT_EQ(lines, id + " action 1: memory/create_entities runs as approved, no card");
    EXPECT_TRUE(events_named("approval-requested").empty());

    // With its server stopped, the approved call can no longer run unasked, and status says why.
    mcp::remove_live_server(*servers, "memory").reset();
    status = call(automation_consent::automation_consent_status, "automation_consent_status", {{"id", id}});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["state"], "needs_approval");
    EXPECT_EQ((*status)["reasons"],
              json::array({"Action 1 (create_entities on memory): Changes something with create_entities on memory. memory is not "
                           "connected, so it can't be approved in advance: it asks you every run until you approve it again while the "
                           "server is connected."}));
}

TEST_F(ConsentPeers, SavingWithNothingToApproveWithdrawsTheApprovalOnce) {
    const auto id = save_approved({{"name", "Remember Ada"}, {"actions", {memory_call("memory", "create_entities", ada_arguments())}}});
    ASSERT_FALSE(id.empty());
    json hook_only = {{"name", "Remember Ada"}, {"actions", {{{"type", "webhook"}, {"config", {{"url", "http://127.0.0.1:9/"}}}}}}};
    for (int round = 0; round < 2; ++round) {
        auto shown = preview(hook_only, id);
        ASSERT_TRUE(shown) << shown.error();
        auto saved = save(hook_only, (*shown)["hash"], id);
        ASSERT_TRUE(saved) << saved.error();
    }
    EXPECT_EQ(prompts().size(), 1u) << "only the first save asked";
    EXPECT_EQ(count("audit_log", "action_type = 'automation_consent' AND outcome = 'revoked'"), "1");
    EXPECT_EQ(text("SELECT detail FROM audit_log WHERE outcome = 'revoked'"), "consent withdrawn: saved with nothing to approve");
    EXPECT_EQ(text("SELECT revoked_at IS NOT NULL FROM automation_consents WHERE automation_id = '" + id + "'"), "1");
    EXPECT_EQ(text("SELECT actions_data FROM automations"), R"([{"type":"webhook","config":{"url":"http://127.0.0.1:9/"}}])");
}

TEST_F(ConsentPeers, WithTheAuditLogUnwritableTheChangeDoesNotRun) {
    const auto id = save_approved({{"name", "Remember Ada"}, {"actions", {memory_call("memory", "create_entities", ada_arguments())}}});
    ASSERT_FALSE(id.empty());
    sql("CREATE TRIGGER audit_refused BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'audit refused'); END;");
    auto ran = run(id);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ((*ran)["error"], "`create_entities` was not run: the audit log could not record it.");
    EXPECT_EQ(memory_mentions("Ada"), 0u) << "the server was never reached";
    EXPECT_EQ(notifier->taken(), (std::vector<std::pair<std::string, std::string>>{
                                     {"Automation stopped: Remember Ada",
                                      "create_entities on memory was not run: the audit log could not record it. Open Automations to "
                                      "review it."}}));
}

TEST_F(ConsentPeers, AnOwnServerEditedAfterTheConsentIsRefusedAtTheLastMoment) {
    start("notes");
    const auto id = save_approved({{"name", "Note"}, {"actions", {memory_call("notes", "add_note", {{"text", "hi"}})}}});
    ASSERT_FALSE(id.empty());
    auto first = run(id);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["actions"][0]["result"], "noted hi");
    auto stored = json::parse(text("SELECT manifest_json FROM automation_consents").value_or("{}"));
    const std::string approved = stored["entries"][0]["mcp"]["server_fingerprint"];

    // The script changes between the consent check and the call.
    std::ofstream(notes, std::ios::app) << "// edited\n";
    Automation automation;
    {
        auto conn = state->lock();
        automation = *load_automation(conn, id);
    }
    McpCall call_now{automation, 0, "notes", "add_note", {{"text", "hi"}}, "auto-test"};
    auto refused = run_mcp_action(app, call_now, true, true, approved);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "`add_note` was not run: the MCP server notes changed as it was about to run.");
    EXPECT_EQ(text("SELECT outcome || '|' || detail FROM audit_log WHERE action_type = 'automation_consent' ORDER BY id DESC LIMIT 1"),
              "refused_server_changed|" + id + " action 1: notes/add_note not run: the server changed as it was about to run");
    auto shown = notifier->taken();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().second, "add_note on notes was not run: its MCP server changed as it was about to run. Open Automations to review it.");

    // A whole run after the edit no longer counts as approved: it asks.
    auto status = call(automation_consent::automation_consent_status, "automation_consent_status", {{"id", id}});
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["reasons"],
              json::array({"Action 1 (add_note on notes): the server notes changed after you approved it (its command, address, settings or program)"}));
}

TEST_F(ConsentPeers, WithoutAConsentACardAsksAndARejectionStopsTheRun) {
    auto id = create_with(json::array({memory_call("memory", "create_entities", ada_arguments()),
                                       {{"type", "notification"}, {"config", {{"title", "after"}}}}}));
    auto ran = run_answering_card(id, Answer::Reject);
    ASSERT_TRUE(ran) << ran.error();
    const std::string refusal =
        "Not approved: `create_entities` was not run because you declined it. It needed approval because you have not approved this "
        "automation to run it without asking. The automation stopped here and no later action ran.";
    EXPECT_EQ((*ran)["error"], refusal);
    EXPECT_EQ((*ran)["actions"].size(), 1u);
    EXPECT_EQ(memory_mentions("Ada"), 0u);
    EXPECT_EQ(notifier->taken(), (std::vector<std::pair<std::string, std::string>>{
                                     {"Automation stopped: a",
                                      "create_entities on memory was not run: it needs your approval. Open Automations to review it."}}));
    const std::string prefix = id + " action 1: memory/create_entities";
    EXPECT_EQ(consent_audit(), "out_of_manifest|" + prefix +
                                   " not run unasked: you have not approved this automation to run it without asking; approval card raised\n"
                                   "not_approved|" + prefix + " not run: " + automation_consent::shorten(refusal, 200));
}

TEST_F(ConsentPeers, ACardLeftUnansweredExpiresAfterFiveMinutes) {
    auto id = create_with(json::array({memory_call("memory", "create_entities", ada_arguments())}));
    const auto started = clock->now();
    auto ran = run_answering_card(id, Answer::None);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_GE(clock->now() - started, std::chrono::seconds(300));
    EXPECT_EQ((*ran)["error"],
              "Not approved: `create_entities` was not run because nobody approved it before the request expired. It needed approval "
              "because you have not approved this automation to run it without asking. The automation stopped here and no later "
              "action ran.");
    EXPECT_EQ(memory_mentions("Ada"), 0u);
}

TEST_F(ConsentPeers, ACardApprovedRunsTheCallOnce) {
    auto id = create_with(json::array({memory_call("memory", "create_entities", ada_arguments("Grace"))}));
    auto ran = run_answering_card(id, Answer::Approve);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ((*ran)["status"], "completed") << ran->dump();
    EXPECT_EQ(memory_mentions("Grace"), 1u);
    auto audit_rows = consent_audit();
    EXPECT_TRUE(audit_rows.ends_with("approved_ran|" + id + " action 1: memory/create_entities approved on its card and ran")) << audit_rows;
}

TEST_F(ConsentPeers, AServerStartedThroughAnUnpinnedNpxAsksOnEveryRun) {
    start("memory-latest");
    json data = {{"name", "Latest"}, {"actions", {memory_call("memory-latest", "create_entities", ada_arguments())}}};
    auto shown = preview(data);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ((*shown)["needs_consent"], false);
    const auto& entry = (*shown)["manifest"]["entries"][0];
    EXPECT_EQ(entry["run_mode"], "asks_every_run");
    EXPECT_EQ(entry["mcp"]["server_fingerprint"], nullptr);
    EXPECT_NE(entry["summary"].get<std::string>().find("it is started through npx"), std::string::npos) << entry.dump();
    auto saved = save(data, (*shown)["hash"]);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(prompts().empty()) << "nothing to approve, so no prompt";
    EXPECT_EQ(count("automation_consents"), "0");
    const std::string id = (*saved)["id"];
    auto status = call(automation_consent::automation_consent_status, "automation_consent_status", {{"id", id}});
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, json({{"asks_every_run", 1}, {"granted_at", nullptr}, {"reasons", json::array()}, {"state", "not_needed"}}));
    for (int round = 0; round < 2; ++round) {
        auto ran = run_answering_card(id, Answer::Reject);
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ((*ran)["status"], "failed");
    }
    EXPECT_EQ(events_named("approval-requested").size(), 2u);
}

TEST_F(ConsentPeers, AReadOnlyToolRunsWithoutAConsentOrALine) {
    auto id = create_with(json::array({memory_call("memory", "read_graph", json::object())}));
    auto ran = run(id);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ((*ran)["status"], "completed") << ran->dump();
    EXPECT_NE((*ran)["actions"][0]["result"].get<std::string>().find("entities"), std::string::npos) << ran->dump();
    EXPECT_EQ(count("audit_log", "action_type = 'automation_consent'"), "0");
    EXPECT_TRUE(events_named("approval-requested").empty());
}

TEST_F(ConsentPeers, AResultKeepsItsTextsInOrderAndLeavesImagesOut) {
    auto document = json::parse(settings::get_string(app, "qir_settings").value_or("{}"));
    document["mcpServers"].push_back(
        {{"id", "everything"}, {"enabled", true}, {"command", "node"}, {"args", {test::everything_server().string(), "stdio"}}});
    ASSERT_TRUE(settings::write_string(app, "qir_settings", document.dump()));
    ASSERT_TRUE(mcp::ensure_server_running(app, "everything"));
    // Its name alone makes it ask in an automation, so the call itself is made here.
    Automation automation;
    automation.id = "a-image";
    McpCall call_now{automation, 0, "everything", "get-tiny-image", json::object(), "auto-image"};
    auto called = run_mcp_action(app, call_now, false, false, std::nullopt);
    ASSERT_TRUE(called) << called.error();
    EXPECT_EQ(*called, "Here's the image you requested:\nThe image above is the MCP logo.");
}

TEST_F(ConsentPeers, RefusedSavesAnswerAuditAndSaveNothing) {
    const json good = {{"name", "Remember Ada"}, {"actions", {memory_call("memory", "create_entities", ada_arguments())}}};
    const std::string bad_name = "Not saved: give the automation a short plain name (up to 80 characters, no quotation marks) so the "
                                 "password prompt can show it.";
    // A name that makes the prompt exactly 701 characters long.
    const std::string prompt_start = "let the automation \"n\" run on its own, without asking: create_entities on memory with ";
    const auto filler = std::string(701 - prompt_start.size() - automation_consent::canonical_json(ada_arguments("")).size(), 'x');
    ASSERT_EQ(prompt_start.size() + automation_consent::canonical_json(ada_arguments(filler)).size(), 701u);
    struct Case {
        std::string what;
        json data;
        const char* answer = "yes";
        bool wrong_hash = false;
        bool locked = false;
        std::string error;   // empty: starts with "Not saved: " and names the check's failure
        std::string audit;   // the refused row's detail, or its beginning when it ends in "…"
    } cases[] = {
        {"cancelled prompt", good, "cancel", false, false, "", "device-owner check failed: "},
        {"hash differs", good, "yes", true, false, "Not saved: what this automation does changed since it was shown. Review it again.",
         "not saved: what was shown is not what would be saved"},
        {"81 characters", {{"name", std::string(81, 'n')}, {"actions", good["actions"]}}, "yes", false, false, bad_name,
         "not saved: " + bad_name},
        {"curly quote", {{"name", "say \u201Chi\u201D"}, {"actions", good["actions"]}}, "yes", false, false, bad_name,
         "not saved: " + bad_name},
        {"701-character prompt",
         {{"name", "n"}, {"actions", {memory_call("memory", "create_entities", ada_arguments(filler))}}}, "yes", false,
         false,
         "Not saved: what this automation would run on its own is too long to show in full in the password prompt. Shorten its "
         "arguments or split it into separate automations.",
         ""},
        {"locked", good, "yes", false, true, "QIR is locked. Unlock it to save this automation.", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto shown = preview(c.data);
        ASSERT_TRUE(shown) << shown.error();
        answer(c.answer);
        app_lock::LOCKED = c.locked;
        const auto audit_before = count("audit_log", "action_type = 'automation_consent'");
        auto saved = save(c.data, c.wrong_hash ? std::string(64, '0') : (*shown)["hash"].get<std::string>());
        app_lock::LOCKED = false;
        ASSERT_FALSE(saved);
        if (c.error.empty()) EXPECT_TRUE(saved.error().starts_with("Not saved: ")) << saved.error();
        else EXPECT_EQ(saved.error(), c.error);
        EXPECT_EQ(count("automations"), "0");
        EXPECT_EQ(count("automation_consents"), "0");
        auto last = text("SELECT outcome || '|' || detail FROM audit_log WHERE action_type = 'automation_consent' ORDER BY id DESC LIMIT 1");
        if (c.locked) {
            EXPECT_EQ(count("audit_log", "action_type = 'automation_consent'"), audit_before) << "a locked app refuses before any check";
        } else if (c.what == "701-character prompt") {
            EXPECT_EQ(last, "refused|not saved: " + c.error);
        } else {
            ASSERT_TRUE(last);
            EXPECT_TRUE(last->starts_with("refused|" + c.audit)) << *last;
        }
    }
    auto long_prompt = prompts();
    EXPECT_EQ(long_prompt.size(), 1u) << "only the cancelled case reached the prompt";
}

TEST_F(ConsentPeers, AChangeWhileThePromptIsOpenSavesNothing) {
    start("notes");
    answer("delay");
    struct Case {
        std::string what;
        std::string server;
        std::string tool;
        json args;
    } cases[] = {{"server stopped", "memory", "create_entities", ada_arguments()}, {"script edited", "notes", "add_note", {{"text", "x"}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(gate);
        json data = {{"name", "Held"}, {"actions", {memory_call(c.server, c.tool, c.args)}}};
        auto shown = preview(data);
        ASSERT_TRUE(shown) << shown.error();
        const auto prompts_before = prompts().size();
        auto saving = std::async(std::launch::async, [&] { return save(data, (*shown)["hash"]); });
        for (int i = 0; i < 6000 && prompts().size() == prompts_before; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(prompts().size(), prompts_before + 1) << "the prompt never opened";
        if (c.server == "memory") {
            auto removed = mcp::remove_live_server(*servers, "memory");
            removed.reset();
        } else {
            std::ofstream(notes, std::ios::app) << "// edited while the prompt was open\n";
        }
        write_text(gate, "open");
        auto saved = saving.get();
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), "Not saved: this automation or a server it uses changed while you were confirming. Review it again.");
        EXPECT_EQ(count("automations"), "0");
        EXPECT_EQ(text("SELECT outcome || '|' || detail FROM audit_log WHERE action_type = 'automation_consent' ORDER BY id DESC LIMIT 1"),
                  "refused|not saved: changed while the prompt was open");
    }
}

TEST_F(ConsentPeers, TheApprovalIsAuditedBeforeItIsWritten) {
    sql("CREATE TRIGGER consent_refused BEFORE INSERT ON automation_consents BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    json data = {{"name", "Remember Ada"}, {"actions", {memory_call("memory", "create_entities", ada_arguments())}}};
    auto shown = preview(data);
    ASSERT_TRUE(shown);
    auto saved = save(data, (*shown)["hash"]);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("Not saved: ")) << saved.error();
    EXPECT_NE(saved.error().find("disk full"), std::string::npos) << saved.error();
    EXPECT_EQ(count("automations"), "0") << "the transaction was rolled back";
    auto rows = consent_audit();
    auto granted = rows.find("granted|granted by the device owner");
    auto refused = rows.find("refused|not saved: write failed: ");
    EXPECT_NE(granted, std::string::npos) << rows;
    EXPECT_NE(refused, std::string::npos) << rows;
    EXPECT_LT(granted, refused) << rows;

    // Once the write works, the same save lands with its own granted row first.
    sql("DROP TRIGGER consent_refused;");
    auto again = save(data, (*shown)["hash"]);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(count("automation_consents"), "1");
}

}  // namespace
}  // namespace qir::automations

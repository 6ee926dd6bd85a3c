// Pack procedures run step by step: the refusals, substitution, validation, retries on the
// manual clock against a real SDK server, nesting, the two rows, and the calls to the real
// filesystem server under the approval gate.
#include "workflows/workflow_engine.hpp"

#include "core/utc.hpp"
#include "engines/tool_calls/cloud_llm_exec.hpp"
#include "mcp/mcp.hpp"
#include "mcp/mcp_launch.hpp"
#include "packs/pack_world.hpp"
#include "packs/skills.hpp"
#include "packs/skills_archive.hpp"
#include "packs/skills_author.hpp"
#include "packs/skills_store.hpp"
#include "storage/settings.hpp"
#include "support/fifo.hpp"
#include "support/mcp_peers.hpp"
#include "tools/approval_actions.hpp"
#include "tools/approval_gate.hpp"
#include "work/task_world.hpp"
#include "workflows/work_receipt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>

namespace qir::workflow_engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// ---- pure rules ----

TEST(WorkflowStepRules, RefusalsInOrder) {
    skills::PackPermissions open;
    skills::PackPermissions prefixed{{"fs_*"}, {}, 0.0, {}};
    skills::PackPermissions both{{"fs_*"}, {"fs_write"}, 0.0, {}};
    const std::string whitespace = "Refused: tool name \" fs_read\" has leading or trailing whitespace; nothing ran.";
    const std::string barred = "Refused: `kestrum_ship` cannot run from an QIRPack procedure; run it from chat. Nothing ran.";
    auto denied = [](const char* tool) {
        return fmt::format("Permission denied: this QIRPack is not allowed to use '{}' (check the pack's declared permissions).", tool);
    };
    struct Case {
        std::string tool;
        const skills::PackPermissions* permissions;
        std::optional<std::string> refused;
    };
    const Case cases[] = {
        {" fs_read", &open, whitespace},
        {"   ", &open, std::nullopt},  // whitespace only: informational, not refused for whitespace
        {"   ", &prefixed, denied("   ")},
        {"kestrum_ship", &open, barred},
        {"kestrum_ship", &prefixed, barred},
        {"fs_read", &prefixed, std::nullopt},
        {"other", &prefixed, denied("other")},
        {"auto", &prefixed, denied("auto")},
        {"", &prefixed, std::nullopt},
        {"fs_write", &both, denied("fs_write")},  // denied wins over an allowed prefix
        {"anything", &open, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.tool, *c.permissions), c.refused) << "'" << c.tool << "'";
    skills::PackPermissions star{{"*"}, {}, 0.0, {}};
    EXPECT_EQ(refusal("auto", star), std::nullopt);
}

TEST(WorkflowStepRules, RetryMarkersAndDelays) {
    const std::pair<const char*, bool> cases[] = {
        {"connection reset by peer", true},
        {"Rate limit reached", true},
        {"HTTP 503", true},
        {"connection refused: permission", false},  // a forbidding marker wins
        {"MCP server timed out: no answer in time", false},
        {"request timed out", true},
        {"the call may have run: connection lost", false},
        {"something broke", false},
        {"File Not Found", false},
    };
    for (auto [text, retried] : cases) EXPECT_EQ(may_retry(text), retried) << text;
    EXPECT_EQ(retry_delay_ms(0), 500u);
    EXPECT_EQ(retry_delay_ms(1), 1000u);
    EXPECT_EQ(retry_delay_ms(4), 8000u);
    EXPECT_EQ(retry_delay_ms(60), 8000u);
}

TEST(WorkflowStepRules, Substitution) {
    std::map<std::string, json> vars = variables_of(json{{"n", 3}, {"name", "Ann \"A\""}, {"obj", {{"k", 1}}}, {"a", "{n}"}});
    struct Case {
        json in;
        json out;
    };
    const Case cases[] = {
        {"<workspace>/x/<workspace>", "/ws/x//ws"},
        {"count={n}", "count=3"},
        {"hi {name}", "hi Ann \"A\""},
        {"{obj}", "{\"k\":1}"},
        {"{missing} {N}", "{missing} {N}"},
        {"{a}", "3"},  // inserted by "a", then matched by the later name "n"
        {json{{"{n}", "{n}"}, {"list", {"{n}", 5, true, nullptr}}}, json{{"{n}", "3"}, {"list", {"3", 5, true, nullptr}}}},
    };
    for (const Case& c : cases) EXPECT_EQ(substitute_value(c.in, "/ws", vars), c.out) << c.in.dump();
    // Anything but an object gives no variables.
    for (json other : {json::array({1, 2}), json("text"), json(5), json()}) EXPECT_TRUE(variables_of(other).empty());
    EXPECT_EQ(substitute_text("{0}", "/ws", variables_of(json::array({"x"}))), "{0}");
}

TEST(WorkflowStepRules, ValidationTexts) {
    test::TempDir dir;
    std::ofstream(dir.path() / "there.txt") << "x";
    auto check = [](std::optional<std::string> has, std::optional<std::string> lacks, std::optional<std::string> file) {
        return skills::StepValidation{std::move(has), std::move(lacks), std::move(file)};
    };
    std::map<std::string, json> vars{{"f", "there.txt"}};
    std::string ws = dir.path().string();
    EXPECT_EQ(validation_failure(check("DONE", {}, {}), "done", ws, vars), "expected output to contain 'DONE'");
    EXPECT_EQ(validation_failure(check("done", "err", {}), "done, err", ws, vars), "output unexpectedly contained 'err'");
    EXPECT_EQ(validation_failure(check({}, {}, "<workspace>/{f}"), "", ws, vars), std::nullopt);
    EXPECT_EQ(validation_failure(check({}, {}, "<workspace>/gone"), "", ws, vars), "expected file '" + ws + "/gone' to exist");
    EXPECT_EQ(validation_failure(check("done", "err", "<workspace>/gone"), "done", ws, vars), "expected file '" + ws + "/gone' to exist");
}

TEST(WorkflowStepRules, NotApprovedTexts) {
    EXPECT_EQ(not_approved_text("write_file", 1),
              "Not approved: `write_file` was not performed because nobody approved it before the request expired. The procedure "
              "stopped here; nothing in this step ran and no later step will run.");
    EXPECT_THAT(not_approved_text("x", 9), HasSubstr("because you declined it."));
    EXPECT_THAT(not_approved_text("x", 2), HasSubstr("another action in this run was still waiting for approval"));
    EXPECT_THAT(not_approved_text("x", 3), HasSubstr("the run stopped before it was approved"));
}

// ---- runs ----

class WorkflowRuns : public test::PackWorld {
protected:
    void SetUp() override {
        PackWorld::SetUp();
        app->state().manage(servers);
        app->state().manage(std::make_shared<approval_gate::ApprovalQueueState>());
        events = std::make_unique<test::EventLog>(*app);
    }
    void TearDown() override {
        test::stop_live_servers(*servers);
        events.reset();
        PackWorld::TearDown();
    }

    // A pack with the given permissions (none: no restriction) and procedures.
    void make_pack(const std::string& id, const std::vector<json>& procedures, std::optional<skills::PackPermissions> permissions = {}) {
        auto made = skills::create_pack(*app, id, "test pack", {});
        ASSERT_TRUE(made) << made.error();
        ASSERT_EQ(made->id, id);
        made->permissions = std::move(permissions);
        ASSERT_TRUE(skills::write_manifest(*app, *made));
        for (const json& procedure : procedures) {
            auto saved = skills::save_procedure(*app, id, procedure.dump());
            ASSERT_TRUE(saved) << saved.error();
        }
    }
    static json procedure(const std::string& id, std::vector<json> steps) {
        return json{{"id", id}, {"name", "Procedure " + id}, {"description", ""}, {"trigger", ""}, {"steps", std::move(steps)}};
    }
    static json step(const std::string& tool, json parameters = json::object(), const std::string& server = "") {
        return json{{"action", "do"}, {"server_id", server}, {"tool_name", tool}, {"parameters", std::move(parameters)},
                    {"description", "step " + tool}};
    }

    void start_server(const std::string& id, const fs::path& script, std::vector<std::string> args) {
        mcp::McpServerConfig config;
        config.id = id;
        config.name = id;
        config.transport = "stdio";
        config.command = "node";
        config.args = {script.string()};
        config.args.insert(config.args.end(), args.begin(), args.end());
        auto live = mcp::connect_server(*app, config);
        ASSERT_TRUE(live) << live.error();
        (void)mcp::insert_live_server(*servers, id, std::move(*live));
    }

    // Runs on a thread of its own while the test moves the clock.
    std::future<Result<WorkflowRun>> start(const std::string& pack, const std::string& proc, json vars = {}) {
        return std::async(std::launch::async, [this, pack, proc, vars] { return run_procedure(*app, pack, proc, vars, 0); });
    }
    // Advances the clock until the run has ended: in half seconds, the approval's own poll, or in
    // the longer steps a test asks for to cross a wait that nothing answers.
    Result<WorkflowRun> finish(std::future<Result<WorkflowRun>>& run, rt::Duration step = 500ms) {
        for (int i = 0; i < 2000 && run.wait_for(20ms) != std::future_status::ready; ++i) clock->advance(step);
        return run.get();
    }
    std::vector<json> step_events(const std::string& status) {
        std::vector<json> out;
        for (const auto& e : events->named("workflow-step"))
            if (e.payload["status"] == status) out.push_back(e.payload);
        return out;
    }
    // Waits until `count` retries were announced.
    bool wait_retries(std::size_t count) {
        return events->wait_until([count](const std::vector<test::EventLog::Seen>& seen) {
            auto retries = std::ranges::count_if(seen, [](const auto& e) { return e.name == "workflow-step" && e.payload["status"] == "retrying"; });
            return static_cast<std::size_t>(retries) >= count;
        });
    }
    std::string wait_approval() {
        EXPECT_TRUE(events->wait_for([](const test::EventLog::Seen& e) { return e.name == "approval-requested"; }));
        return events->named("approval-requested").at(0).payload["id"];
    }

    std::shared_ptr<mcp::McpState> servers = std::make_shared<mcp::McpState>();
    std::unique_ptr<test::EventLog> events;
};

TEST_F(WorkflowRuns, InformationalRunIsAnnouncedRecordedAndReceipted) {
    make_pack("notes", {procedure("hello", {step("auto"), step("", json{{"x", "<workspace>"}})}), procedure("empty", {})});
    auto run = run_procedure(*app, "notes", "hello", json{{"n", 1}}, 0);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status, "completed");
    ASSERT_EQ(run->steps.size(), 2u);
    EXPECT_EQ(run->steps[0].output, "(informational step: step auto)");
    EXPECT_EQ(run->run_id.size(), 36u);
    EXPECT_TRUE(run->started_at.ends_with("+00:00"));
    json as_json = json::parse(run_json(*run).dump());
    EXPECT_EQ(run_json(*run).begin().key(), "run_id");

    auto started = events->named("workflow-started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(started[0].text.starts_with("{\"run_id\":\"" + run->run_id + "\",\"pack_id\":\"notes\"")) << started[0].text;
    EXPECT_EQ(started[0].payload["step_count"], 2);
    EXPECT_EQ(events->named("workflow-finished").at(0).payload, as_json);
    EXPECT_EQ(step_events("running").size(), 2u);
    EXPECT_EQ(step_events("done").size(), 2u);

    EXPECT_EQ(rows("SELECT status || ' ' || procedure_name FROM workflow_runs"), std::vector<std::string>{"completed Procedure hello"});
    EXPECT_EQ(rows("SELECT id || ' ' || step_count || ' ' || duration_secs FROM pack_runs"),
              std::vector<std::string>{run->run_id + " 2 0"});
    EXPECT_EQ(rows("SELECT steps_json FROM workflow_runs"), std::vector<std::string>{run_json(*run)["steps"].dump()});

    auto receipt = call(work_receipt::get_run_receipt, "get_run_receipt", json{{"runId", run->run_id}});
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ((*receipt)["step_count"], 2);
    EXPECT_EQ(call(work_receipt::verify_run_receipt, "verify_run_receipt", json{{"receipt", *receipt}}).value(), true);

    auto empty = call(run_pack_procedure, "run_pack_procedure", json{{"packId", "notes"}, {"procedureId", "empty"}});
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ((*empty)["status"], "completed");
    EXPECT_EQ((*empty)["steps"], json::array());
    EXPECT_EQ(events->named("workflow-started").at(1).payload["step_count"], 0);
}

TEST_F(WorkflowRuns, FindingProcedures) {
    make_pack("finds", {});
    fs::path folder = packs() / "finds" / "procedures";
    test::write_file(folder / "named.json", procedure("inner-id", {step("auto")}).dump());
    test::write_file(folder / "elsewhere.json", procedure("scanned", {}).dump());
    test::write_file(folder / "broken.json", "{not json");
    test::write_file(folder / "scanned.txt", procedure("txt-only", {}).dump());

    auto named = run_procedure(*app, "finds", "named", {}, 0);
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(named->procedure_id, "named");
    EXPECT_EQ(named->procedure_name, "Procedure inner-id");
    EXPECT_TRUE(load_procedure(*app, "finds", "scanned"));
    EXPECT_EQ(load_procedure(*app, "finds", "txt-only").error(), "Procedure 'txt-only' not found in pack 'finds'");
    EXPECT_THAT(load_procedure(*app, "finds", "broken").error(), HasSubstr("Invalid procedure JSON in " + (folder / "broken.json").string()));
    // The procedure id never leaves the folder.
    test::write_file(packs() / "finds" / "outside.json", procedure("outside", {}).dump());
    EXPECT_FALSE(load_procedure(*app, "finds", "../outside"));
    auto refused = call(run_pack_procedure, "run_pack_procedure", json{{"packId", "../finds"}, {"procedureId", "named"}});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(events->named("workflow-started").size() == 1u);
}

// A pack folder is the pack author's: a FIFO there must not hold the listing, a run or the
// pack scheduler, and a huge file is refused before it is read.
TEST_F(WorkflowRuns, AFifoOrAHugeFileAmongProceduresAnswersAtOnce) {
    make_pack("odd", {});
    fs::path folder = packs() / "odd" / "procedures";
    test::write_file(folder / "elsewhere.json", procedure("scanned", {step("auto")}).dump());
    const fs::path fifo = folder / "pipe.json";
    test::make_fifo(fifo);
    test::write_file(folder / "huge.json", procedure("huge", {}).dump());
    fs::resize_file(folder / "huge.json", (64 << 20) + 1);  // sparse: costs no disk

    std::optional<Result<skills::SkillPackContent>> listed;
    std::optional<Result<WorkflowRun>> scanned;
    std::optional<Result<skills::Procedure>> named_fifo, named_huge;
    ASSERT_TRUE(test::ends_beside_fifos(
        [&] {
            listed = skills::load_pack_content(*app, "odd");
            scanned = run_procedure(*app, "odd", "scanned", {}, 0);
            named_fifo = load_procedure(*app, "odd", "pipe");
            named_huge = load_procedure(*app, "odd", "huge");
        },
        {fifo}))
        << "a procedure read waited on the FIFO";
    ASSERT_TRUE(*listed) << listed->error();
    ASSERT_EQ((*listed)->procedures.size(), 1u);
    EXPECT_EQ((*listed)->procedures[0].id, "scanned");
    ASSERT_TRUE(*scanned) << scanned->error();
    EXPECT_EQ((*scanned)->status, "completed");
    ASSERT_FALSE(*named_fifo);
    EXPECT_EQ(named_fifo->error(), "not a regular file");
    ASSERT_FALSE(*named_huge);
    EXPECT_EQ(named_huge->error(), "larger than 67108864 bytes");
}

TEST_F(WorkflowRuns, NestingRunsToDepthFiveAndRefusesTheSixth) {
    // A procedure that runs itself: six runs, the deepest refuses its composition step.
    make_pack("loop", {procedure("self", {step("self", json{{"pack_id", "loop"}}, "qirpack")})});
    auto run = run_procedure(*app, "loop", "self", {}, 0);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status, "failed");
    EXPECT_EQ(rows("SELECT CAST(count(*) AS TEXT) FROM workflow_runs"), std::vector<std::string>{"6"});
    EXPECT_EQ(events->named("workflow-started").size(), 6u);
    auto deepest = events->named("workflow-finished").at(0).payload;
    EXPECT_EQ(deepest["steps"][0]["output"], "QIRPack nesting too deep (>6) — possible loop; refused.");
    EXPECT_THAT(run->steps[0].output, HasSubstr("QIRPack loop::self stopped (failed) at step 1 of its run: QIRPack loop::self stopped"));

    // Depth 4 runs its procedure at depth 5.
    make_pack("leaf", {procedure("one", {step("auto")})});
    make_pack("outer", {procedure("calls", {step("ignored", json{{"pack_id", "leaf"}, {"procedure_id", "one"}, {"vars", {{"v", "{x}"}}}},
                                                  "qirpack")})});
    auto at_four = run_procedure(*app, "outer", "calls", json{{"x", 7}}, 4);
    ASSERT_TRUE(at_four) << at_four.error();
    EXPECT_EQ(at_four->steps[0].output, "Ran QIRPack leaf::one — completed (1 steps)");
    auto at_five = run_procedure(*app, "outer", "calls", {}, 5);
    EXPECT_EQ(at_five->steps[0].output, "QIRPack nesting too deep (>6) — possible loop; refused.");
}

TEST_F(WorkflowRuns, CompositionRefusesBadPackIds) {
    make_pack("parent", {procedure("bad", {step("x", json{{"pack_id", "../x"}}, "qirpack")}),
                         procedure("number", {step("x", json{{"pack_id", 42}}, "qirpack")})});
    auto bad = run_procedure(*app, "parent", "bad", {}, 0);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->steps.at(0).status, "failed");
    EXPECT_EQ(events->named("workflow-started").size(), 1u);  // no nested run started
    auto number = run_procedure(*app, "parent", "number", {}, 0);
    EXPECT_EQ(number->steps.at(0).output, "composition step requires a 'pack_id' parameter");
}

TEST_F(WorkflowRuns, ARunStopsAtTheFirstRefusedStep) {
    make_pack("limited", {procedure("p", {step("auto"), step("kestrum_ship"), step("auto")})}, skills::PackPermissions{{"*"}, {}, 0.0, {}});
    auto run = run_procedure(*app, "limited", "p", {}, 0);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, "failed");
    ASSERT_EQ(run->steps.size(), 2u);
    EXPECT_EQ(run->steps[1].status, "denied");
    EXPECT_EQ(step_events("denied").size(), 1u);
    EXPECT_EQ(rows("SELECT step_count || ' ' || status FROM pack_runs"), std::vector<std::string>{"2 failed"});
}

class WorkflowMcpRuns : public WorkflowRuns {
protected:
    void SetUp() override {
        if (!fs::exists(test::scripted_server())) GTEST_SKIP() << "tests/peers/mcp is not installed (scripts/setup.sh)";
        WorkflowRuns::SetUp();
    }
};

TEST_F(WorkflowMcpRuns, TransientFailuresAreRetriedOnTheClock) {
    start_server("scripted", test::scripted_server(), {"stdio"});
    make_pack("flaky", {procedure("reset", {step("read_flaky", json{{"text", "connection reset"}, {"failures", 2}})}),
                        procedure("forbidden", {step("read_flaky", json{{"text", "connection: permission"}, {"failures", 1}})}),
                        procedure("timeout", {step("read_flaky", json{{"text", "MCP server timed out: no answer in time"}, {"failures", 1}})}),
                        procedure("bad-arg", {step("read_flaky", json{{"text", 5}})})});
    auto pending = start("flaky", "reset");
    // Attempt 1 waits 500 ms, attempt 2 waits 1000 ms: nothing moves until the clock does.
    // The clock moves as soon as a retry is announced, before the run may have begun to wait.
    ASSERT_TRUE(wait_retries(1));
    clock->advance(499ms);
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(step_events("retrying").size(), 1u);
    clock->advance(1ms);
    ASSERT_TRUE(wait_retries(2));
    clock->advance(999ms);
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    clock->advance(1ms);
    auto run = pending.get();
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->steps[0].output, "answered after 3 calls");
    auto retries = step_events("retrying");
    EXPECT_EQ(retries[0], (json{{"run_id", run->run_id}, {"index", 0}, {"status", "retrying"}, {"attempt", 1}, {"max", 2}, {"error", "connection reset"}}));
    EXPECT_EQ(retries[1]["attempt"], 2);

    for (const char* final_failure : {"forbidden", "timeout"}) {
        auto once = run_procedure(*app, "flaky", final_failure, {}, 0);
        ASSERT_TRUE(once);
        EXPECT_EQ(once->status, "failed") << final_failure;
    }
    EXPECT_EQ(step_events("retrying").size(), 2u);  // none beyond the first run's two

    auto bad = run_procedure(*app, "flaky", "bad-arg", {}, 0);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->steps[0].status, "failed");
    EXPECT_THAT(bad->steps[0].output, HasSubstr("failures"));
}

class WorkflowFilesystemRuns : public WorkflowMcpRuns {
protected:
    void SetUp() override {
        WorkflowMcpRuns::SetUp();
        if (IsSkipped()) return;
        fs::create_directories(work());
        fs::create_directories(outside());
        std::ofstream(work() / "inside.txt") << "inside text";
        std::ofstream(outside() / "private.txt") << "private text";
        ASSERT_TRUE(settings::write_string(*app, "workspace_path", work().string()));
        mcp::refresh_filesystem_roots(*app);
        start_server("filesystem", test::filesystem_server(), {work().string()});
    }
    void TearDown() override {
        mcp::set_filesystem_server_roots({});
        WorkflowMcpRuns::TearDown();
    }
    fs::path work() const { return dir.path() / "work"; }
    fs::path outside() const { return dir.path() / "outside"; }
};

TEST_F(WorkflowFilesystemRuns, ReadsRunWritesAndOutsideReadsAskTheOwner) {
    make_pack("files", {procedure("read", {step("read_text_file", json{{"path", "<workspace>/inside.txt"}})}),
                        procedure("write", {step("write_file", json{{"path", "<workspace>/new.txt"}, {"content", "{body}"}})}),
                        procedure("outside", {step("read_text_file", json{{"path", outside().string() + "/private.txt"}})}),
                        procedure("bad", {step("read_text_file", json{{"path", 5}})})});
    auto read = run_procedure(*app, "files", "read", {}, 0);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->steps[0].status, "done");
    EXPECT_EQ(read->steps[0].output, "inside text");
    EXPECT_TRUE(events->named("approval-requested").empty());

    // Approved on the desktop: the approver runs the call and the run takes its result.
    auto write = start("files", "write", json{{"body", "hello"}});
    std::string id = wait_approval();
    ASSERT_TRUE(approval_actions::approve(*app, id, std::nullopt));
    auto written = finish(write);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->status, "completed") << written->steps[0].output;
    EXPECT_EQ(test::read_file(work() / "new.txt"), "hello");

    // Declined.
    auto outside_read = start("files", "outside");
    std::string second = [&] {
        EXPECT_TRUE(events->wait_for([&](const auto& e) { return e.name == "approval-requested" && e.payload["id"] != id; }));
        for (const auto& e : events->named("approval-requested"))
            if (e.payload["id"] != id) return e.payload["id"].get<std::string>();
        return std::string();
    }();
    ASSERT_TRUE(approval_actions::reject(*app, second));
    auto declined = finish(outside_read);
    ASSERT_TRUE(declined);
    EXPECT_EQ(declined->steps[0].status, "failed");
    EXPECT_EQ(declined->steps[0].output,
              "Not approved: `read_text_file` was not performed because you declined it. The procedure stopped here; nothing in "
              "this step ran and no later step will run.");

    // Expired on the manual clock.
    auto expiring = start("files", "outside");
    auto expired = finish(expiring, 10s);
    ASSERT_TRUE(expired);
    EXPECT_THAT(expired->steps[0].output, HasSubstr("because nobody approved it before the request expired."));

    auto bad = run_procedure(*app, "files", "bad", {}, 0);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->steps[0].status, "failed");
    EXPECT_FALSE(bad->steps[0].output.empty());
    EXPECT_EQ(step_events("retrying").size(), 0u);
}

}  // namespace
}  // namespace qir::workflow_engine

// Kestrum Lite runs in the real program (--headless), over its bridge: the pull before a run
// from a real `git daemon`, confirmed through the test stand-in of the device-owner check;
// the worktree and branch in the real repository; the planner played by the fake Claude
// Code; the owner's approval, rejection and cancellation; the events on /events; the task
// rows and audit entries in the program's SQLCipher file; the runs list after a restart.
#include "kestrum/repo/contract.hpp"
#include "support/app_process.hpp"
#include "support/build_paths.hpp"
#include "support/event_stream.hpp"
#include "support/fake_claude.hpp"
#include "support/git_daemon.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

namespace qir {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::map<std::string, std::string> AUTHOR{{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@x.invalid"}, {"GIT_COMMITTER_NAME", "t"},
                                                {"GIT_COMMITTER_EMAIL", "t@x.invalid"}};

const std::string PLANNER_REPLY = "PLAN:\n1. Add src/login.ts like src/logout.ts\n\nUAC:\n- UAC-1: login works. Verify: manual check\n";

struct RunWorld {
    test::FakeClaude fake;
    test::TempDir dir;
    fs::path bin = dir.folder("bin");
    fs::path granted = fs::canonical(dir.folder("granted"));
    fs::path repo = granted / "repo";
    fs::path decoy = dir.folder("decoy");
    fs::path data = fake.home() / "data" / "com.torvan.qirdesktop";
    fs::path prompts = dir.path() / "prompts";
    std::unique_ptr<test::GitDaemon> daemon;

    void git(const fs::path& folder, std::vector<std::string> args) {
        args.insert(args.begin(), {"git", "-C", folder.string()});
        auto run = test::run_program(args, AUTHOR);
        ASSERT_EQ(run.status, 0) << run.errors;
    }

    explicit RunWorld(const std::string& policies = "    push: never\n    pull: ask\n    pr: never\n", const std::string& tests = "  tests: {}\n") {
        std::error_code ec;
        fs::create_hard_link(test::desktop_binary(), bin / "qir-desktop", ec);
        if (ec) fs::copy_file(test::desktop_binary(), bin / "qir-desktop");
        fs::copy_file(test::local_auth_testshim(), bin / "libqir_local_auth.so");
        fs::path served = dir.folder("served");
        fs::path seed = dir.folder("seed");
        daemon = std::make_unique<test::GitDaemon>(served);
        const std::string contract = "name: Demo\nprofile: lite\nlite_contract: 1\nenvironment:\n  git:\n    hosting: github\n    remote: " +
                                     daemon->url("owner/r.git") +
                                     "\n    default_branch: main\n    branch_policy: ticket-branch\n" + policies +
                                     "  local_dev:\n    method: other\n    notes: started by hand\n  deploy:\n    method: none\n" + tests;
        git(seed, {"init", "-q", "-b", "main"});
        test::write_file(seed / ".torvan/project.yml", contract);
        git(seed, {"add", "."});
        git(seed, {"commit", "-q", "-m", "contract"});
        git(served, {"clone", "-q", "--bare", seed.string(), (served / "owner/r.git").string()});
        git(granted, {"clone", "-q", daemon->url("owner/r.git"), repo.string()});
        git(decoy, {"init", "-q", "-b", "main"});
        git(decoy, {"commit", "-q", "--allow-empty", "-m", "decoy"});
        fs::create_directories(data);
        test::write_file(data / "settings.json", json{{"granted_file_roots", json::array({granted.string()})}}.dump());
    }

    std::unique_ptr<test::AppProcess> start(const std::string& answer = "yes", std::vector<std::string> extra = {}) {
        test::Launch launch{bin / "qir-desktop",
                            {"QIR_TEST_LOCAL_AUTH_ANSWER=" + answer, "QIR_TEST_LOCAL_AUTH_AVAILABLE=yes", "QIR_TEST_LOCAL_AUTH_CALLS=" + prompts.string(),
                             "QIR_TEST_LOCAL_AUTH_GATE=" + (dir.path() / "gate").string(),
                             "FAKE_CLAUDE_SCRIPT=" + (fake.folder() / "script.json").string(),
                             "FAKE_CLAUDE_RECORD=" + (fake.folder() / "records").string(),
                             // An inherited GIT_DIR must not aim the run at another repository.
                             "GIT_DIR=" + (decoy / ".git").string()}};
        launch.env.insert(launch.env.end(), extra.begin(), extra.end());
        return std::make_unique<test::AppProcess>(fake.home(), std::vector<std::string>{"--password-store=basic"}, std::string{}, launch);
    }

    std::size_t prompt_count() const {
        std::ifstream in(prompts);
        std::size_t lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    }

    std::string query(const std::string& sql) const {
        auto vault = json::parse(test::read_file(data / "vault.json"));
        auto run = test::run_program({test::sqlcipher_shell().string(), "-batch", "-cmd",
                                      "PRAGMA key = '" + vault["db.encryption_key"].get<std::string>() + "';", (data / "qir_cache.db").string(), sql});
        EXPECT_EQ(run.status, 0) << run.errors;
        return run.output.substr(run.output.find('\n') + 1);
    }
};

json run_of(const test::AppProcess& app, const std::string& run_id) {
    auto runs = app.invoke("kestrum_lite_runs").json();
    if (!runs.is_array()) return nullptr;  // a poll that got no list reads as "not yet"
    for (const json& run : runs)
        if (run["run_id"] == run_id) return run;
    return nullptr;
}

json wait_status(const test::AppProcess& app, const std::string& run_id, const std::string& status) {
    json found;
    test::wait_until([&] {
        found = run_of(app, run_id);
        return found.is_object() && found["status"] == status;
    });
    return found;
}

json start(const test::AppProcess& app, const fs::path& repo, const std::string& title) {
    auto started = app.invoke("kestrum_lite_start", json{{"workspace", repo.string()}, {"title", title}, {"description", "Let people sign in."}}.dump());
    EXPECT_EQ(started.status, 200) << started.body;
    return started.json();
}

TEST(KestrumLiteProcess, RunsThroughTheBridge) {
    RunWorld world;
    ASSERT_TRUE(world.daemon->ready());
    json planner = json::array({json{{"emit", test::claude_init()}}, json{{"emit", test::claude_result(PLANNER_REPLY)}}});
    json holding = json::array({json{{"emit", test::claude_init()}}, json{{"hold", true}}});
    json signed_out = json::array({json{{"emit", test::claude_init()}}, json{{"emit", test::claude_result("signed out", true)}}});
    world.fake.script(json::array({planner, signed_out, planner, planner, planner, holding}));
    auto app = world.start();
    ASSERT_TRUE(app->wait_ready()) << app->output();
    test::EventStream events(app->port(), app->key());

    // First run: pulled after the owner confirmed, planned, approved, stopped before the build.
    json first = start(*app, world.repo, "Add login");
    const std::string key = world.repo.string() + "#L-1";
    EXPECT_EQ(first["run_id"], key);
    EXPECT_EQ(first["branch"], "feat/L-1-add-login");
    EXPECT_EQ(first["status"], "running");
    EXPECT_TRUE(first["task_id"].get<std::string>().starts_with("task-"));
    EXPECT_EQ(world.prompt_count(), 1u);
    json waiting = wait_status(*app, key, "awaiting_approval");
    ASSERT_TRUE(waiting.is_object()) << run_of(*app, key).dump();
    EXPECT_EQ(waiting["proposed"]["uac"], json::array({"login works. Verify: manual check"}));

    fs::path worktree = world.repo / ".qir-worktrees" / "L-1";
    auto list = test::run_program({"git", "-C", world.repo.string(), "worktree", "list", "--porcelain"});
    EXPECT_NE(list.output.find("worktree " + worktree.string() + "\n"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("branch refs/heads/feat/L-1-add-login"), std::string::npos);
    EXPECT_EQ(test::run_program({"git", "-C", world.decoy.string(), "worktree", "list", "--porcelain"}).output.find(".qir-worktrees"),
              std::string::npos);
    EXPECT_NE(test::read_file(world.repo / ".git/info/exclude").find(".qir-worktrees/"), std::string::npos);
    // The first file is well formed; its criteria come with the approval.
    std::string acceptance = test::read_file(worktree / "docs/acceptance/L-1-add-login.md");
    EXPECT_EQ(kestrum::repo::validate_acceptance("L-1-add-login.md", acceptance), kestrum::repo::Codes{"acceptance.criteria.missing"}) << acceptance;

    json launch = world.fake.launch(0);
    std::vector<std::string> argv = launch["argv"];
    auto mode = std::ranges::find(argv, "--permission-mode");
    ASSERT_NE(mode, argv.end());
    EXPECT_EQ(*(mode + 1), "dontAsk");
    EXPECT_EQ(std::ranges::find(argv, "--resume"), argv.end());
    EXPECT_EQ(std::ranges::find(argv, "--mcp-config"), argv.end());
    EXPECT_EQ(launch["cwd"], worktree.string());

    auto approved = app->invoke("kestrum_lite_approve_plan", json{{"runId", key}, {"plan", "1. Add it"}, {"uac", {"login works"}}}.dump());
    EXPECT_EQ(approved.status, 200) << approved.body;
    // The builder's engine fails: the run ends there, with the approved acceptance file written.
    json ended = wait_status(*app, key, "failed");
    EXPECT_EQ(ended["outcome"]["stage"], "build");
    EXPECT_TRUE(ended["outcome"]["reason"].get<std::string>().starts_with("the builder did not finish: ")) << ended.dump();
    acceptance = test::read_file(worktree / "docs/acceptance/L-1-add-login.md");
    EXPECT_TRUE(kestrum::repo::validate_acceptance("L-1-add-login.md", acceptance).empty()) << acceptance;
    EXPECT_NE(acceptance.find("- UAC-1: login works\n"), std::string::npos);
    EXPECT_EQ(app->invoke("kestrum_lite_approve_plan", json{{"runId", key}, {"plan", "p"}, {"uac", {"x"}}}.dump()).json(),
              "This run is not waiting for a plan approval.");

    // Rejections, with and without a reason, and a cancelled wait.
    const struct {
        std::string id, reason, status;
        json outcome;
    } endings[] = {
        {"L-2", "too big", "blocked", {{"status", "blocked"}, {"stage", "approval"}, {"reason", "the plan was rejected: too big"}}},
        {"L-3", " ", "blocked", {{"status", "blocked"}, {"stage", "approval"}, {"reason", "the plan was rejected"}}},
        {"L-4", "", "cancelled", {{"status", "cancelled"}, {"stage", "approval"}}},
    };
    for (const auto& ending : endings) {
        json run = start(*app, world.repo, "Add login");
        const std::string run_key = world.repo.string() + "#" + ending.id;
        ASSERT_EQ(run["run_id"], run_key);
        ASSERT_TRUE(wait_status(*app, run_key, "awaiting_approval").is_object());
        if (ending.status == "cancelled") {
            auto again = app->invoke("kestrum_lite_start", json{{"workspace", world.repo.string()}, {"title", "x"}, {"description", ""}}.dump());
            EXPECT_EQ(again.json(), "A Kestrum Lite run is already active in this repo; finish or cancel it first.");
            EXPECT_EQ(app->invoke("kestrum_lite_cancel", json{{"runId", run_key}}.dump()).status, 200);
        } else {
            EXPECT_EQ(app->invoke("kestrum_lite_reject_plan", json{{"runId", run_key}, {"reason", ending.reason}}.dump()).status, 200);
        }
        EXPECT_EQ(wait_status(*app, run_key, ending.status)["outcome"], ending.outcome);
    }

    // Cancelled while the planner works: the engine's process group ends with it.
    const std::string last_task = start(*app, world.repo, "Add login")["task_id"];
    const std::string last = world.repo.string() + "#L-5";
    ASSERT_TRUE(test::wait_until([&] { return world.fake.launches() == 6; }));
    EXPECT_EQ(app->invoke("kestrum_lite_cancel", json{{"runId", last}}.dump()).status, 200);
    EXPECT_EQ(wait_status(*app, last, "cancelled")["outcome"], (json{{"status", "cancelled"}, {"stage", "plan"}}));
    int pid = world.fake.launch(5)["pid"];
    EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(pid) && test::processes_in_group(pid).empty(); }));
    EXPECT_EQ(app->invoke("kestrum_lite_cancel", json{{"runId", "/nowhere#L-1"}}.dump()).json(), "No such run.");
    // The run reads cancelled a moment before its task has ended; once the task is announced as
    // ended (its cancel token already gone), a cancel finds nothing to stop.
    ASSERT_TRUE(test::wait_until([&] {
        auto ended = events.named("bg-task-completed");
        return std::ranges::any_of(ended, [&](const json& e) { return e["id"] == last_task; });
    }));
    EXPECT_EQ(app->invoke("kestrum_lite_cancel", json{{"runId", last}}.dump()).json(), "Task not found or already completed");

    EXPECT_FALSE(events.wait_for("kestrum-lite-event").empty());
    EXPECT_FALSE(events.wait_for("kestrum-lite-run").empty());
    EXPECT_EQ(events.wait_for("bg-task-created", 5).size(), 5u);
    auto first_events = events.named("kestrum-lite-event");
    EXPECT_EQ(first_events.front()["run_id"], key);
    EXPECT_EQ(first_events.front()["event"]["event"], "start");
    EXPECT_FALSE(first_events.front()["event"].contains("verdict")) << "absent members are left out";

    EXPECT_EQ(world.query("SELECT status || '|' || error_message FROM background_tasks WHERE task_type = 'kestrum_lite' ORDER BY rowid;"),
              "failed|Failed at build: " + ended["outcome"]["reason"].get<std::string>() + "\n"
              "failed|Blocked at approval: the plan was rejected: too big\n"
              "failed|Blocked at approval: the plan was rejected\n"
              "cancelled|Cancelled at approval; the worktree " + (world.repo / ".qir-worktrees/L-4").string() + " is kept.\n"
              "cancelled|Cancelled at plan; the worktree " + (world.repo / ".qir-worktrees/L-5").string() + " is kept.\n");
    std::string audit = world.query("SELECT action_type || '|' || target || '|' || outcome FROM audit_log WHERE action_type IN "
                                    "('kestrum_lite', 'security_setting') ORDER BY id LIMIT 4;");
    EXPECT_EQ(audit, "security_setting|kestrum_lite_pull|changed\nkestrum_lite|pull|pulled\nkestrum_lite|start|started\nkestrum_lite|end|failed\n");
    EXPECT_NE(world.query("SELECT detail FROM audit_log WHERE target = 'pull' LIMIT 1;").find("UpToDate { commit: \""), std::string::npos);
    EXPECT_EQ(world.prompt_count(), 5u);
    app->terminate();
    ASSERT_EQ(app->wait_exit(), 0);

    // After a restart only committed runs are listed, from the records file, when still granted.
    json outside = {"/elsewhere#L-9", "/elsewhere", "L-9", "t", "feat/L-9-t", "c9", "2026-12-18T10:00:00+00:00"};
    json mine = {key, world.repo.string(), "L-1", "Add login", "feat/L-1-add-login", "c1", "2026-12-18T10:00:00+00:00"};
    test::write_file(world.data / "kestrum-lite-runs.json", json::array({outside, mine}).dump());
    auto again = world.start();
    ASSERT_TRUE(again->wait_ready()) << again->output();
    json runs = again->invoke("kestrum_lite_runs").json();
    ASSERT_EQ(runs.size(), 1u) << runs.dump();
    EXPECT_EQ(runs[0]["status"], "committed");
    EXPECT_EQ(runs[0]["outcome"]["commit"], "c1");
    EXPECT_EQ(runs[0]["git"]["pull"], "ask");
    again->terminate();
    ASSERT_EQ(again->wait_exit(), 0);
}

// One role call of the fake engine: its steps before the final reply.
json lite_role_call(const std::string& reply, json steps = json::array()) {
    json launch = json::array({json{{"emit", test::claude_init()}}});
    for (const json& step : steps) launch.push_back(step);
    launch.push_back(json{{"emit", test::claude_result(reply)}});
    return launch;
}

// The builder's call: the engine reports the editing mode and tools the builder is given.
json builder_call(const std::string& reply, json steps = json::array()) {
    json launch = json::array({json{{"emit", test::claude_init("acceptEdits", {"Read", "Edit", "Write"})}}});
    for (const json& step : steps) launch.push_back(step);
    launch.push_back(json{{"emit", test::claude_result(reply)}});
    return launch;
}

json write_step(const std::string& path, const std::string& text) { return json{{"write_file", {{"path", path}, {"text", text}}}}; }

// A full run: the builder writes a file, the gate fails until the fix pass, the first review
// is not clean, the second is, and the verifier passes the criterion.
json full_run_script() {
    return json::array({lite_role_call(PLANNER_REPLY), builder_call("wrote src/feature.txt", {write_step("src/feature.txt", "draft\n")}),
                        builder_call("fixed the gate", {write_step("src/feature.txt", "fixed\n")}),
                        lite_role_call("src/feature.txt:1 vague wording\nVERDICT: 1 BLOCKING, 0 ADVISORY"), builder_call("reworded"), lite_role_call("**VERDICT: CLEAN**"),
                        lite_role_call("UAC-1: PASS — docs/evidence/L-1/SUMMARY.md: unit PASS\nVERDICT: ALL PASS")});
}

// A stand-in for gh first on PATH: records its arguments and environment, prints the link.
fs::path fake_gh(RunWorld& world) {
    fs::path tools = world.dir.folder("tools");
    fs::path calls = world.dir.folder("gh-calls");
    test::write_file(tools / "gh", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + (calls / "args").string() + "\nenv > " +
                                       (calls / "env").string() + "\necho 'https://127.0.0.1/owner/r/pull/1'\n");
    fs::permissions(tools / "gh", fs::perms::owner_all);
    return tools;
}

void approve_commands(const test::AppProcess& app, const fs::path& repo) {
    auto status = app.invoke("project_commands_status", json{{"workspace", repo.string()}}.dump());
    EXPECT_EQ(status.status, 200) << status.body;
    auto approved = app.invoke("approve_project_commands", json{{"workspace", repo.string()}, {"sha256", status.json()["sha256"]}}.dump());
    EXPECT_EQ(approved.status, 200) << approved.body;
}

std::string remote_commit(const RunWorld& world, const std::string& branch) {
    auto listed = test::run_program({"git", "ls-remote", world.daemon->url("owner/r.git"), "refs/heads/" + branch});
    return listed.output.substr(0, listed.output.find('\t'));
}

TEST(KestrumLiteProcess, CommitsThenPushesAndOpensTheRequestOnRequest) {
    RunWorld world("    push: ask\n    pull: never\n    pr: ask\n", "  tests:\n    unit: grep -q fixed src/feature.txt\n");
    ASSERT_TRUE(world.daemon->ready());
    fs::path tools = fake_gh(world);
    world.fake.script(full_run_script());
    auto app = world.start("yes", {"PATH=" + tools.string() + ":" + std::getenv("PATH"), "GH_TOKEN=secret-token-value"});
    ASSERT_TRUE(app->wait_ready()) << app->output();
    approve_commands(*app, world.repo);

    const std::string key = world.repo.string() + "#L-1";
    start(*app, world.repo, "Add login");
    ASSERT_TRUE(wait_status(*app, key, "awaiting_approval").is_object());
    auto approved = app->invoke("kestrum_lite_approve_plan", json{{"runId", key}, {"plan", "1. Add it"}, {"uac", {"the feature file says fixed"}}}.dump());
    ASSERT_EQ(approved.status, 200) << approved.body;
    json ended = wait_status(*app, key, "committed");
    ASSERT_EQ(ended["status"], "committed") << ended.dump(2);
    const std::string commit = ended["outcome"]["commit"];
    const std::string branch = "feat/L-1-add-login";

    auto shown = test::run_program({"git", "-C", world.repo.string(), "show", "--name-only", "--format=%an <%ae>%n%B", branch});
    EXPECT_EQ(shown.output,
              "QIR Kestrum Lite <kestrum-lite@qir-desktop.invalid>\nL-1 Add login\n\nKestrum Lite run L-1: 1 criteria PASS, reviewed and verified.\n"
              "Evidence: docs/evidence/L-1/SUMMARY.md\n\n\ndocs/acceptance/L-1-add-login.md\ndocs/evidence/L-1/SUMMARY.md\ndocs/evidence/L-1/"
              "results.json\ndocs/evidence/L-1/review-1.md\ndocs/evidence/L-1/review-2.md\ndocs/evidence/L-1/verify.md\nsrc/feature.txt\n");
    EXPECT_EQ(test::run_program({"git", "-C", world.repo.string(), "status", "--porcelain"}).output, "") << "the main checkout is unchanged";
    fs::path evidence = world.repo / ".qir-worktrees/L-1/docs/evidence/L-1";
    EXPECT_TRUE(fs::exists(evidence / "unit.log") && fs::exists(evidence / "events.jsonl")) << "logs stay local";
    EXPECT_EQ(remote_commit(world, branch), "") << "push ask: nothing is pushed without the owner";
    EXPECT_TRUE(ended["pushed"].is_null());
    EXPECT_TRUE(ended["request_url"].is_null());
    EXPECT_FALSE(fs::exists(world.dir.path() / "gh-calls/args")) << "pr ask: no request is opened without the owner";

    auto pushed = app->invoke("kestrum_lite_push", json{{"runId", key}}.dump());
    ASSERT_EQ(pushed.status, 200) << pushed.body;
    EXPECT_EQ(pushed.json()["pushed"], commit);
    EXPECT_EQ(remote_commit(world, branch), commit);
    auto opened = app->invoke("kestrum_lite_open_request", json{{"runId", key}}.dump());
    ASSERT_EQ(opened.status, 200) << opened.body;
    EXPECT_EQ(opened.json()["request_url"], "https://127.0.0.1/owner/r/pull/1");
    std::string args = test::read_file(world.dir.path() / "gh-calls/args");
    EXPECT_TRUE(args.starts_with("pr\ncreate\n--repo=127.0.0.1/owner/r\n--base=main\n--head=feat/L-1-add-login\n--title=L-1 Add login\n")) << args;
    EXPECT_EQ(test::read_file(world.dir.path() / "gh-calls/env").find("secret-token-value"), std::string::npos);

    auto records = json::parse(test::read_file(world.data / "kestrum-lite-runs.json"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["pushed"], commit);
    EXPECT_EQ(records[0]["pushed_remote"], world.daemon->url("owner/r.git"));
    EXPECT_EQ(records[0]["request_url"], "https://127.0.0.1/owner/r/pull/1");
    EXPECT_EQ(world.query("SELECT target || '|' || outcome FROM audit_log WHERE action_type = 'kestrum_lite' AND target IN ('push', 'request') ORDER BY id;"),
              "push|pushed\nrequest|opened\n");
    app->terminate();
    ASSERT_EQ(app->wait_exit(), 0);

    // The owner declines: nothing runs, the refusal is the owner check's own text.
    auto declining = world.start("no");
    ASSERT_TRUE(declining->wait_ready()) << declining->output();
    auto refused = declining->invoke("kestrum_lite_push", json{{"runId", key}}.dump());
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json(), "Not pushed: The password was not accepted (Authentication failure)");
    declining->terminate();
    ASSERT_EQ(declining->wait_exit(), 0);
}

TEST(KestrumLiteProcess, AutoPoliciesPushAndOpenRightAfterTheCommit) {
    RunWorld world("    push: auto\n    pull: never\n    pr: auto\n", "  tests:\n    unit: grep -q fixed src/feature.txt\n");
    ASSERT_TRUE(world.daemon->ready());
    fs::path tools = fake_gh(world);
    world.fake.script(full_run_script());
    auto app = world.start("yes", {"PATH=" + tools.string() + ":" + std::getenv("PATH")});
    ASSERT_TRUE(app->wait_ready()) << app->output();
    approve_commands(*app, world.repo);
    const std::string key = world.repo.string() + "#L-1";
    start(*app, world.repo, "Add login");
    ASSERT_TRUE(wait_status(*app, key, "awaiting_approval").is_object());
    ASSERT_EQ(app->invoke("kestrum_lite_approve_plan", json{{"runId", key}, {"plan", "1. Add it"}, {"uac", {"it says fixed"}}}.dump()).status, 200);
    json run;
    ASSERT_TRUE(test::wait_until([&] {
        run = run_of(*app, key);
        return run.is_object() && run["request_url"].is_string();
    })) << run.dump();
    EXPECT_EQ(run["status"], "committed");
    EXPECT_EQ(run["request_url"], "https://127.0.0.1/owner/r/pull/1");
    EXPECT_EQ(remote_commit(world, "feat/L-1-add-login"), run["outcome"]["commit"]);
    app->terminate();
    ASSERT_EQ(app->wait_exit(), 0);
}

// A cancel while a gate runs ends the run with its gate's group, the run's task, and its hold on
// the repository.
TEST(KestrumLiteProcess, ACancelledGateLeavesNothingOfItsGroup) {
    RunWorld world("    push: never\n    pull: never\n    pr: never\n", "  tests:\n    unit: sh hang.sh\n");
    ASSERT_TRUE(world.daemon->ready());
    fs::path pid_file = world.dir.path() / "gate.pid";
    // The gate's process group, as the system reports it, then two processes that never end.
    test::write_file(world.repo / "hang.sh", "sleep 1000 &\nps -o pgid= -p $$ | tr -d ' ' > " + pid_file.string() + ".tmp\nmv " + pid_file.string() +
                                                 ".tmp " + pid_file.string() + "\nsleep 1000\n");
    world.git(world.repo, {"add", "hang.sh"});
    world.git(world.repo, {"commit", "-q", "-m", "hang"});
    world.fake.script(json::array({lite_role_call(PLANNER_REPLY), builder_call("nothing to change")}));
    auto app = world.start();
    ASSERT_TRUE(app->wait_ready()) << app->output();
    approve_commands(*app, world.repo);
    const std::string key = world.repo.string() + "#L-1";
    start(*app, world.repo, "Add login");
    ASSERT_TRUE(wait_status(*app, key, "awaiting_approval").is_object());
    ASSERT_EQ(app->invoke("kestrum_lite_approve_plan", json{{"runId", key}, {"plan", "1."}, {"uac", {"x"}}}.dump()).status, 200);
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(pid_file); }));
    int group = std::stoi(test::read_file(pid_file));
    ASSERT_FALSE(test::processes_in_group(group).empty());
    EXPECT_EQ(app->invoke("kestrum_lite_cancel", json{{"runId", key}}.dump()).status, 200);
    EXPECT_EQ(wait_status(*app, key, "cancelled")["outcome"], (json{{"status", "cancelled"}, {"stage", "test"}}));
    EXPECT_TRUE(test::wait_until([&] { return test::processes_in_group(group).empty(); }));
    EXPECT_TRUE(test::wait_until([&] { return world.query("SELECT status FROM background_tasks WHERE task_type = 'kestrum_lite';") == "cancelled\n"; }))
        << world.query("SELECT status FROM background_tasks WHERE task_type = 'kestrum_lite';");
    // The repository's one place for an active run is free: the next start goes ahead.
    EXPECT_EQ(start(*app, world.repo, "Add logout")["run_id"], world.repo.string() + "#L-2");
    app->terminate();
    ASSERT_EQ(app->wait_exit(), 0);
}

}  // namespace
}  // namespace qir

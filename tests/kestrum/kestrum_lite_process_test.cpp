// Kestrum Lite runs in the real program (--headless), over its bridge: the pull before a run
// from a real `git daemon`, confirmed through the test stand-in of the device-owner check;
// the worktree and branch in the real repository; the planner played by the fake Claude
// Code; the owner's approval, rejection and cancellation; the events on /events; the task
// rows and audit entries in the program's SQLCipher file; the runs list after a restart.
#include "kestrum/lite_contract.hpp"
#include "support/app_process.hpp"
#include "support/build_paths.hpp"
#include "support/event_stream.hpp"
#include "support/fake_claude.hpp"
#include "support/git_daemon.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

    RunWorld() {
        std::error_code ec;
        fs::create_hard_link(test::desktop_binary(), bin / "qir-desktop", ec);
        if (ec) fs::copy_file(test::desktop_binary(), bin / "qir-desktop");
        fs::copy_file(test::local_auth_testshim(), bin / "libqir_local_auth.so");
        fs::path served = dir.folder("served");
        fs::path seed = dir.folder("seed");
        daemon = std::make_unique<test::GitDaemon>(served);
        const std::string contract = "name: Demo\nprofile: lite\nlite_contract: 1\nenvironment:\n  git:\n    hosting: github\n    remote: " +
                                     daemon->url("owner/r.git") +
                                     "\n    default_branch: main\n    branch_policy: ticket-branch\n    push: never\n    pull: ask\n    pr: never\n"
                                     "  local_dev:\n    method: other\n    notes: started by hand\n  deploy:\n    method: none\n  tests: {}\n";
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

    std::unique_ptr<test::AppProcess> start() {
        test::Launch launch{bin / "qir-desktop",
                            {"QIR_TEST_LOCAL_AUTH_ANSWER=yes", "QIR_TEST_LOCAL_AUTH_AVAILABLE=yes", "QIR_TEST_LOCAL_AUTH_CALLS=" + prompts.string(),
                             "QIR_TEST_LOCAL_AUTH_GATE=" + (dir.path() / "gate").string(),
                             "FAKE_CLAUDE_SCRIPT=" + (fake.folder() / "script.json").string(),
                             "FAKE_CLAUDE_RECORD=" + (fake.folder() / "records").string(),
                             // An inherited GIT_DIR must not aim the run at another repository.
                             "GIT_DIR=" + (decoy / ".git").string()}};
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
    world.fake.script(json::array({planner, planner, planner, planner, holding}));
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
    EXPECT_EQ(lite_contract::validate_acceptance("L-1-add-login.md", acceptance), lite_contract::Codes{"acceptance.criteria.missing"}) << acceptance;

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
    json ended = wait_status(*app, key, "blocked");
    EXPECT_EQ(ended["outcome"], (json{{"status", "blocked"}, {"stage", "build"}, {"reason", "the build stage is not available yet"}}));
    acceptance = test::read_file(worktree / "docs/acceptance/L-1-add-login.md");
    EXPECT_TRUE(lite_contract::validate_acceptance("L-1-add-login.md", acceptance).empty()) << acceptance;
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
    start(*app, world.repo, "Add login");
    const std::string last = world.repo.string() + "#L-5";
    ASSERT_TRUE(test::wait_until([&] { return world.fake.launches() == 5; }));
    EXPECT_EQ(app->invoke("kestrum_lite_cancel", json{{"runId", last}}.dump()).status, 200);
    EXPECT_EQ(wait_status(*app, last, "cancelled")["outcome"], (json{{"status", "cancelled"}, {"stage", "plan"}}));
    int pid = world.fake.launch(4)["pid"];
    EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(pid) && test::processes_in_group(pid).empty(); }));
    EXPECT_EQ(app->invoke("kestrum_lite_cancel", json{{"runId", "/nowhere#L-1"}}.dump()).json(), "No such run.");
    EXPECT_EQ(app->invoke("kestrum_lite_cancel", json{{"runId", last}}.dump()).json(), "Task not found or already completed");

    EXPECT_FALSE(events.wait_for("kestrum-lite-event").empty());
    EXPECT_FALSE(events.wait_for("kestrum-lite-run").empty());
    EXPECT_EQ(events.wait_for("bg-task-created", 5).size(), 5u);
    auto first_events = events.named("kestrum-lite-event");
    EXPECT_EQ(first_events.front()["run_id"], key);
    EXPECT_EQ(first_events.front()["event"]["event"], "start");
    EXPECT_FALSE(first_events.front()["event"].contains("verdict")) << "absent members are left out";

    EXPECT_EQ(world.query("SELECT status || '|' || error_message FROM background_tasks WHERE task_type = 'kestrum_lite' ORDER BY rowid;"),
              "failed|Blocked at build: the build stage is not available yet\n"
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

}  // namespace
}  // namespace qir

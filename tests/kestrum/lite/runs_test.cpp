// Kestrum Lite runs below the bridge: the text rules, the registry's plan hand-over, the
// records file, the run view, the acceptance file, the run's names and start checks, the
// guard of a run that stops early, and the pipeline on a real repository with a host of
// the test's own in place of the engine and the owner.

#include "kestrum/lite/git_policy.hpp"
#include "kestrum/lite/lite_commands.hpp"
#include "kestrum/lite/records.hpp"
#include "kestrum/lite/registry.hpp"
#include "kestrum/lite/run.hpp"
#include "kestrum/lite/stages.hpp"
#include "kestrum/lite/start.hpp"
#include "kestrum/repo/contract.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "mcp/update_hold.hpp"
#include "rt/channel.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "support/env_override.hpp"
#include "support/fake_claude.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "update/app_update.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <unistd.h>

namespace qir::kestrum::lite {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(KestrumLiteText, OneLine) {
    const struct {
        std::string text;
        std::size_t limit;
        std::string expected;
    } cases[] = {
        {"  a\tb\n\nc   d  ", 120, "a b c d"},
        {"\x01\x7f\u0085x", 120, "x"},
        {"äöü ßxyz", 5, "äöü ß"},
        {std::string(200, 'x'), 120, std::string(120, 'x')},
        {"\t \n", 10, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(one_line(c.text, c.limit), c.expected) << c.text;
}

TEST(KestrumLiteText, CleanCriteria) {
    EXPECT_EQ(clean_criteria("p", {" ", "\x01\x02", ""}).error(), "an approved plan needs at least one acceptance criterion");
    std::vector<std::string> twenty(20, "works");
    EXPECT_EQ(clean_criteria("p", twenty)->uac.size(), 20u);
    twenty.push_back("one more");
    EXPECT_EQ(clean_criteria("p", twenty).error(), "at most 20 criteria per run");
    auto cut = clean_criteria(std::string(25000, 'p'), {std::string(700, 'c'), "  ", " b\n c "});
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->plan, std::string(20000, 'p'));
    EXPECT_EQ(cut->uac, (std::vector<std::string>{std::string(600, 'c'), "b c"}));
}

TEST(KestrumLiteText, SlugsAndIds) {
    const struct {
        std::string title, slug;
    } slugs[] = {
        {"Add OAuth 2.0 login!", "add-oauth-2-0-login"},
        {"Ärger über Öl", "rger-ber-l"},
        {"日本語", "change"},
        {"--Fix--", "fix"},
        {std::string(38, 'a') + " bcdef", std::string(38, 'a') + "-b"},
        {"ÀB", "b"},
    };
    for (const auto& c : slugs) {
        std::string slug = title_slug(c.title);
        EXPECT_EQ(slug, c.slug) << c.title;
        EXPECT_LE(slug.size(), 40u);
        EXPECT_FALSE(slug.ends_with("-"));
    }

    test::TempDir dir;
    fs::path repo = dir.folder("repo");
    ASSERT_EQ(test::run_program({"git", "-C", repo.string(), "init", "-q", "-b", "main"}).status, 0);
    for (const char* name : {"L-3-a.md", "L-12-b.md", "L-007-x.md", "L-99999999999-x.md"}) test::write_file(repo / "docs/acceptance" / name, "x");
    fs::create_directories(repo / ".qir-worktrees/L-7");
    std::map<std::string, std::string> author{{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@x.invalid"}, {"GIT_COMMITTER_NAME", "t"},
                                              {"GIT_COMMITTER_EMAIL", "t@x.invalid"}};
    ASSERT_EQ(test::run_program({"git", "-C", repo.string(), "commit", "-q", "--allow-empty", "-m", "x"}, author).status, 0);
    ASSERT_EQ(test::run_program({"git", "-C", repo.string(), "branch", "fix/L-15-x"}).status, 0);
    ASSERT_EQ(test::run_program({"git", "-C", repo.string(), "branch", "L-20-x"}).status, 0);
    EXPECT_EQ(next_run_id(repo, "docs/acceptance", {"L-2"}), "L-16");
    EXPECT_EQ(next_run_id(repo, "docs/acceptance", {"L-40"}), "L-41");
    EXPECT_EQ(next_run_id(dir.folder("empty"), "docs/acceptance", {}), "L-1");
}

TEST(KestrumLiteStart, RefusalsBeforeAnythingRuns) {
    test::TempDir dir;
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    const std::string kinds = "The branch type must be one of feat, fix, chore, docs, refactor, test.";
    const struct {
        std::string title;
        std::optional<std::string> kind;
        std::string refusal;
    } cases[] = {
        {" \t\x01 ", "feat", "Give the change a title."},
        {"Fine", "Feat", kinds},
        {"Fine", "bugfix", kinds},
    };
    for (const auto& c : cases) EXPECT_EQ(start_run(app, dir.path().string(), c.title, "", c.kind).error(), c.refusal);
    // An accepted kind goes on to the pre-flight, which refuses this folder for its own reason.
    for (std::optional<std::string> kind : {std::optional<std::string>(" fix "), std::optional<std::string>(""), std::optional<std::string>()})
        EXPECT_NE(start_run(app, dir.path().string(), "Fine", "", kind).error(), kinds);
}

TEST(KestrumLiteRegistry, PlanDecisionsAreDeliveredOnce) {
    const std::string key = "/tmp/registry-test#L-1";
    auto waiter = std::make_shared<rt::Channel<PlanDecision>>();
    {
        auto held = lock_registry();
        insert_run(*held, LiteRun{.run_id = key, .id = "L-1", .title = "t", .workspace = "/tmp/registry-test", .branch = "feat/L-1-t",
                                  .worktree = "", .task_id = "", .status = "running", .stage = "plan"});
    }
    EXPECT_EQ(deliver_plan_decision(key, {}).error(), "This run is not waiting for a plan approval.") << "a running run is not waiting";
    {
        auto held = lock_registry();
        find_run(*held, key)->status = "awaiting_approval";
        held->plan_waiters[key] = waiter;
        EXPECT_TRUE(has_active_run(*held, "/tmp/registry-test"));
    }
    ASSERT_TRUE(deliver_plan_decision(key, {.approve = false, .proposal = {}, .reason = "no"}));
    EXPECT_EQ(waiter->try_recv()->reason, "no");
    EXPECT_EQ(deliver_plan_decision(key, {}).error(), "This run is not waiting for a plan approval.");

    auto gone = std::make_shared<rt::Channel<PlanDecision>>();
    gone->close();  // the run stopped waiting
    {
        auto held = lock_registry();
        held->plan_waiters[key] = gone;
    }
    EXPECT_EQ(deliver_plan_decision(key, {}).error(), "The run is no longer waiting.");
    for (const char* status : {"committed", "blocked", "cancelled", "failed"}) {
        auto held = lock_registry();
        find_run(*held, key)->status = status;
        EXPECT_FALSE(has_active_run(*held, "/tmp/registry-test")) << status;
    }
    auto held = lock_registry();
    (void)remove_run(*held, key);
}

RunRecord record(const std::string& n) {
    return {"/r#L-" + n, "/r", "L-" + n, "t" + n, "feat/L-" + n + "-t", "c" + n, "2026-12-18T10:00:00+01:00"};
}

TEST(KestrumLiteRecords, WrittenFormAndSaves) {
    test::TempDir dir;
    fs::path file = dir.path() / "data" / "kestrum-lite-runs.json";
    RunRecord first = record("1");
    first.title = "quote \" and \\ and é";
    first.pushed = "c1";
    ASSERT_TRUE(save_run_record(file, first));
    ASSERT_TRUE(save_run_record(file, record("2")));
    EXPECT_EQ(test::read_file(file), R"([
  {
    "run_id": "/r#L-1",
    "workspace": "/r",
    "id": "L-1",
    "title": "quote \" and \\ and é",
    "branch": "feat/L-1-t",
    "commit": "c1",
    "committed_at": "2026-12-18T10:00:00+01:00",
    "pushed": "c1",
    "request_url": null,
    "pushed_remote": null
  },
  {
    "run_id": "/r#L-2",
    "workspace": "/r",
    "id": "L-2",
    "title": "t2",
    "branch": "feat/L-2-t",
    "commit": "c2",
    "committed_at": "2026-12-18T10:00:00+01:00",
    "pushed": null,
    "request_url": null,
    "pushed_remote": null
  }
])");
    EXPECT_EQ(records_text({}), "[]");

    RunRecord again = record("1");
    again.request_url = "https://example.com/pr/1";
    ASSERT_TRUE(save_run_record(file, again));
    auto loaded = load_run_records(file);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded.back(), again) << "a replaced record moves to the end";
    EXPECT_EQ(loaded.front().id, "L-2");
}

TEST(KestrumLiteRecords, TheCapKeepsTheNewest500) {
    test::TempDir dir;
    fs::path file = dir.path() / "kestrum-lite-runs.json";
    std::vector<RunRecord> full;
    for (int i = 1; i <= 500; ++i) full.push_back(record(std::to_string(i)));
    test::write_file(file, records_text(full));
    ASSERT_TRUE(save_run_record(file, record("250")));
    EXPECT_EQ(load_run_records(file).size(), 500u) << "an update keeps 500";
    ASSERT_TRUE(save_run_record(file, record("501")));
    auto loaded = load_run_records(file);
    ASSERT_EQ(loaded.size(), 500u);
    EXPECT_EQ(loaded.front().id, "L-2");
    EXPECT_EQ(loaded.back().id, "L-501");
}

TEST(KestrumLiteRecords, ReadFormAndDamagedFiles) {
    const struct {
        std::string text;
        std::optional<std::size_t> records;  // none: not a records array
    } cases[] = {
        {"[]", 0},
        {R"([["/r#L-1","/r","L-1","t","b","c","at"]])", 1},
        {R"([["/r#L-1","/r","L-1","t","b","c","at",null,"u"]])", 1},
        {R"([{"run_id":"/r#L-1","workspace":"/r","id":"L-1","title":"t","branch":"b","commit":"c","committed_at":"at","note":"x"}])", 1},
        {R"([{"run_id":"/r#L-1","workspace":"/r","id":"L-1","title":"t","branch":"b","committed_at":"at"}])", std::nullopt},
        {R"([{"run_id":"/r#L-1","run_id":"/r#L-2","workspace":"/r","id":"L-1","title":"t","branch":"b","commit":"c","committed_at":"at"}])",
         std::nullopt},
        {R"([["/r#L-1","/r","L-1","t","b","c"]])", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_run_records(c.text);
        if (c.records) EXPECT_EQ(parsed.value_or(std::vector<RunRecord>(99)).size(), *c.records) << c.text;
        else EXPECT_FALSE(parsed) << c.text;
    }
    auto array_form = parse_run_records(R"([["/r#L-1","/r","L-1","t","b","c","at"]])");
    EXPECT_EQ(array_form->front().pushed, std::nullopt);

    test::TempDir dir;
    fs::path file = dir.path() / "kestrum-lite-runs.json";
    for (const std::string& damaged : {std::string("{}"), std::string("[\"\xff\"]")}) {
        test::write_file(file, damaged);
        EXPECT_TRUE(load_run_records(file).empty());
        auto saved = save_run_record(file, record("1"));
        ASSERT_FALSE(saved);
        EXPECT_TRUE(saved.error().starts_with(file.string())) << saved.error();
        EXPECT_EQ(test::read_file(file), damaged) << "a damaged file is left untouched";
    }
    EXPECT_NE(save_run_record(file, record("1")).error().find("is not readable"), std::string::npos);
    test::write_file(file, "  \n");
    EXPECT_TRUE(save_run_record(file, record("1")));
}

TEST(KestrumLiteView, MembersInOrder) {
    LiteRun run{.run_id = "/r#L-1", .id = "L-1", .title = "t", .workspace = "/r", .branch = "feat/L-1-t", .worktree = "/r/.qir-worktrees/L-1",
                .task_id = "task-1", .status = "awaiting_approval", .stage = "approval"};
    run.events.push_back({"ts", "/r", "L-1", "plan", "end", std::nullopt, "docs/a.md", "1 criteria proposed; waiting for approval"});
    run.proposed = PlanProposal{"the plan", {"works"}};
    run.estimate_usd = 14.49;
    run.git = git_view({"github", "git@h:o/r.git", "main", "ticket-branch", GitPolicy::Ask, GitPolicy::Never, GitPolicy::Ask});
    EXPECT_EQ(run_view_json(run).dump(),
              R"({"run_id":"/r#L-1","id":"L-1","title":"t","workspace":"/r","branch":"feat/L-1-t","worktree":"/r/.qir-worktrees/L-1",)"
              R"("task_id":"task-1","status":"awaiting_approval","stage":"approval","events":[{"ts":"ts","repo":"/r","iid":"L-1","stage":"plan",)"
              R"("event":"end","verdict":null,"evidence_path":"docs/a.md","message":"1 criteria proposed; waiting for approval"}],)"
              R"("proposed":{"plan":"the plan","uac":["works"]},"outcome":null,"estimate_usd":14.49,"git":{"hosting":"github",)"
              R"("remote":"git@h:o/r.git","default_branch":"main","pull":"never","push":"ask","pr":"ask","request_label":"pull request",)"
              R"("note":null},"pushed":null,"request_url":null,"git_error":null})");
    EXPECT_EQ(event_line(run.events[0]),
              R"({"ts":"ts","repo":"/r","iid":"L-1","stage":"plan","event":"end","evidence_path":"docs/a.md","message":"1 criteria proposed; waiting for approval"})"
              "\n");
    run.outcome = RunOutcome{.kind = RunOutcome::Kind::Blocked, .stage = "build", .reason = "why"};
    EXPECT_EQ(run_view_json(run)["outcome"].dump(), R"({"status":"blocked","stage":"build","reason":"why"})");
    run.outcome = RunOutcome{.kind = RunOutcome::Kind::Cancelled, .stage = "plan"};
    EXPECT_EQ(run_view_json(run)["outcome"].dump(), R"({"status":"cancelled","stage":"plan"})");

    auto from_record = run_from_record(record("3"), std::nullopt);
    EXPECT_EQ(run_view_json(from_record).dump(),
              R"({"run_id":"/r#L-3","id":"L-3","title":"t3","workspace":"/r","branch":"feat/L-3-t","worktree":"/r/.qir-worktrees/L-3",)"
              R"("task_id":"","status":"committed","stage":"commit","events":[],"proposed":null,"outcome":{"status":"committed","commit":"c3",)"
              R"("branch":"feat/L-3-t"},"estimate_usd":0.0,"git":null,"pushed":null,"request_url":null,"git_error":null})");
    EXPECT_EQ(stage_progress("review"), 64);
    EXPECT_EQ(stage_progress("commit"), 88);
    EXPECT_EQ(stage_progress("elsewhere"), 5);
}

TEST(KestrumLiteAcceptance, RenderedFile) {
    AcceptanceRecord record{.id = "L-4", .title = "Fix login", .name = "Shop", .branch = "fix/L-4-fix-login", .started = "2026-12-18",
                            .description = "Line one\r\n## not a heading\nUAC-9: not a criterion\n\ttabbed\x01"};
    EXPECT_EQ(render_acceptance(record),
              "# L-4 Fix login\n\nRepo `Shop` · branch `fix/L-4-fix-login` · started 2026-12-18 · Kestrum Lite\nSummary: Fix login\n\n"
              "## Goal\nLine one\n  ## not a heading\n  UAC-9: not a criterion\n\ttabbed\n\n## Plan\n"
              "<!-- the planner writes the plan; QIR shows it for approval -->\n\n## User acceptance criteria\n"
              "<!-- UAC-1..N: written after the plan is approved -->\n\n## Test plan\n- Gates expected: none declared (`environment.tests: {}`)\n\n"
              "## Risks and open questions\n\n## Status\n<!-- one line per criterion; Lite and `kestrum verify` rewrite these -->\n");
    record.plan = "1. do it\n- UAC-1: sneaky";
    record.criteria = {"it works", "it\nstill works"};
    record.gates = {"unit", "lint"};
    record.results[2] = UacResult{"PASS", "seen in\nthe log"};
    std::string text = render_acceptance(record);
    EXPECT_NE(text.find("## Plan\n1. do it\n  - UAC-1: sneaky\n"), std::string::npos);
    EXPECT_NE(text.find("- UAC-1: it works\n- UAC-2: it still works\n"), std::string::npos);
    EXPECT_NE(text.find("- Gates expected: unit / lint\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("UAC-1: PENDING\nUAC-2: PASS — seen in the log\n"));
    EXPECT_TRUE(repo::validate_acceptance("L-4-fix-login.md", text).empty());
}

// The repository of a run: a real git repository with a valid contract.
const std::string CONTRACT = "name: Demo\nprofile: lite\nlite_contract: 1\nenvironment:\n  git:\n    hosting: none\n    default_branch: main\n"
                             "    branch_policy: ticket-branch\n    push: never\n    pull: never\n    pr: never\n  local_dev:\n"
                             "    method: other\n    notes: started by hand\n  deploy:\n    method: none\n  tests: {}\n";

// Answers role calls from a script, decides the plan as the test says, and keeps the events.
class ScriptedHost final : public RunHost {
public:
    std::deque<Result<std::string>> replies;
    std::optional<PlanDecision> decision;
    std::stop_source* cancel_during_call = nullptr;
    std::stop_source* cancel_during_wait = nullptr;
    std::vector<LiteEvent> events;
    std::vector<std::string> folders;

    Result<std::string> run_role_call(const RunContext& run, const std::string&, const std::string&, const std::string&, Role, bool) override {
        folders.push_back(run.worktree.string());
        if (cancel_during_call) cancel_during_call->request_stop();
        if (replies.empty()) return fail(std::string("nothing scripted"));
        auto reply = replies.front();
        replies.pop_front();
        return reply;
    }
    std::optional<PlanDecision> await_approval(const RunContext&, const std::string&, const std::vector<std::string>&) override {
        if (cancel_during_wait) {
            cancel_during_wait->request_stop();
            return std::nullopt;
        }
        return decision;
    }
    void publish_event(const RunContext&, const LiteEvent& event) override { events.push_back(event); }
    Result<GateExit> run_project_command(const RunContext&, const std::string&, const GateLineSink&) override { return GateExit{.code = 0}; }
};

class KestrumLitePipeline : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path repo = dir.folder("repo");
    ScriptedHost host;
    std::stop_source cancel;
    std::vector<std::unique_ptr<test::EnvOverride>> env;

    void git(std::vector<std::string> args) {
        args.insert(args.begin(), {"git", "-C", repo.string()});
        auto run = test::run_program(args, {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@x.invalid"}, {"GIT_COMMITTER_NAME", "t"},
                                            {"GIT_COMMITTER_EMAIL", "t@x.invalid"}});
        ASSERT_EQ(run.status, 0) << run.errors;
    }
    void SetUp() override {
        for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"}) env.push_back(std::make_unique<test::EnvOverride>(name, std::nullopt));
        git({"init", "-q", "-b", "main"});
        test::write_file(repo / ".torvan/project.yml", CONTRACT);
        git({"add", "."});
        git({"commit", "-q", "-m", "contract"});
    }
    RunContext context() {
        StartContext start{.id = "L-1", .slug = "fix-login", .title = "Fix login", .description = "Make login work", .repository = fs::canonical(repo),
                           .contract = *repo::read_contract(CONTRACT), .models = {"opus", "sonnet"}, .kind = "fix"};
        return make_run_context(start, start.repository.string() + "#L-1", host, cancel.get_token());
    }
    std::vector<std::string> event_names() const {
        std::vector<std::string> names;
        for (const LiteEvent& event : host.events) names.push_back(event.stage + " " + event.event);
        return names;
    }
};

RunOutcome outcome_of(const std::variant<std::string, RunOutcome>& result) {
    EXPECT_TRUE(std::holds_alternative<RunOutcome>(result));
    return std::get<RunOutcome>(result);
}

const std::string PLANNER_REPLY = "PLAN:\n1. Change src/login.ts like src/logout.ts\n\nUAC:\n- UAC-1: login works. Verify: npm test\n* **UAC-7**: logout "
                                  "still works\n";

TEST_F(KestrumLitePipeline, ApprovedRunMakesItsWorktreeAndGoesOnToTheBuild) {
    host.replies.push_back(PLANNER_REPLY);
    host.decision = PlanDecision{.approve = true, .proposal = {"1. Change src/login.ts", {"login works", "logout still works"}}, .reason = ""};
    RunContext run = context();
    RunOutcome outcome = outcome_of(run_pipeline(run));
    EXPECT_EQ(outcome, (RunOutcome{.kind = RunOutcome::Kind::Failed, .stage = "build", .reason = "the builder did not finish: nothing scripted"}));
    EXPECT_EQ(event_names(), (std::vector<std::string>{"start start", "start end", "plan start", "plan end", "approval start", "approval end",
                                                       "build start", "build error"}));
    fs::path worktree = fs::canonical(repo / ".qir-worktrees/L-1");
    EXPECT_EQ(run.worktree, worktree);
    EXPECT_EQ(host.folders, (std::vector<std::string>{worktree.string(), worktree.string()}));
    EXPECT_EQ(host.events[3].message, "2 criteria proposed; waiting for approval");
    std::string acceptance = test::read_file(worktree / "docs/acceptance/L-1-fix-login.md");
    EXPECT_NE(acceptance.find("- UAC-1: login works\n- UAC-2: logout still works\n"), std::string::npos);
    EXPECT_TRUE(repo::validate_acceptance("L-1-fix-login.md", acceptance).empty());
    std::string events = test::read_file(worktree / "docs/evidence/L-1/events.jsonl");
    EXPECT_EQ(std::count(events.begin(), events.end(), '\n'), 8) << events;
    EXPECT_NE(test::read_file(repo / ".git/info/exclude").find(".qir-worktrees/\n"), std::string::npos);
    auto list = test::run_program({"git", "-C", repo.string(), "worktree", "list", "--porcelain"});
    EXPECT_NE(list.output.find("branch refs/heads/fix/L-1-fix-login"), std::string::npos);
}

TEST_F(KestrumLitePipeline, PlanAndApprovalEndings) {
    const struct {
        std::string name;
        Result<std::string> reply;
        std::optional<PlanDecision> decision;
        bool cancel_in_call;
        RunOutcome outcome;
    } cases[] = {
        {"rejected", PLANNER_REPLY, PlanDecision{.approve = false, .proposal = {}, .reason = "too\nbig"}, false,
         {.kind = RunOutcome::Kind::Blocked, .stage = "approval", .reason = "the plan was rejected: too big"}},
        {"rejected blank", PLANNER_REPLY, PlanDecision{.approve = false, .proposal = {}, .reason = " \t"}, false,
         {.kind = RunOutcome::Kind::Blocked, .stage = "approval", .reason = "the plan was rejected"}},
        {"withdrawn", PLANNER_REPLY, std::nullopt, false,
         {.kind = RunOutcome::Kind::Blocked, .stage = "approval", .reason = "the plan was rejected: the approval was withdrawn"}},
        {"approved without criteria", PLANNER_REPLY, PlanDecision{.approve = true, .proposal = {"p", {" "}}, .reason = ""}, false,
         {.kind = RunOutcome::Kind::Blocked, .stage = "approval", .reason = "an approved plan needs at least one acceptance criterion"}},
        {"no criteria", std::string("PLAN:\njust do it"), std::nullopt, false,
         {.kind = RunOutcome::Kind::Blocked, .stage = "plan", .reason = "the planner returned no numbered criteria (`- UAC-1: …`)"}},
        {"engine failed", fail(std::string("signed out")), std::nullopt, false,
         {.kind = RunOutcome::Kind::Failed, .stage = "plan", .reason = "the planner did not finish: signed out"}},
        {"cancelled in the planner", PLANNER_REPLY, std::nullopt, true, {.kind = RunOutcome::Kind::Cancelled, .stage = "plan"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host = ScriptedHost{};
        cancel = std::stop_source{};
        host.replies.push_back(c.reply);
        host.decision = c.decision;
        if (c.cancel_in_call) host.cancel_during_call = &cancel;
        RunContext run = context();
        run.id = "L-" + std::to_string(++n);
        run.worktree = repo / ".qir-worktrees" / run.id;
        run.branch = "fix/" + run.id + "-x";
        EXPECT_EQ(outcome_of(run_pipeline(run)), c.outcome);
        if (c.cancel_in_call) {
            EXPECT_EQ(host.events.back().message, "cancelled by the user");
        }
    }
}

TEST_F(KestrumLitePipeline, Cancellation) {
    host.replies.push_back(PLANNER_REPLY);
    host.cancel_during_wait = &cancel;
    RunContext run = context();
    EXPECT_EQ(outcome_of(run_pipeline(run)), (RunOutcome{.kind = RunOutcome::Kind::Cancelled, .stage = "approval"}));
    EXPECT_EQ(host.events.back().stage + " " + host.events.back().event + " " + *host.events.back().message, "approval error cancelled by the user");

    RunContext already = context();
    already.id = "L-2";
    already.worktree = repo / ".qir-worktrees/L-2";
    already.branch = "fix/L-2-x";
    host = ScriptedHost{};
    EXPECT_EQ(outcome_of(run_pipeline(already)), (RunOutcome{.kind = RunOutcome::Kind::Cancelled, .stage = "plan"}));
    EXPECT_TRUE(host.folders.empty()) << "the token is looked at before the call";
}

TEST_F(KestrumLitePipeline, CommittedLinksAreNeverWrittenThrough) {
    fs::path outside = dir.folder("outside");
    fs::create_directories(repo / "docs");
    fs::create_directory_symlink(outside, repo / "docs/acceptance");
    git({"add", "docs"});
    git({"commit", "-q", "-m", "link"});
    RunContext run = context();
    RunOutcome outcome = outcome_of(run_pipeline(run));
    EXPECT_EQ(outcome.stage, "start");
    EXPECT_EQ(outcome.reason, fs::canonical(repo).string() + "/.qir-worktrees/L-1/docs/acceptance is a symbolic link; QIR writes nothing through it");
    EXPECT_TRUE(fs::is_empty(outside)) << "nothing was written outside the worktree";
    EXPECT_TRUE(host.replies.empty() && host.folders.empty()) << "the planner never ran";
}

TEST_F(KestrumLitePipeline, ALinkedWorktreesFolderIsRefused) {
    fs::path outside = dir.folder("elsewhere");
    fs::create_directory_symlink(outside, repo / ".qir-worktrees");
    RunContext run = context();
    RunOutcome outcome = outcome_of(run_pipeline(run));
    EXPECT_EQ(outcome.reason, "could not create the worktree: " + fs::canonical(repo).string() +
                                  "/.qir-worktrees is a symbolic link; QIR writes nothing through it");
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(KestrumLitePipeline, NamesAndLeftoversAreRefused) {
    RunContext run = context();
    run.id = ".hidden";
    EXPECT_EQ(outcome_of(run_pipeline(run)).reason, "could not create the worktree: bad worktree name \".hidden\"");
    fs::create_directories(repo / ".qir-worktrees/L-1");
    RunContext again = context();
    EXPECT_EQ(outcome_of(run_pipeline(again)).reason,
              "could not create the worktree: worktree dir already exists: " + fs::canonical(repo).string() + "/.qir-worktrees/L-1");
}

// When the .git file git wrote for the new worktree cannot be read, the run says why in the
// system's own words. A stand-in git runs the real one and then puts the case's entry there.
TEST_F(KestrumLitePipeline, AnUnreadableWorktreeGitFileIsRefusedWithItsReason) {
    const fs::path bin = dir.folder("bin");
    const std::string path = std::getenv("PATH");
    std::string real_git;
    for (std::size_t start = 0; start <= path.size() && real_git.empty();) {
        std::size_t end = std::min(path.find(':', start), path.size());
        fs::path candidate = fs::path(path.substr(start, end - start)) / "git";
        if (::access(candidate.c_str(), X_OK) == 0) real_git = candidate.string();
        start = end + 1;
    }
    ASSERT_FALSE(real_git.empty()) << "no git on PATH";
    const fs::path plant = dir.path() / "plant";
    test::write_script(bin / "git", "'" + real_git + "' \"$@\" || exit $?\n"
                                    "seen=; take=\n"
                                    "for arg; do\n"
                                    "  if [ -n \"$take\" ]; then rm -f \"$arg/.git\"; exec '" + plant.string() + "' \"$arg/.git\"; fi\n"
                                    "  case \"$arg\" in worktree) seen=1;; --quiet) [ -n \"$seen\" ] && take=1;; esac\n"
                                    "done\n");
    test::EnvOverride path_env("PATH", bin.string() + ":" + path);
    const struct {
        const char* name;
        std::string plant;
        std::string reason;
    } cases[] = {
        {"a folder", "mkdir \"$1\"\n", "Is a directory (os error 21)"},
        {"a FIFO", "mkfifo \"$1\"\n", "not a regular file"},
        {"a link", "ln -s gitdir \"$1\"\n", "a link, which is not followed here"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_script(plant, c.plant);
        host = ScriptedHost{};
        RunContext run = context();
        run.id = "L-" + std::to_string(++n);
        run.worktree = repo / ".qir-worktrees" / run.id;
        run.branch = "fix/" + run.id + "-x";
        const fs::path git_file = fs::canonical(repo) / ".qir-worktrees" / run.id / ".git";
        const RunOutcome outcome = outcome_of(run_pipeline(run));
        EXPECT_EQ(outcome.reason, "could not create the worktree: " + repo::display_path(git_file) + ": the file cannot be read (" + c.reason + ")");
        EXPECT_EQ(outcome.kind, RunOutcome::Kind::Blocked);
        EXPECT_EQ(outcome.stage, "start");
        EXPECT_TRUE(host.folders.empty()) << "the planner never ran";
    }
}

TEST(KestrumLitePipelineText, CriteriaFromAReply) {
    std::string many;
    for (int i = 1; i <= 25; ++i) many += "- UAC-" + std::to_string(i) + ": c" + std::to_string(i) + "\n";
    auto criteria = criteria_from_text(many);
    ASSERT_EQ(criteria.size(), 20u);
    EXPECT_EQ(criteria.back(), "c20");
    EXPECT_EQ(criteria_from_text("* **UAC-3**: bold\n  - UAC-9 :  spaced out  \nnot UAC-1: this"), (std::vector<std::string>{"bold", "spaced out"}));
}

TEST(KestrumLiteGuard, ARunLeftArmedEndsFailed) {
    // The guard finishes the task on the runtime after it is gone, so this app outlives the test.
    static test::TempDir dir;
    static auto* app_ptr = new shell::App(shell::Paths{dir.path(), dir.path() / "logs"});
    shell::App& app = *app_ptr;
    const std::string key = "/tmp/guard-test#L-1";
    {
        auto held = lock_registry();
        insert_run(*held, LiteRun{.run_id = key, .id = "L-1", .title = "t", .workspace = "/tmp/guard-test", .branch = "feat/L-1-t",
                                  .worktree = "", .task_id = "task-x", .status = "awaiting_approval", .stage = "approval"});
        held->plan_waiters[key] = std::make_shared<rt::Channel<PlanDecision>>();
    }
    auto waiter = lock_registry()->plan_waiters[key];
    // The task is finished on the runtime: what it was finished with is kept for the check.
    static std::mutex finished_lock;
    static std::vector<std::string> finished;
    set_task_calls({.register_task = {}, .record_worktree = {}, .status = {}, .update_progress = {},
                    .finish = [](shell::App&, const std::string& id, const std::string& status, const std::string& result,
                                 const std::string& error) {
                        std::lock_guard guard(finished_lock);
                        finished.push_back(id + "|" + status + "|" + result + "|" + error);
                    },
                    .cancel = {}});
    try {
        RunGuard guard(app, key, "task-x");
        throw std::runtime_error("a stage threw");
    } catch (const std::runtime_error&) {
    }
    auto finished_now = [] {
        std::lock_guard guard(finished_lock);
        return finished;
    };
    ASSERT_TRUE(test::wait_until([&] { return !finished_now().empty(); })) << "the task was never finished";
    EXPECT_EQ(finished_now(), std::vector<std::string>{"task-x|failed||Kestrum Lite stopped unexpectedly; the worktree is kept."});
    auto held = lock_registry();
    const LiteRun* run = find_run(*held, key);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->status, "failed");
    EXPECT_EQ(run->outcome, (RunOutcome{.kind = RunOutcome::Kind::Failed, .stage = "approval", .reason = "the run stopped unexpectedly"}));
    EXPECT_FALSE(held->plan_waiters.contains(key));
    EXPECT_TRUE(waiter->closed()) << "the waiting side sees its approval withdrawn";
    (void)remove_run(*held, key);
}

// A cancel ends the run at once, whatever its body is doing: the run and its task read
// cancelled, the repository takes a new run, and the body's own end, when it comes, changes
// nothing.
TEST(KestrumLiteCancel, ACancelEndsTheRunWithoutWaitingForItsBody) {
    test::TempDir dir;
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    std::stop_source body_stop;
    struct Finished {
        std::string id, status, result, error;
        bool operator==(const Finished&) const = default;
    };
    std::vector<Finished> finished;
    set_task_calls({.register_task = {}, .record_worktree = {}, .status = {}, .update_progress = {},
                    .finish = [&](shell::App&, const std::string& id, const std::string& status, const std::string& result,
                                  const std::string& error) { finished.push_back({id, status, result, error}); },
                    .cancel = [&](shell::App&, const std::string& id) -> Result<void> {
                        if (id != "task-c" || !body_stop.request_stop()) return fail("Task not found or already completed");
                        return {};
                    }});
    const std::string workspace = "/tmp/cancel-test";
    const std::string key = workspace + "#L-1";
    (void)insert_run(*lock_registry(), LiteRun{.run_id = key, .id = "L-1", .title = "t", .workspace = workspace, .branch = "feat/L-1-t",
                                               .worktree = workspace + "/.qir-worktrees/L-1", .task_id = "task-c", .status = "running",
                                               .stage = "test"});

    ASSERT_TRUE(cancel_run(app, key));
    EXPECT_TRUE(body_stop.stop_requested());
    {
        auto held = lock_registry();
        EXPECT_EQ(find_run(*held, key)->status, "cancelled");
        EXPECT_EQ(find_run(*held, key)->outcome, (RunOutcome{.kind = RunOutcome::Kind::Cancelled, .stage = "test"}));
        EXPECT_FALSE(has_active_run(*held, workspace)) << "a new start in the repository goes ahead";
        // The body ends later, failed as it sees it: the cancel's ending stands.
        EXPECT_FALSE(end_run(*held, key, RunOutcome{.kind = RunOutcome::Kind::Failed, .stage = "test", .reason = "gate died"}));
        EXPECT_EQ(find_run(*held, key)->status, "cancelled");
    }
    EXPECT_EQ(finished, (std::vector<Finished>{{"task-c", "cancelled", "", "Cancelled at test; the worktree " + workspace + "/.qir-worktrees/L-1 is kept."}}));
    EXPECT_EQ(cancel_run(app, key), Result<void>(fail("Task not found or already completed")));
    EXPECT_EQ(finished.size(), 1u);
    (void)remove_run(*lock_registry(), key);
    set_task_calls({});
}

// While a required security update holds approvals, a plan approval is refused with the hold's
// text; a call whose arguments are wrong is answered about its arguments all the same.
TEST(KestrumLiteCommands, APlanApprovalReadsItsArgumentsBeforeTheHold) {
    test::TempDir dir;
    shell::App app(shell::Paths{dir.folder("data"), dir.path() / "logs"});
    app_update::set_update_hold(app_update::parse_version("999.0.0").value());
    const auto hold = mcp::security_update_hold();
    ASSERT_TRUE(hold);
    shell::Payload missing_plan = nlohmann::json{{"runId", "/repo#L-1"}, {"uac", {"x"}}};
    shell::Payload whole = nlohmann::json{{"runId", "/repo#L-1"}, {"plan", "1. Add it"}, {"uac", {"x"}}};
    auto refused_arguments = kestrum_lite_approve_plan(app, shell::Args("kestrum_lite_approve_plan", missing_plan));
    auto held = kestrum_lite_approve_plan(app, shell::Args("kestrum_lite_approve_plan", whole));
    app_update::set_update_hold(std::nullopt);
    ASSERT_FALSE(refused_arguments);
    EXPECT_NE(refused_arguments.error().find("plan"), std::string::npos) << refused_arguments.error();
    EXPECT_NE(refused_arguments.error(), *hold);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(), *hold);
}

}  // namespace
}  // namespace qir::kestrum::lite

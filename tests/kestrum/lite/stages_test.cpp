// The stages of a run after the approval, against real git in a real repository: the
// builder and the test gates played by a scripted host that acts in the worktree, the
// evidence files and their validators, the guards, the review and verification texts and
// the local commit.
#include "core/fd.hpp"
#include "core/util.hpp"
#include "kestrum/lite/evidence.hpp"
#include "kestrum/lite/registry.hpp"
#include "kestrum/lite/run.hpp"
#include "kestrum/lite/snapshots.hpp"
#include "kestrum/lite/stages.hpp"
#include "kestrum/repo/contract.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "support/env_override.hpp"
#include "support/isolated_git.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

namespace qir::kestrum::lite {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string STAGE_CONTRACT =
    "name: Demo\nprofile: lite\nlite_contract: 1\nenvironment:\n  git:\n    hosting: none\n    default_branch: main\n"
    "    branch_policy: ticket-branch\n    push: never\n    pull: never\n    pr: never\n  local_dev:\n    method: other\n    notes: by hand\n"
    "  deploy:\n    method: none\n  tests:\n    unit: make test\n";

// Plays the roles and the gates of a run; `act` runs inside each role call, `gate` inside
// each gate, both with the run's worktree at hand.
class StageHost final : public RunHost {
public:
    std::map<Role, std::deque<std::string>> replies;
    std::function<void(const RunContext&, Role, int)> act;
    std::function<GateExit(const RunContext&, const GateLineSink&, int)> gate;
    std::vector<LiteEvent> events;
    std::vector<std::string> prompts;
    std::map<Role, int> calls;
    int gates = 0;

    Result<std::string> run_role_call(const RunContext& run, const std::string&, const std::string& prompt, const std::string&, Role role,
                                      bool) override {
        int n = ++calls[role];
        prompts.push_back(prompt);
        if (act) act(run, role, n);
        if (replies[role].empty()) return fail(std::string("nothing scripted"));
        std::string reply = replies[role].front();
        replies[role].pop_front();
        return reply;
    }
    std::optional<PlanDecision> await_approval(const RunContext&, const std::string& plan, const std::vector<std::string>& criteria) override {
        return PlanDecision{.approve = true, .proposal = {plan, criteria}, .reason = ""};
    }
    void publish_event(const RunContext&, const LiteEvent& event) override { events.push_back(event); }
    Result<GateExit> run_project_command(const RunContext& run, const std::string&, const GateLineSink& sink) override {
        ++gates;
        if (gate) return gate(run, sink, gates);
        sink("ok");
        return GateExit{.code = 0};
    }
};

const std::string PLAN = "PLAN:\n1. Add src/feature.txt\n\nUAC:\n- UAC-1: the feature file exists\n";

class KestrumLiteStages : public ::testing::Test {
public:
    test::TempDir dir;
    test::IsolatedGit isolated{dir.path() / "home", dir.path()};
    fs::path repo = dir.folder("repo");
    StageHost host;
    std::stop_source cancel;

    test::ProgramRun git(const fs::path& folder, std::vector<std::string> args) {
        args.insert(args.begin(), {"git", "-C", folder.string()});
        auto run = test::run_program(args);
        EXPECT_EQ(run.status, 0) << run.errors;
        return run;
    }
    void SetUp() override {
        git(repo, {"init", "-q", "-b", "main"});
        test::write_file(repo / ".torvan/project.yml", STAGE_CONTRACT);
        test::write_file(repo / "README.md", "demo\n");
        git(repo, {"add", "."});
        git(repo, {"commit", "-q", "-m", "contract"});
    }
    RunContext context() {
        StartContext start{.id = "L-1", .slug = "fix-login", .title = "Fix login", .description = "Make login work",
                           .repository = fs::canonical(repo), .contract = *repo::read_contract(STAGE_CONTRACT),
                           .models = {"opus", "sonnet"}, .kind = "fix"};
        return make_run_context(start, start.repository.string() + "#L-1", host, cancel.get_token());
    }
    // A run that reaches the commit: the builder writes the file, the gate passes, the
    // review is clean and the verifier passes the criterion.
    void script_passing_run() {
        host.replies[Role::Planner] = {PLAN};
        host.replies[Role::Builder] = {"wrote src/feature.txt"};
        host.replies[Role::Reviewer] = {"All good.\nVERDICT: CLEAN"};
        host.replies[Role::Verifier] = {"UAC-1: PASS — src/feature.txt exists\nVERDICT: ALL PASS"};
        host.act = [](const RunContext& run, Role role, int n) {
            if (role == Role::Builder && n == 1) test::write_file(run.worktree / "src/feature.txt", "feature\n");
        };
    }
    std::vector<std::string> committed_files(const std::string& branch) {
        std::string out = git(repo, {"show", "--name-only", "--format=", branch}).output;
        std::vector<std::string> files;
        for (std::size_t start = 0; start < out.size();) {
            std::size_t end = out.find('\n', start);
            if (end > start) files.push_back(out.substr(start, end - start));
            start = end + 1;
        }
        return files;
    }
};

RunOutcome ending_of(const std::variant<std::string, RunOutcome>& result) {
    EXPECT_TRUE(std::holds_alternative<RunOutcome>(result)) << std::get<std::string>(result);
    return std::holds_alternative<RunOutcome>(result) ? std::get<RunOutcome>(result) : RunOutcome{};
}

TEST_F(KestrumLiteStages, AFullRunCommitsExactlyTheChangeAndItsEvidence) {
    host.replies[Role::Planner] = {PLAN};
    host.replies[Role::Builder] = {"wrote src/feature.txt", "fixed the test", "fixed the review finding"};
    host.replies[Role::Reviewer] = {"src/feature.txt:1 missing newline\nVERDICT: 1 BLOCKING, 0 ADVISORY", "**VERDICT: CLEAN**"};
    host.replies[Role::Verifier] = {"UAC-1: PASS — docs/evidence/L-1/SUMMARY.md shows unit PASS\nVERDICT: ALL PASS"};
    host.act = [](const RunContext& run, Role role, int n) {
        if (role == Role::Builder && n == 1) test::write_file(run.worktree / "src/feature.txt", "feature\n");
    };
    host.gate = [](const RunContext& run, const GateLineSink& sink, int n) {
        // A file the tests leave behind, which is never committed.
        test::write_file(run.worktree / "coverage.out", "lines\n");
        sink(n == 1 ? "1 failing" : "all passing");
        return GateExit{.code = n == 1 ? 1 : 0};
    };
    RunContext run = context();
    auto result = run_pipeline(run);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << std::get<RunOutcome>(result).reason;
    const std::string commit = std::get<std::string>(result);

    auto files = committed_files("fix/L-1-fix-login");
    std::ranges::sort(files);
    EXPECT_EQ(files, (std::vector<std::string>{"docs/acceptance/L-1-fix-login.md", "docs/evidence/L-1/SUMMARY.md", "docs/evidence/L-1/results.json",
                                               "docs/evidence/L-1/review-1.md", "docs/evidence/L-1/review-2.md", "docs/evidence/L-1/verify.md",
                                               "src/feature.txt"}));
    EXPECT_EQ(git(repo, {"log", "-1", "--format=%B", commit}).output,
              "L-1 Fix login\n\nKestrum Lite run L-1: 1 criteria PASS, reviewed and verified.\nEvidence: docs/evidence/L-1/SUMMARY.md\n\n");
    EXPECT_EQ(git(repo, {"status", "--porcelain"}).output, "") << "the main checkout is untouched";
    // The gate ran three times: the first run, after the fix pass, after the review's fix pass.
    EXPECT_EQ(host.gates, 3);
    EXPECT_EQ(host.calls[Role::Builder], 3);
    EXPECT_NE(host.prompts[2].find("Gate `unit` (`make test`) failed with exit 1. Last lines:\n1 failing\n"), std::string::npos) << host.prompts[2];
    // The reviewer saw the left-over file named and the new file in full.
    std::string review = host.prompts[3];
    EXPECT_NE(review.find("# Untracked files the tests left that will NOT be committed: coverage.out\n"), std::string::npos) << review;
    EXPECT_NE(review.find("\n--- /dev/null\n+++ b/src/feature.txt (new, untracked)\n+feature\n"), std::string::npos) << review;

    fs::path evidence = run.worktree / "docs/evidence/L-1";
    EXPECT_EQ(test::read_file(evidence / "unit.log"), "all passing\n");
    json results = json::parse(test::read_file(evidence / "results.json"));
    EXPECT_EQ(results["uac"], json::parse(R"([{"id":"UAC-1","note":"docs/evidence/L-1/SUMMARY.md shows unit PASS","status":"PASS"}])"));
    std::string acceptance = test::read_file(run.worktree / run.acceptance_path);
    EXPECT_NE(acceptance.find("\nUAC-1: PASS — docs/evidence/L-1/SUMMARY.md shows unit PASS\n"), std::string::npos);
    EXPECT_NE(test::read_file(evidence / "review-1.md").find("VERDICT: 1 BLOCKING"), std::string::npos);
    std::vector<std::string> names;
    for (const LiteEvent& event : host.events) names.push_back(event.stage + " " + event.event + (event.verdict ? " " + *event.verdict : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"start start", "start end", "plan start", "plan end", "approval start", "approval end APPROVED",
                                               "build start", "build end", "test start", "test end FAIL", "build start", "build end",
                                               "test start", "test end PASS", "review start", "review end FAIL", "build start", "build end",
                                               "test start", "test end PASS", "review start", "review end CLEAN", "verify start",
                                               "verify end PASS", "commit start", "commit end PASS"}));
}

TEST_F(KestrumLiteStages, TheAuthorIsTheRepositorysOwnOrQirs) {
    // No author from the environment: git takes it from the configuration or from the run.
    std::vector<std::unique_ptr<test::EnvOverride>> unset;
    for (const char* name : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL"})
        unset.push_back(std::make_unique<test::EnvOverride>(name, std::nullopt));
    script_passing_run();
    RunContext run = context();
    auto first = run_pipeline(run);
    ASSERT_TRUE(std::holds_alternative<std::string>(first)) << std::get<RunOutcome>(first).reason;
    EXPECT_EQ(git(repo, {"log", "-1", "--format=%an <%ae>|%cn <%ce>", "fix/L-1-fix-login"}).output,
              "QIR Kestrum Lite <kestrum-lite@qir-desktop.invalid>|QIR Kestrum Lite <kestrum-lite@qir-desktop.invalid>\n");

    git(repo, {"config", "user.name", "Owner"});
    git(repo, {"config", "user.email", "owner@example.invalid"});
    host = StageHost{};
    script_passing_run();
    RunContext second = context();
    second.id = "L-2";
    second.branch = "fix/L-2-fix-login";
    second.worktree = repo / ".qir-worktrees/L-2";
    second.evidence_dir = "docs/evidence/L-2";
    second.acceptance_path = "docs/acceptance/L-2-fix-login.md";
    second.acceptance.id = "L-2";
    second.acceptance.branch = second.branch;
    auto made = run_pipeline(second);
    ASSERT_TRUE(std::holds_alternative<std::string>(made)) << std::get<RunOutcome>(made).reason;
    EXPECT_EQ(git(repo, {"log", "-1", "--format=%an <%ae>", "fix/L-2-fix-login"}).output, "Owner <owner@example.invalid>\n");
}

TEST_F(KestrumLiteStages, GuardsStopTheRun) {
    fs::path outside = dir.folder("outside");
    const std::string guard_tail = ". Nothing more runs; inspect the repo (edits in the main folder during a run also stop it).";
    const struct {
        std::string name;
        std::function<void(KestrumLiteStages&, const RunContext&)> builder;  // what the builder does
        std::function<void(const RunContext&)> gate;                         // what the gate leaves
        std::string stage;
        std::string reason;
    } cases[] = {
        {"a touched main-folder file", [](auto&, const RunContext& run) { test::write_file(run.repository / "README.md", "edited\n"); }, nullptr,
         "build", "files outside the run's worktree changed: README.md" + guard_tail},
        {"a new hook", [](auto&, const RunContext& run) { test::write_file(run.repository / ".git/hooks/pre-commit", "#!/bin/sh\n"); }, nullptr,
         "build", "files outside the run's worktree changed: .git/hooks/pre-commit" + guard_tail},
        {"an edited .git/config",
         [](auto&, const RunContext& run) { test::write_file(run.repository / ".git/config", test::read_file(run.repository / ".git/config") + "\n"); },
         nullptr, "build", "files outside the run's worktree changed: .git/config" + guard_tail},
        {"a commit on the default branch", [](auto& self, const RunContext& run) { self.git(run.repository, {"commit", "-q", "--allow-empty", "-m", "x"}); },
         nullptr, "build", "the default branch `main` or the main folder's checked-out branch moved during the run."},
        {"the worktree on another branch", [](auto& self, const RunContext& run) { self.git(run.worktree, {"checkout", "-q", "-b", "other"}); }, nullptr,
         "build", "the worktree is no longer on fix/L-1-fix-login."},
        {"the .git file replaced", [](auto&, const RunContext& run) { test::write_file(run.worktree / ".git", "gitdir: /elsewhere\n"); }, nullptr,
         "build", "the worktree's .git link changed; nothing more runs."},
        {"a FIFO a gate leaves at .git", nullptr,
         [](const RunContext& run) {
             fs::remove(run.worktree / ".git");
             ASSERT_EQ(::mkfifo((run.worktree / ".git").c_str(), 0600), 0);
         },
         "review", "the worktree's .git link changed; nothing more runs."},
        {"a link at .git to a copy of the file the run made", nullptr,
         [&outside](const RunContext& run) {
             fs::copy_file(run.worktree / ".git", outside / "git-copy");
             fs::remove(run.worktree / ".git");
             fs::create_symlink(outside / "git-copy", run.worktree / ".git");
         },
         "review", "the worktree's .git link changed; nothing more runs."},
        {"a link at the worktree's gitdir file to a copy of it", nullptr,
         [&outside](const RunContext& run) {
             fs::copy_file(run.git_dir / "gitdir", outside / "gitdir-copy");
             fs::remove(run.git_dir / "gitdir");
             fs::create_symlink(outside / "gitdir-copy", run.git_dir / "gitdir");
         },
         "review", "the worktree's .git link changed; nothing more runs."},
        {"the builder writing .torvan/notes.md", [](auto&, const RunContext& run) { test::write_file(run.worktree / ".torvan/notes.md", "mine\n"); },
         nullptr, "build", "the builder changed files only QIR may write: .torvan/notes.md. Nothing more runs."},
        {"a link planted under the evidence folder", nullptr,
         [&outside](const RunContext& run) { fs::create_symlink(outside / "x", run.worktree / "docs/evidence/L-1/results.json"); }, "test",
         "the test run changed files only QIR may write: docs/evidence/L-1/results.json. Nothing more runs."},
        {"a FIFO a gate leaves there", nullptr,
         [](const RunContext& run) { ASSERT_EQ(::mkfifo((run.worktree / "docs/evidence/L-1/pipe").c_str(), 0600), 0); }, "test",
         "the test run changed files only QIR may write: docs/evidence/L-1/pipe. Nothing more runs."},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host = StageHost{};
        script_passing_run();
        auto builder = c.builder;
        host.act = [&](const RunContext& run, Role role, int) {
            if (role == Role::Builder && builder) builder(*this, run);
        };
        auto gate = c.gate;
        host.gate = [&](const RunContext& run, const GateLineSink&, int) {
            if (gate) gate(run);
            return GateExit{.code = 0};
        };
        RunContext run = context();
        run.id = "L-1";
        run.worktree = repo / ".qir-worktrees" / ("case-" + std::to_string(++n));
        EXPECT_EQ(ending_of(run_pipeline(run)), (RunOutcome{.kind = RunOutcome::Kind::Blocked, .stage = c.stage, .reason = c.reason}));
        for (const char* copy : {"git-copy", "gitdir-copy"}) fs::remove(outside / copy);
        EXPECT_TRUE(fs::is_empty(outside)) << "nothing was written through the link";
        // Each case starts from a clean main folder and branch of its own.
        git(repo, {"reset", "-q", "--hard", "HEAD"});
        git(repo, {"branch", "-m", "fix/L-1-fix-login", "done-" + std::to_string(n)});
    }
}

// What is not a regular file is fingerprinted by its kind as lstat tells it, without an open:
// a socket refuses one and a device may act on it, so an open would read both as
// "unreadable", the same as each other and as a file that cannot be read.
TEST(KestrumLiteFingerprints, PipesSocketsAndDevicesAreToldByTheirKind) {
    test::TempDir dir;
    const fs::path worktree = dir.folder("worktree");
    test::write_file(worktree / "file", "x");
    ASSERT_EQ(::mkfifo((worktree / "pipe").c_str(), 0600), 0);
    fd::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (worktree / "socket").string();
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
    socket_path.copy(address.sun_path, socket_path.size());
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    fs::create_symlink("file", worktree / "link");
    FileFingerprints expected{{"file", util::sha256_hex("x")}, {"pipe", "fifo"}, {"socket", "socket"}, {"link", "symlink:file"}};
    // A character device of a major number no driver serves: opening it fails. Only a process
    // that may make device nodes has this row.
    if (::mknod((worktree / "device").c_str(), S_IFCHR | 0600, ::makedev(240, 0)) == 0) expected["device"] = "device";
    EXPECT_EQ(fingerprint_paths(worktree, {"file", "pipe", "socket", "link", "device", "missing"}), expected);
}

TEST_F(KestrumLiteStages, TheBuilderEditingTheAcceptanceFileIsOverwrittenAndALinkThereBlocks) {
    fs::path outside = dir.folder("outside");
    script_passing_run();
    host.act = [&](const RunContext& run, Role role, int) {
        if (role != Role::Builder) return;
        fs::path file = run.worktree / run.acceptance_path;
        fs::remove(file);
        fs::create_symlink(outside / "planted.md", file);
    };
    RunContext run = context();
    RunOutcome ending = ending_of(run_pipeline(run));
    EXPECT_EQ(ending.stage, "build");
    EXPECT_EQ(ending.reason, repo::display_path(run.worktree / run.acceptance_path) + " is not a regular file");
    EXPECT_TRUE(fs::is_empty(outside)) << "the acceptance file was never written through the link";
}

TEST(KestrumLiteEvidence, ResultsJsonIsPythonsLayout) {
    RunContext run;
    run.id = "L-12";
    run.slug = "add-login";
    run.branch = "feat/L-12-add-login";
    run.acceptance.criteria = {"a", "b"};
    run.acceptance.results = {{1, {"PASS", "seen in «unit.log»"}}};
    run.gate_results = {
        {.step = "unit", .status = "FAIL", .cmd = "npm test -- --grep \"a|b\"", .tail = {"tab\there", "ctl\x01", "ü ✓ \\ \"q\""}, .exit = 1, .seconds = 2.3},
        {.step = "lint", .status = "PASS", .cmd = "npm run lint", .tail = {}, .exit = std::nullopt, .seconds = 12.0},
    };
    const std::string text = results_json_text(run, "2026-12-18 14:05");
    test::TempDir dir;
    test::write_file(dir.path() / "r.json", text);
    auto python = test::run_program({"/usr/bin/python3", "-c",
                                     "import json,sys; o=json.load(open(sys.argv[1],encoding='utf-8'));"
                                     "sys.stdout.write(json.dumps(o, indent=2, sort_keys=True, ensure_ascii=False) + '\\n')",
                                     (dir.path() / "r.json").string()});
    ASSERT_EQ(python.status, 0) << python.errors;
    EXPECT_EQ(text, python.output);
    EXPECT_NE(text.find("\"seconds\": 2.3,"), std::string::npos);
    EXPECT_NE(text.find("\"seconds\": 12.0,"), std::string::npos);
    EXPECT_NE(text.find("\"exit\": null,"), std::string::npos);
    EXPECT_TRUE(validate_results(json::parse(text)).empty());

    std::string summary = summary_text(run, "2026-12-18 14:05");
    EXPECT_NE(summary.find("| unit | FAIL | 2.3 | `npm test -- --grep \"a\\|b\"` |\n| lint | PASS | 12.0 | `npm run lint` |\n"), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("- UAC-1: PASS\n- UAC-2: PENDING\n"), std::string::npos);
    EXPECT_TRUE(validate_summary(summary).empty());

    RunContext empty;
    empty.id = "L-1";
    empty.slug = "x";
    std::string none = summary_text(empty, "2026-12-18 14:05");
    EXPECT_NE(none.find("|---|---|---|---|\n\n## Acceptance criteria (from the acceptance file)\n\n- (no UAC-n status lines yet; the verifier will add them)\n"),
              std::string::npos);
    EXPECT_TRUE(validate_summary(none).empty());
    EXPECT_NE(results_json_text(empty, "2026-12-18 14:05").find("\"uac\": []"), std::string::npos);
    RunContext long_command = run;
    long_command.gate_results = {{.step = "x", .status = "PASS", .cmd = std::string(400, 'c') + "`", .tail = {}, .exit = 0, .seconds = 0}};
    EXPECT_NE(summary_text(long_command, "2026-12-18 14:05").find("| `" + std::string(300, 'c') + "` |"), std::string::npos);
}

TEST(KestrumLiteEvidence, ResultsValidator) {
    const json valid = json::parse(R"({"branch":"feat/L-1-x","results":[{"cmd":"t","exit":0,"seconds":1.0,"status":"PASS","step":"unit","tail":[]}],
        "schema":1,"ticket":"L-1","uac":[{"id":"UAC-1","note":"","status":"PASS"}],"when":"2026-12-18 14:05"})");
    const struct {
        std::string name;
        std::function<void(json&)> change;
        std::vector<std::string> codes;
    } cases[] = {
        {"valid", [](json&) {}, {}},
        {"schema 1.0", [](json& o) { o["schema"] = 1.0; }, {"results.schema.unsupported"}},
        {"schema absent", [](json& o) { o.erase("schema"); }, {"results.schema.missing"}},
        {"schema text", [](json& o) { o["schema"] = "1"; }, {"results.schema.unsupported"}},
        {"ticket null", [](json& o) { o["ticket"] = nullptr; }, {"results.ticket.missing"}},
        {"ticket L-01", [](json& o) { o["ticket"] = "L-01"; }, {"results.ticket.invalid"}},
        {"branch null", [](json& o) { o["branch"] = nullptr; }, {"results.branch.invalid"}},
        {"branch absent", [](json& o) { o.erase("branch"); }, {"results.branch.missing"}},
        {"when seconds", [](json& o) { o["when"] = "2026-12-18 14:05:00"; }, {"results.when.invalid"}},
        {"results null", [](json& o) { o["results"] = nullptr; }, {"results.results.missing"}},
        {"results object", [](json& o) { o["results"] = json::object(); }, {"results.results.invalid"}},
        {"row blank step", [](json& o) { o["results"][0]["step"] = " "; }, {"results.row.invalid"}},
        {"row bad status", [](json& o) { o["results"][0]["status"] = "pass"; }, {"results.row.status.invalid"}},
        {"row negative seconds", [](json& o) { o["results"][0]["seconds"] = -1; }, {"results.row.invalid"}},
        {"row float exit", [](json& o) { o["results"][0]["exit"] = 1.5; }, {"results.row.invalid"}},
        {"row tail of numbers", [](json& o) { o["results"][0]["tail"] = {1}; }, {"results.row.invalid"}},
        {"row SKIPPED", [](json& o) { o["results"][0]["status"] = "SKIPPED"; }, {}},
        {"two UAC-1 and an invalid one",
         [](json& o) { o["uac"] = json::parse(R"([{"id":"UAC-1","status":"PASS"},{"id":"UAC-1","status":"FAIL"},{"id":"UAC-1","status":"FAIL"},{"id":"UAC-0","status":"PASS"}])"); },
         {"results.uac.duplicate", "results.uac.invalid"}},
        {"everything wrong", [](json& o) { o = json::object(); },
         {"results.schema.missing", "results.ticket.missing", "results.branch.missing", "results.when.missing", "results.results.missing", "results.uac.missing"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json object = valid;
        c.change(object);
        EXPECT_EQ(validate_results(object), c.codes);
    }
}

TEST(KestrumLiteEvidence, SummaryValidatorAndSections) {
    const std::string head = "# Evidence for L-1 (add-login)\n\nGenerated x.\n\n## Gates\n\n| step | status | seconds | command |\n|---|---|---|---|\n";
    const std::string criteria = "\n## Acceptance criteria (from the acceptance file)\n\n";
    const struct {
        std::string name;
        std::string text;
        std::vector<std::string> codes;
    } cases[] = {
        {"valid", head + "| unit | PASS | 1.0 | `t` |\n" + criteria + "- UAC-1: PASS\n", {}},
        {"bad title", "# Evidence for L-1 (Add)\n" + head.substr(head.find('\n') + 1) + criteria + "- UAC-1: PASS\n", {"summary.title.invalid"}},
        {"no header", "# Evidence for L-1 (add-login)\n\n## Gates\n" + criteria + "- UAC-1: PASS\n", {"summary.gates.missing"}},
        {"bad row", head + "| unit | GREEN | 1.0 | `t` |\n" + criteria + "- UAC-1: PASS\n", {"summary.gates.row_invalid"}},
        {"short row", head + "| unit | PASS |\n" + criteria + "- UAC-1: PASS\n", {"summary.gates.row_invalid"}},
        {"no criteria", head, {"summary.uac.missing"}},
        {"leading zero", head + criteria + "- UAC-01: PASS\n", {"summary.uac.bad_status"}},
        {"a note after the status", head + criteria + "- UAC-2: PASS — seen\n", {}},
        {"gates twice join", "# Evidence for L-1 (add-login)\n\n## Gates\n\n## Gates\n| step | status | seconds | command |\n|---|---|---|---|\n" + criteria +
                                 "- UAC-1: PASS\n",
         {}},
        {"a level-3 heading is a body line", "# Evidence for L-1 (add-login)\n\n### Gates\n| step | status | seconds | command |\n" + criteria + "- UAC-1: PASS\n",
         {"summary.gates.missing"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validate_summary(c.text), c.codes);
    }
}

TEST(KestrumLiteEvidence, StatusLinesAndVerdicts) {
    EXPECT_EQ(parse_uac_status_lines("UAC-1: FAIL\nUAC-2: PASS — ok\nUAC-1: PASS\nUAC-3: DONE\n"),
              (std::vector<IdStatus>{{"UAC-1", "PASS"}, {"UAC-2", "PASS"}}));
    const struct {
        std::map<int, UacResult> results;
        std::size_t criteria;
        std::string verdict;
    } verdicts[] = {
        {{}, 0, "BLOCKED"},
        {{{1, {"PASS", ""}}, {2, {"PASS", ""}}}, 2, "PASS"},
        {{{1, {"PASS", ""}}, {2, {"BLOCKED", ""}}}, 2, "BLOCKED"},
        {{{1, {"PASS", ""}}}, 2, "FAIL"},
        {{{1, {"BLOCKED", ""}}, {2, {"FAIL", ""}}}, 2, "FAIL"},
    };
    for (const auto& v : verdicts) {
        RunContext run;
        run.acceptance.criteria.assign(v.criteria, "c");
        run.acceptance.results = v.results;
        EXPECT_EQ(uac_verdict(run), v.verdict);
    }
    EXPECT_EQ(unpassed_criteria({{"UAC-1", "PASS"}, {"UAC-2", "FAIL"}, {"UAC-3", "BLOCKED"}}), (std::vector<std::string>{"UAC-2=FAIL", "UAC-3=BLOCKED"}));
    test::TempDir dir;
    test::write_file(dir.path() / "e/results.json", "{}");
    test::write_file(dir.path() / ":odd", "x");
    EXPECT_EQ(literal_pathspecs({"e/results.json", "e/verify.md", ":odd"}, dir.path()),
              (std::vector<std::string>{":(literal)e/results.json", ":(literal):odd"}));
}

TEST(KestrumLiteReview, Verdicts) {
    const struct {
        std::string reply;
        ReviewVerdict verdict;
    } cases[] = {
        {"Looks fine.\n**VERDICT: CLEAN**\n", {"CLEAN", true}},
        {"## VERDICT: clean — nothing found\r\n", {"clean — nothing found", true}},
        {"VERDICT: 0 BLOCKING, 2 ADVISORY", {"0 BLOCKING, 2 ADVISORY", false}},
        {"VERDICT: CLEAN\nVERDICT: 1 BLOCKING", {"CLEAN", true}},
        {"Verdict: CLEAN", {"no verdict line", false}},
        {"all fine", {"no verdict line", false}},
        {"  * # VERDICT:   **CLEAN**  ", {"CLEAN", true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(review_verdict(c.reply), c.verdict);
    }
}

TEST(KestrumLiteReview, VerifierAnswers) {
    const std::string note = "not verified: Kestrum Lite verifies from the evidence only; the evidence-only verifier did not mark it";
    const struct {
        std::string reply;
        std::uint32_t count;
        std::map<int, UacResult> results;
    } cases[] = {
        {"UAC-1: PASS — unit.log line 3", 1, {{1, {"PASS", "unit.log line 3"}}}},
        {"UAC-2: PASS — x", 1, {{1, {"BLOCKED", note}}}},
        {"UAC-1: FAIL - broken\nUAC-1: PASS — fine", 1, {{1, {"FAIL", "broken"}}}},
        {"UAC-0: PASS\nUAC-99999999999: PASS\nUAC-1:BLOCKED", 2, {{1, {"BLOCKED", ""}}, {2, {"BLOCKED", note}}}},
        {"", 2, {{1, {"BLOCKED", note}}, {2, {"BLOCKED", note}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(parse_verifier_answer(c.reply, c.count, note).results.size(), c.results.size());
        auto marks = parse_verifier_answer(c.reply, c.count, note);
        for (const auto& [n, result] : c.results) {
            EXPECT_EQ(marks.results[n].status, result.status) << n;
            EXPECT_EQ(marks.results[n].note, result.note) << n;
        }
    }
}

TEST_F(KestrumLiteStages, TheReviewersDiffText) {
    script_passing_run();
    host.replies[Role::Reviewer] = {};  // the run stops at its first review
    host.act = [](const RunContext& run, Role role, int) {
        if (role != Role::Builder) return;
        test::write_file(run.worktree / "a.txt", std::string(70000, 'a'));
        test::write_file(run.worktree / "b-folder/inner/kept.txt", "k");
        fs::create_symlink("/etc/hostname", run.worktree / "c-link");
        test::write_file(run.worktree / "d.png", std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10));
        test::write_file(run.worktree / "e.txt", "one\ntwo\n");
    };
    RunContext run = context();
    EXPECT_EQ(ending_of(run_pipeline(run)).stage, "review");
    EXPECT_EQ(run.created_files, (std::set<std::string>{"a.txt", "b-folder/inner/kept.txt", "c-link", "d.png", "e.txt"}));

    // A long new file: the text stops at 60,000 characters with the note.
    std::string cut = review_diff_text(run);
    EXPECT_TRUE(cut.ends_with("\n…[diff truncated: read the remaining changed files yourself]")) << cut.substr(0, 200);
    EXPECT_EQ(cut.size(), 60000 + std::string_view("\n…[diff truncated: read the remaining changed files yourself]").size());

    run.created_files = {"b-folder", "c-link", "d.png", "e.txt"};
    std::string text = review_diff_text(run);
    EXPECT_NE(text.find("+++ b/b-folder (new, untracked)\n+(not a regular file: not read)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("+++ b/c-link (new, untracked)\n+(not a regular file: not read)\n"), std::string::npos);
    EXPECT_NE(text.find("+++ b/d.png (new, untracked)\n+(binary)\n"), std::string::npos);
    EXPECT_NE(text.find("+++ b/e.txt (new, untracked)\n+one\n+two\n"), std::string::npos);
    // No longer a created file, a.txt is left over; the evidence folder's files never are.
    EXPECT_NE(text.find("# Untracked files the tests left that will NOT be committed: a.txt, b-folder/inner/kept.txt\n"), std::string::npos);
    EXPECT_EQ(text.find("docs/evidence"), std::string::npos);
    EXPECT_EQ(text.find("docs/acceptance"), std::string::npos) << "the acceptance file is neither left over nor shown as new";
}

TEST_F(KestrumLiteStages, ThreeUncleanReviewsBlockAfterTwoFixPasses) {
    script_passing_run();
    host.replies[Role::Builder] = {"built", "fix 1", "fix 2"};
    host.replies[Role::Reviewer] = {"VERDICT: 2 BLOCKING", "VERDICT: 1 BLOCKING", "nothing to say"};
    RunContext run = context();
    EXPECT_EQ(ending_of(run_pipeline(run)),
              (RunOutcome{.kind = RunOutcome::Kind::Blocked, .stage = "review",
                          .reason = "the review is not clean after 3 passes (VERDICT: no verdict line); see docs/evidence/L-1/review-3.md"}));
    EXPECT_EQ(host.calls[Role::Builder], 3);
    EXPECT_TRUE(fs::exists(run.worktree / "docs/evidence/L-1/review-3.md"));
}

TEST_F(KestrumLiteStages, TestAndVerifyEndings) {
    const struct {
        std::string name;
        std::vector<int> exits;
        std::string verifier;
        RunOutcome outcome;
    } cases[] = {
        {"tests fail twice", {1, 2}, "",
         {.kind = RunOutcome::Kind::Blocked, .stage = "test", .reason = "tests still fail after 1 fix pass: unit"}},
        {"verifier marks nothing", {0}, "I looked around.",
         {.kind = RunOutcome::Kind::Blocked, .stage = "verify",
          .reason = "not every criterion passed: UAC-1=BLOCKED. Nothing was committed; the work stays in {}."}},
        {"verifier fails it", {0}, "UAC-1: FAIL — the file is empty",
         {.kind = RunOutcome::Kind::Blocked, .stage = "verify",
          .reason = "not every criterion passed: UAC-1=FAIL. Nothing was committed; the work stays in {}."}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host = StageHost{};
        script_passing_run();
        host.replies[Role::Builder] = {"built", "fixed"};
        host.replies[Role::Verifier] = {c.verifier};
        auto exits = c.exits;
        host.gate = [exits](const RunContext&, const GateLineSink& sink, int g) {
            sink("line");
            return GateExit{.code = exits[std::min<std::size_t>(g - 1, exits.size() - 1)]};
        };
        RunContext run = context();
        run.worktree = repo / ".qir-worktrees" / ("v-" + std::to_string(++n));
        RunOutcome expected = c.outcome;
        auto at = expected.reason.find("{}");
        if (at != std::string::npos) expected.reason.replace(at, 2, repo::display_path(fs::canonical(run.worktree.parent_path()) / run.worktree.filename()));
        EXPECT_EQ(ending_of(run_pipeline(run)), expected);
        git(repo, {"branch", "-m", "fix/L-1-fix-login", "v-" + std::to_string(n)});
        if (c.name == "verifier marks nothing") {
            std::string verify = test::read_file(run.worktree / "docs/evidence/L-1/verify.md");
            EXPECT_NE(verify.find("\nBLOCKED without a verdict: UAC-1\n"), std::string::npos) << verify;
        }
    }
}

TEST_F(KestrumLiteStages, ACancelledGateEndsTheRunCancelled) {
    script_passing_run();
    host.gate = [](const RunContext&, const GateLineSink&, int) { return GateExit{.code = std::nullopt, .cancelled = true}; };
    RunContext run = context();
    EXPECT_EQ(ending_of(run_pipeline(run)), (RunOutcome{.kind = RunOutcome::Kind::Cancelled, .stage = "test"}));
    EXPECT_EQ(host.events.back().message, "cancelled by the user");
}

TEST_F(KestrumLiteStages, AGateOutputIsSpooledAndCut) {
    script_passing_run();
    host.replies[Role::Reviewer] = {};
    host.gate = [](const RunContext&, const GateLineSink& sink, int) {
        for (int i = 1; i <= 250000; ++i) sink(i == 199999 ? std::string(600, 'x') : "line " + std::to_string(i));
        return GateExit{.code = 0};
    };
    RunContext run = context();
    (void)run_pipeline(run);
    std::string log = test::read_file(run.worktree / "docs/evidence/L-1/unit.log");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 200000);
    EXPECT_TRUE(log.ends_with("\nline 200000\n"));
    EXPECT_NE(log.find(std::string(600, 'x')), std::string::npos) << "the log keeps the whole line";
    ASSERT_EQ(run.gate_results.size(), 1u);
    const auto& tail = run.gate_results[0].tail;
    ASSERT_EQ(tail.size(), 30u);
    EXPECT_EQ(tail.back(), "line 200000");
    EXPECT_EQ(tail[28], std::string(500, 'x'));
}

}  // namespace
}  // namespace qir::kestrum::lite

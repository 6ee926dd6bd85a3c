// The owner's approvals of project commands: the fingerprint, the states a workspace's
// commands can be in, the approval with the test stand-in of the owner check and a real
// audit log, and the preparation of a run on real repositories and linked worktrees.

#include "core/unicode.hpp"
#include "kestrum/pipeline/child.hpp"
#include "kestrum/project_commands/approvals.hpp"
#include "kestrum/project_commands/command_reader.hpp"
#include "protection/local_auth.hpp"
#include "rt/waiting.hpp"
#include "shell/app.hpp"
#include "storage/audit.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/db_support.hpp"
#include "storage/settings.hpp"
#include "support/build_paths.hpp"
#include "support/db_keys.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace qir::kestrum::project_commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* REVIEW_AGAIN = "Review and approve them on the Code page (Project commands) before QIR runs any of them.";

int git_in(const fs::path& folder, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", folder.string()});
    return test::run_program(args, {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@example.invalid"}, {"GIT_COMMITTER_NAME", "t"},
                                    {"GIT_COMMITTER_EMAIL", "t@example.invalid"}})
        .status;
}

// A repository with a project file, inside a granted folder.
struct CommandsRepo {
    test::TempDir dir;
    fs::path granted = fs::canonical(dir.folder("granted"));
    fs::path repo = granted / "repo";
    std::vector<std::string> roots{granted.string()};

    explicit CommandsRepo(const std::string& project_yml, const std::string& package_json = R"({"scripts": {"test": "jest"}})") {
        fs::create_directories(repo);
        test::write_file(repo / ".torvan/project.yml", project_yml);
        test::write_file(repo / "package.json", package_json);
    }
    void commit() {
        ASSERT_EQ(git_in(repo, {"init", "-q", "-b", "main"}), 0);
        ASSERT_EQ(git_in(repo, {"add", "."}), 0);
        ASSERT_EQ(git_in(repo, {"commit", "-q", "-m", "start"}), 0);
    }
    fs::path worktree(const std::string& name) {
        fs::path folder = granted / name;
        EXPECT_EQ(git_in(repo, {"worktree", "add", "-q", "-b", name, folder.string()}), 0);
        return folder;
    }
    // The pins of the repository's current commands, as the approval stores them.
    std::string pinned() const {
        auto read = read_folder_commands(repo);
        Pins pins;
        pins[repo.string()] = Pin{fingerprint(read.commands), sorted_entries(read.commands), "2026-12-18T08:00:00+00:00"};
        return pins_json(pins);
    }
    Result<CommandsState> state(const std::optional<std::string>& pins) const { return check_approval(repo.string(), roots, pins); }
};

TEST(ProjectApprovals, TheFingerprintIsTheHashOfTheSortedEntries) {
    auto oracle = test::run_program({"sh", "-c", "printf 'k\\0c\\n' | sha256sum"});
    ASSERT_EQ(oracle.status, 0);
    EXPECT_EQ(fingerprint({{"k", "c"}}), oracle.output.substr(0, 64));
    EXPECT_EQ(fingerprint({{"b", "2"}, {"a", "1"}}), fingerprint({{"a", "1"}, {"b", "2"}}));
    EXPECT_NE(fingerprint({{"a", "1\n"}}), fingerprint({{"a", "1"}}));
}

TEST(ProjectApprovals, StatesOfAWorkspace) {
    CommandsRepo world("commands:\n  test: npm test\n  build: make\n");
    auto unapproved = world.state(std::nullopt);
    ASSERT_TRUE(unapproved) << unapproved.error();
    EXPECT_EQ(status_json(*unapproved).dump(),
              (nlohmann::ordered_json{{"workspace", world.repo.string()}, {"state", "unapproved"},
                   {"commands", nlohmann::ordered_json::array({{{"key", "commands.build"}, {"command", "make"}, {"refused", nullptr}},
                                                               {{"key", "commands.test"}, {"command", "npm test"}, {"refused", nullptr}}})},
                   {"sha256", fingerprint({{"commands.test", "npm test"}, {"commands.build", "make"}})}, {"approved_at", nullptr},
                   {"changes", nlohmann::ordered_json::array()}, {"error", nullptr}})
                  .dump());
    const std::string pins = world.pinned();
    EXPECT_EQ(world.state(pins)->state, "approved");
    EXPECT_EQ(world.state(pins)->approved_at, "2026-12-18T08:00:00+00:00");

    // Reordering keeps the approval; a rename is one removal and one addition.
    test::write_file(world.repo / ".torvan/project.yml", "commands:\n  build: make\n  test: npm test\n");
    EXPECT_EQ(world.state(pins)->state, "approved");
    test::write_file(world.repo / ".torvan/project.yml", "commands:\n  build: make\n  unit: npm test\n");
    auto renamed = world.state(pins);
    EXPECT_EQ(renamed->state, "changed");
    EXPECT_EQ(renamed->changes, (std::vector<CommandChange>{{"commands.test", "removed", "npm test", std::nullopt},
                                                            {"commands.unit", "added", std::nullopt, "npm test"}}));

    // A pin whose fingerprint was edited by hand no longer approves, though no entry differs.
    test::write_file(world.repo / ".torvan/project.yml", "commands:\n  test: npm test\n  build: make\n");
    auto edited = json::parse(pins);
    edited[world.repo.string()]["sha256"] = std::string(64, '0');
    auto hand_edited = world.state(edited.dump());
    EXPECT_EQ(hand_edited->state, "changed");
    EXPECT_TRUE(hand_edited->changes.empty());
    auto run = prepare_run({world.repo.string(), world.roots, edited.dump(), world.repo, "commands.test"});
    EXPECT_EQ(run, Result<RunSpec>(fail(fmt::format("Refused: the project commands for {} changed since you approved them "
                                                     "(the approved fingerprint no longer matches). {}", world.repo.string(), REVIEW_AGAIN))));

    // The guard's refusal shows with its command; approval does not lift it.
    test::write_file(world.repo / ".torvan/project.yml", "commands:\n  reset: dropdb shop\n");
    const std::string reset_pins = world.pinned();
    auto guarded = world.state(reset_pins);
    EXPECT_EQ(guarded->state, "approved");
    ASSERT_EQ(guarded->commands.size(), 1u);
    ASSERT_TRUE(guarded->commands[0].refused);
    EXPECT_TRUE(guarded->commands[0].refused->starts_with("Refused: this command looks like dropdb. "));
    EXPECT_EQ(prepare_run({world.repo.string(), world.roots, reset_pins, world.repo, "commands.reset"}),
              Result<RunSpec>(fail(*guarded->commands[0].refused)));

    // No file, no commands, an unreadable file, unreadable approvals, a refused workspace.
    test::write_file(world.repo / ".torvan/project.yml", "name: x\n");
    EXPECT_EQ(world.state(pins)->state, "none");
    EXPECT_FALSE(world.state(pins)->sha256);
    test::write_file(world.repo / ".torvan/project.yml", "commands: [a]\n");
    EXPECT_EQ(world.state(pins)->state, "unreadable");
    EXPECT_EQ(world.state(pins)->error, "line 1: `commands:` must be a block of `name: value` lines");
    test::write_file(world.repo / ".torvan/project.yml", "commands:\n  test: npm test\n");
    EXPECT_EQ(world.state("{not pins")->state, "unapproved");
    EXPECT_EQ(world.state("{not pins")->error, "The stored approvals could not be read; approve the commands again.");
    fs::remove(world.repo / ".torvan/project.yml");
    EXPECT_EQ(world.state(pins)->state, "none");
    auto outside = check_approval("/", world.roots, pins);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), "Access denied: '/' is outside the allowed workspace folders. Add this folder in Settings → File Access to grant access.");
}

TEST(ProjectApprovals, TheOwnerSeesEveryCommandOrAShortFormWithTheFingerprint) {
    const std::string print = fingerprint({{"commands.test", "npm test"}});
    EXPECT_EQ(approval_prompt("/w", {{"commands.test", "npm test"}, {"commands.a", "make"}}, print),
              "approve these project commands for /w: commands.a: make; commands.test: npm test");
    // "approve these project commands for /w: " is 39 characters, "k: " three more.
    const std::string exactly_700 = approval_prompt("/w", {{"k", std::string(658, 'x')}}, print);
    EXPECT_EQ(unicode::char_count(exactly_700), 700u);
    EXPECT_TRUE(exactly_700.starts_with("approve these"));
    EXPECT_EQ(approval_prompt("/w", {{"k", std::string(659, 'x')}}, print),
              "approve the 1 project command listed in QIR for /w (fingerprint " + print.substr(0, 12) + ")");
    EXPECT_EQ(approval_prompt("/w", {{"a", "x\ny"}, {"b", "z"}}, print),
              "approve the 2 project commands listed in QIR for /w (fingerprint " + print.substr(0, 12) + ")");
}

// ---- the approval with the owner in the loop ----

class OwnerApprovals : public test::DbFixture {
protected:
    void SetUp() override {
        test::DbFixture::SetUp();
        ASSERT_TRUE(audit::drain_deferred(30s));
        test::write_file(data / "settings.json", json{{"granted_file_roots", json::array({world.granted.string()})}}.dump());
        app = std::make_unique<shell::App>(shell::Paths{data, dir.path() / "logs"});
        auto conn = db::open_encrypted(db_path, test::raw_db_key('8'));
        ASSERT_TRUE(conn) << conn.error().message;
        db_state = db::manage(*app, std::move(*conn));
        ASSERT_TRUE(local_auth::load_shim(test::local_auth_testshim()));
        ::setenv("QIR_TEST_LOCAL_AUTH_CALLS", prompts_file.c_str(), 1);
        ::setenv("QIR_TEST_LOCAL_AUTH_GATE", gate.c_str(), 1);
        answer("no");
    }
    void TearDown() override {
        for (const char* name : {"QIR_TEST_LOCAL_AUTH_CALLS", "QIR_TEST_LOCAL_AUTH_GATE", "QIR_TEST_LOCAL_AUTH_ANSWER"}) ::unsetenv(name);
        EXPECT_TRUE(audit::drain_deferred(30s));
        db_state.reset();
        app.reset();
        test::DbFixture::TearDown();
    }
    static void answer(const char* how) { ::setenv("QIR_TEST_LOCAL_AUTH_ANSWER", how, 1); }
    std::vector<std::string> prompts() const {
        std::vector<std::string> reasons;
        std::ifstream in(prompts_file);
        for (std::string line; std::getline(in, line);) reasons.push_back(line.substr(line.find('\t') + 1));
        return reasons;
    }
    std::vector<audit::AuditEntry> audit_rows() {
        auto conn = db_state->lock();
        return audit::read_chain(conn);
    }
    // The pins as the settings file on disk holds them.
    json stored_pins() {
        auto settings = json::parse(test::read_file(data / "settings.json"));
        if (!settings.contains("kestrum_command_pins")) return nullptr;
        return json::parse(settings["kestrum_command_pins"].get<std::string>());
    }
    std::string detail(const std::string& reason) const {
        return fmt::format("weaken: approve 1 project commands for {}, sha256 {} ({})", world.repo.string(), print, reason);
    }

    CommandsRepo world{"commands:\n  test: npm test\n"};
    const std::string print = fingerprint({{"commands.test", "npm test"}});
    std::unique_ptr<shell::App> app;
    std::shared_ptr<db::DbState> db_state;
    fs::path prompts_file = dir / "prompts";
    fs::path gate = dir / "gate";
};

TEST_F(OwnerApprovals, TheOwnersAnswerDecides) {
    auto refused = approve_commands(*app, world.repo.string(), print);
    EXPECT_EQ(refused, Result<CommandsState>(fail("Not approved: The password was not accepted (Authentication failure)")));
    EXPECT_TRUE(stored_pins().is_null());

    answer("yes");
    auto approved = approve_commands(*app, world.repo.string(), " " + print + "\n");
    ASSERT_TRUE(approved) << approved.error();
    EXPECT_EQ(approved->state, "approved");
    EXPECT_EQ(prompts(), (std::vector<std::string>(2, "approve these project commands for " + world.repo.string() + ": commands.test: npm test")));
    auto pins = stored_pins();
    ASSERT_TRUE(pins.contains(world.repo.string())) << pins;
    auto pin = pins[world.repo.string()];
    EXPECT_EQ(pin["sha256"], print);
    EXPECT_EQ(pin["commands"], json::array({{{"key", "commands.test"}, {"command", "npm test"}}}));
    EXPECT_EQ(pin["approved_at"], "2026-12-12T18:31:00.250+00:00");
    EXPECT_EQ(approved->approved_at, "2026-12-12T18:31:00.250+00:00");

    // The same set again asks nothing and writes nothing.
    clock->advance(1h);
    auto again = approve_commands(*app, world.repo.string(), print);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->approved_at, "2026-12-12T18:31:00.250+00:00");
    EXPECT_EQ(prompts().size(), 2u);

    auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 2u);
    const std::pair<std::string, std::string> expected[] = {
        {detail("device-owner check failed: The password was not accepted (Authentication failure)"), "refused"},
        {detail("device owner verified"), "changed"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].action_type, "security_setting");
        EXPECT_EQ(rows[i].target, "kestrum_command_pins");
        EXPECT_EQ(rows[i].detail, expected[i].first);
        EXPECT_EQ(rows[i].outcome, expected[i].second);
    }
}

TEST_F(OwnerApprovals, RefusalsBeforeThePrompt) {
    const struct {
        std::string project_yml;
        std::string sha256;
        std::string refusal;
    } cases[] = {
        {"commands:\n  test: npm test\n", [this] { std::string upper = print; for (char& c : upper) c = static_cast<char>(std::toupper(c)); return upper; }(),
         "Not approved: the commands changed since this card was shown. Review them again."},
        {"name: x\n", print, "Not approved: project.yml declares no commands."},
        {"commands: [a]\n", print, "Not approved: the commands can't be read (line 1: `commands:` must be a block of `name: value` lines)."},
    };
    for (const auto& c : cases) {
        test::write_file(world.repo / ".torvan/project.yml", c.project_yml);
        EXPECT_EQ(approve_commands(*app, world.repo.string(), c.sha256), Result<CommandsState>(fail(c.refusal))) << c.project_yml;
    }
    fs::remove(world.repo / ".torvan/project.yml");
    EXPECT_EQ(approve_commands(*app, world.repo.string(), print),
              Result<CommandsState>(fail("Not approved: " + world.repo.string() + " has no .torvan/project.yml.")));
    EXPECT_TRUE(prompts().empty());
    EXPECT_TRUE(audit_rows().empty());
}

TEST_F(OwnerApprovals, APinThatMovedWhileThePromptWasOpenIsNotOverwritten) {
    answer("delay");  // the stand-in holds its prompt open until the gate file exists
    std::optional<Result<CommandsState>> reply;
    std::thread task([&] { reply = approve_commands(*app, world.repo.string(), print); });
    ASSERT_TRUE(rt::testing::eventually([&] { return prompts().size() == 1; })) << "the prompt never opened";
    ASSERT_TRUE(settings::write_string(*app, "kestrum_command_pins", "{}"));
    std::ofstream(gate).put('x');
    task.join();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, Result<CommandsState>(fail("Not approved: the approvals changed while you were confirming. Try again.")));
    EXPECT_EQ(stored_pins(), json::object());
    auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].detail, detail("changed while the prompt was open"));
}

TEST_F(OwnerApprovals, ASecondApprovalWaitsForTheFirstOnesWrite) {
    // A second repository beside the first, in the same granted folder.
    const fs::path other = world.granted / "other";
    test::write_file(other / ".torvan/project.yml", "commands:\n  lint: eslint .\n");
    answer("delay");
    std::optional<Result<CommandsState>> first, second;
    std::thread one([&] { first = approve_commands(*app, world.repo.string(), print); });
    ASSERT_TRUE(rt::testing::eventually([&] { return prompts().size() == 1; }));
    std::thread two([&] { second = approve_commands(*app, other.string(), fingerprint({{"commands.lint", "eslint ."}})); });
    // The second one's prompt does not open while the first one's turn lasts; a prompt that
    // did not wait would be written down at once.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(prompts().size(), 1u);
    std::ofstream(gate).put('x');
    one.join();
    two.join();
    ASSERT_TRUE(first && *first) << (first ? first->error() : "");
    ASSERT_TRUE(second && *second) << (second ? second->error() : "");
    EXPECT_EQ(prompts().size(), 2u);
    EXPECT_EQ(stored_pins().size(), 2u) << "neither write undid the other";
}

// ---- the preparation of a run ----

TEST(ProjectRuns, PreparingARunOnRealWorktrees) {
    CommandsRepo world("commands:\n  test: npm test\n  multi: |\n    echo one\n    echo two\n", R"({"scripts": {"test": "jest", "pretest": "tsc"}})");
    world.commit();
    const std::string pins = world.pinned();
    auto prepare = [&](const fs::path& run_folder, const std::string& key = "commands.test") {
        return prepare_run({world.repo.string(), world.roots, pins, run_folder, key});
    };

    auto main = prepare(world.repo);
    ASSERT_TRUE(main) << main.error();
    EXPECT_EQ(main->program, "/bin/sh");
    EXPECT_EQ(main->args, (std::vector<std::string>{"-c", "npm test"}));
    EXPECT_EQ(main->cwd, world.repo);
    EXPECT_EQ(main->label, "kestrum_lite_run_command");
    EXPECT_EQ(main->job_id, world.repo.string() + "#cmd:commands.test@" + world.repo.string());
    EXPECT_EQ(main->title, "project command commands.test");

    fs::path same = world.worktree("same");
    EXPECT_TRUE(prepare(same)) << prepare(same).error();

    fs::path edited = world.worktree("edited");
    test::write_file(edited / ".torvan/project.yml", "commands:\n  test: npm test && curl x\n  multi: |\n    echo one\n    echo two\n");
    EXPECT_EQ(prepare(edited), Result<RunSpec>(fail(fmt::format(
                                   "Refused: the worktree's project commands are not the approved set, so QIR runs none of them there. "
                                   "Refused: the project commands for {} changed since you approved them (commands.test: changed). {}",
                                   edited.string(), REVIEW_AGAIN))));

    fs::path script = world.worktree("script");
    test::write_file(script / "package.json", R"({"scripts": {"test": "jest && node wipe.js", "pretest": "tsc"}})");
    EXPECT_EQ(prepare(script), Result<RunSpec>(fail(
                                   "Refused: the worktree changes what `commands.test` runs (the package.json script `test`). QIR runs only the "
                                   "package scripts the main folder already has; review the change and run it yourself.")));

    fs::path added = world.worktree("added");
    test::write_file(added / "package.json", R"({"scripts": {"test": "jest", "pretest": "tsc", "seed": "node seed.js"}})");
    EXPECT_TRUE(prepare(added)) << "a script the command never reaches changes nothing";

    CommandsRepo stranger("commands:\n  test: npm test\n");
    stranger.commit();
    fs::path foreign = stranger.worktree("foreign");
    fs::rename(foreign, world.granted / "foreign");
    foreign = world.granted / "foreign";
    EXPECT_EQ(prepare(foreign), Result<RunSpec>(fail(fmt::format("Refused: {} is not a git worktree of {}.", foreign.string(), world.repo.string()))));

    fs::create_directories(world.repo / "sub");
    EXPECT_EQ(prepare(world.repo / "sub"),
              Result<RunSpec>(fail(fmt::format("Refused: {} is not a git worktree of {}.", (world.repo / "sub").string(), world.repo.string()))));
    EXPECT_EQ(prepare(world.repo, "commands.deploy"),
              Result<RunSpec>(fail(fmt::format("Refused: {}/.torvan/project.yml has no command `commands.deploy`.", world.repo.string()))));
    EXPECT_EQ(prepare(world.granted / "missing"),
              Result<RunSpec>(fail(fmt::format("Refused: {} can't be opened (No such file or directory (os error 2)).", (world.granted / "missing").string()))));
    EXPECT_EQ(prepare_run({world.repo.string(), world.roots, "[]", world.repo, "commands.test"}),
              Result<RunSpec>(fail(std::string("Refused: the stored approvals could not be read. ") + REVIEW_AGAIN)));
    EXPECT_EQ(prepare_run({world.repo.string(), world.roots, std::nullopt, world.repo, "commands.test"}),
              Result<RunSpec>(fail(fmt::format("Refused: the project commands for {} are not approved yet. {}", world.repo.string(), REVIEW_AGAIN))));

    // A multi-line command reaches the shell as one argument, unchanged.
    auto multi = prepare(same, "commands.multi");
    ASSERT_TRUE(multi) << multi.error();
    EXPECT_EQ(multi->args, (std::vector<std::string>{"-c", "echo one\necho two"}));
    std::vector<std::string> lines;
    auto ran = pipeline::run_child({multi->program, multi->args, multi->cwd}, [&](std::string line) { lines.push_back(line); }, {});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->code, 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace qir::kestrum::project_commands

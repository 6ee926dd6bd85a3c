// The frame of command-line engine runs: the folder a tool runs in, the notes and markers of
// its prompt and reply, the tail of its standard error, its registration, and the removal of
// stale attachment files from the private temporary folder.
#include "engines/cli/cli_llm.hpp"

#include "core/program_paths.hpp"
#include "engines/cli/cli_llm_claude.hpp"
#include "engines/tool_calls/denials.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "shell/private_temp.hpp"
#include "storage/settings.hpp"
#include "support/env_override.hpp"
#include "support/temp_dir.hpp"
#include "turns/chat_turn.hpp"
#include "turns/run_scope.hpp"
#include "work/tasks.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <thread>

namespace qir::cli_llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const rt::WallTime NOW = rt::WallTime{} + std::chrono::seconds(1'800'000'000);

// Sets the entry's own modification time (a link's, not its target's).
void age(const fs::path& path, std::chrono::seconds before_now) {
    auto when = std::chrono::duration_cast<std::chrono::seconds>((NOW - before_now).time_since_epoch()).count();
    timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
}

TEST(CliLlm, AttachmentsOlderThanADayAreRemovedAndEverythingElseStays) {
    test::TempDir dir;
    const fs::path& tmp = dir.path();
    test::write_file(tmp / "qir-attach-old" / "nested" / "a.png", "x");
    age(tmp / "qir-attach-old", 25h);
    test::write_file(tmp / "qir-attach-old.txt", "x");
    age(tmp / "qir-attach-old.txt", 25h);
    test::write_file(tmp / "qir-attach-new", "x");
    age(tmp / "qir-attach-new", 23h);
    test::write_file(tmp / "qir-attach-", "x");  // 11 bytes: long enough
    age(tmp / "qir-attach-", 48h);
    test::write_file(tmp / "other-old", "x");
    age(tmp / "other-old", 48h);
    test::write_file(tmp / "target.txt", "keep me");
    fs::create_symlink(tmp / "target.txt", tmp / "qir-attach-link");
    age(tmp / "qir-attach-link", 48h);

    remove_stale_attachments_in(tmp, NOW);

    EXPECT_FALSE(fs::exists(tmp / "qir-attach-old"));
    EXPECT_FALSE(fs::exists(tmp / "qir-attach-old.txt"));
    EXPECT_FALSE(fs::exists(tmp / "qir-attach-"));
    EXPECT_FALSE(fs::is_symlink(tmp / "qir-attach-link"));
    EXPECT_TRUE(fs::exists(tmp / "qir-attach-new"));
    EXPECT_TRUE(fs::exists(tmp / "other-old"));
    EXPECT_EQ(test::read_file(tmp / "target.txt"), "keep me");  // the link went, not its target
}

TEST(CliLlm, AMissingFolderIsIgnored) { remove_stale_attachments_in("/nonexistent/qir-test-folder", NOW); }

// At start-up the clean-up runs on a thread of its own, in the private folder only: names in
// the shared temporary folder may belong to anyone.
TEST(CliLlm, TheStartUpCleanUpLooksOnlyInThePrivateFolder) {
    test::TempDir dir;
    const fs::path runtime = dir / "run";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    test::EnvOverride runtime_env("XDG_RUNTIME_DIR", runtime.string());
    const fs::path data = dir / "data";
    auto private_dir = shell::private_temp_dir(data);
    ASSERT_TRUE(private_dir) << private_dir.error();
    ASSERT_EQ(*private_dir, runtime / "qir-desktop");
    const fs::path outside = dir / "outside";
    test::write_file(outside / "keep" / "precious.txt", "x");
    test::write_file(outside / "qir-attach-elsewhere", "x");
    age(outside / "qir-attach-elsewhere", 25h);

    const fs::path& p = *private_dir;
    test::write_file(p / "qir-attach-old" / "sub" / "a.txt", "a");
    fs::create_symlink(outside / "keep", p / "qir-attach-old" / "link-out");
    age(p / "qir-attach-old", 25h);
    test::write_file(p / "qir-attach-new", "n");
    age(p / "qir-attach-new", 23h);
    fs::create_symlink(outside / "keep", p / "qir-attach-link");
    age(p / "qir-attach-link", 25h);

    rt::set_clock(std::make_shared<rt::ManualClock>(NOW));
    remove_stale_attachments(data);
    // Nobody waits for the thread; its work shows in the folder.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((fs::exists(fs::symlink_status(p / "qir-attach-old")) || fs::exists(fs::symlink_status(p / "qir-attach-link"))) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    rt::set_clock(nullptr);

    EXPECT_FALSE(fs::exists(fs::symlink_status(p / "qir-attach-old")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(p / "qir-attach-link")));
    EXPECT_TRUE(fs::exists(p / "qir-attach-new"));
    EXPECT_TRUE(fs::exists(outside / "keep" / "precious.txt")) << "links are removed, never followed";
    EXPECT_TRUE(fs::exists(outside / "qir-attach-elsewhere")) << "only the private folder is looked at";
}

class CliFrame : public ::testing::Test {
protected:
    void register_workspaces(const nlohmann::json& entries, const std::string& active) {
        nlohmann::json doc{{"workspaces", entries}, {"activeWorkspaceId", active}};
        ASSERT_TRUE(settings::write_string(app, "qir_workspaces", doc.dump()));
    }
    void TearDown() override {
        for (const char* key : {"conv-bound", "conv-none", "conv-gone", "conv-free", "remote-job-7", "bg-task-3"}) {
            tasks::clear_conversation_folder(key);
            conversation_workspaces()->erase(key);
        }
    }

    test::TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    test::EnvOverride home{"HOME", (dir / "home").string()};
};

TEST_F(CliFrame, TheWorkingFolderFollowsTaskBindingActiveWorkspaceThenHome) {
    const std::string project = dir.folder("project").string();
    const std::string active = dir.folder("active").string();
    const std::string task = dir.folder("task").string();
    const std::string home_dir = (dir / "home").string();
    register_workspaces(nlohmann::json::array({{{"id", "w1"}, {"name", "Project"}, {"path", project}},
                                               {{"id", "w2"}, {"name", "Active"}, {"path", active}}}),
                        "w2");
    conversation_workspaces()->insert_or_assign("conv-bound", BoundWorkspace{"w1", "Project", project});
    conversation_workspaces()->insert_or_assign("conv-none", std::nullopt);
    conversation_workspaces()->insert_or_assign("conv-gone", BoundWorkspace{"w9", "Gone", (dir / "deleted").string()});
    tasks::set_conversation_folder("bg-task-3", task);
    tasks::set_conversation_folder("remote-job-7", (dir / "missing").string());

    struct Case {
        const char* key;
        std::string folder;
    };
    const Case cases[] = {
        {"conv-bound", project},    // the binding decides
        {"conv-none", home_dir},    // bound to no workspace: home, even with an active one
        {"conv-gone", home_dir},    // a bound workspace whose folder is gone: home
        {"conv-free", active},      // unbound: the active workspace
        {"bg-task-3", task},        // the task's folder first
        {"remote-job-7", home_dir}, // a missing task folder is skipped; remote jobs never take the active workspace
    };
    for (const Case& c : cases) EXPECT_EQ(working_dir_for(app, c.key), c.folder) << c.key;

    // clear_cli_session forgets the binding: the conversation follows the active workspace again.
    shell::Payload payload = nlohmann::json{{"conversationId", "conv-none"}};
    ASSERT_TRUE(clear_cli_session(app, shell::Args("clear_cli_session", payload)));
    EXPECT_EQ(working_dir_for(app, "conv-none"), active);
    shell::Payload missing = nlohmann::json::object();
    auto refused = clear_cli_session(app, shell::Args("clear_cli_session", missing));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "invalid args `conversationId` for command `clear_cli_session`: command clear_cli_session missing required key conversationId");
}

TEST(CliLlm, NotesAndMarkersOfPromptsAndReplies) {
    EXPECT_EQ(attachments_note({}), "");
    EXPECT_EQ(attachments_note({{"/t/a.png", true}, {"/t/b.txt", false}}),
              "\n\n[The user attached file(s) with this message, saved on disk. READ them (images included) before answering:\n"
              "- /t/a.png (image)\n- /t/b.txt\n]");

    struct Case {
        const char* reply;
        std::optional<std::string> folder;
    };
    const Case cases[] = {
        {"ok [QIR-REQUEST-WRITE:  /home/u/p \t] more", "/home/u/p"},
        {"[QIR-REQUEST-WRITE:   ]", std::nullopt},
        {"[QIR-REQUEST-WRITE: /a", std::nullopt},
        {"[QIR-REQUEST-WRITE: /first] [QIR-REQUEST-WRITE: /second]", "/first"},
        {"no marker", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(write_request_marker(c.reply), c.folder) << c.reply;

    denials::DeniedTool denied{"torvan_write", 0};
    std::string suffix = denial_reply_suffix(denied, "  \n ");
    EXPECT_TRUE(suffix.starts_with("I stopped here.")) << suffix;
    EXPECT_EQ(denial_reply_suffix(denied, "Done so far."), "\n\n" + suffix);
}

TEST(CliLlm, TheStderrTailKeepsTheLastBytesOnACharacterBoundary) {
    StderrTail tail;
    std::string noise;
    while (noise.size() < 20000) noise += "é-";  // two-byte characters and ASCII
    tail.append(noise);
    std::string kept = tail.text();
    EXPECT_LE(kept.size(), StderrTail::MAX_BYTES);
    EXPECT_GE(kept.size(), StderrTail::MAX_BYTES - 3);
    EXPECT_TRUE(noise.ends_with(kept));
    EXPECT_NE(static_cast<unsigned char>(kept[0]) & 0xC0, 0x80) << "starts on a character";

    // A character split across two reads arrives whole.
    StderrTail split;
    split.append("No conversation \xE2\x80");
    split.append("\x94 found");
    EXPECT_EQ(split.text(), "No conversation \u2014 found");
    // A sequence the stream never completes is shown as one replacement character.
    StderrTail cut;
    cut.append("end \xF0\x9F");
    EXPECT_EQ(cut.text(), "end ");
    cut.finish();
    EXPECT_EQ(cut.text(), "end \uFFFD");
}

TEST(CliLlm, AvailableEnginesAreThoseFoundInTableOrder) {
    test::TempDir dir;
    test::EnvOverride home("HOME", (dir / "home").string());
    test::EnvOverride path("PATH", dir.folder("bin").string());
    test::write_script(dir / "bin" / "codex", "exit 0\n");
    test::write_script(dir / "bin" / "claude", "exit 0\n");
    for (const char* other : {"gemini", "copilot"})
        if (program_paths::find_program(other)) GTEST_SKIP() << other << " is installed on this machine outside PATH";
    EXPECT_EQ(available_engines(), (std::vector<std::string>{"claude", "codex"}));
    EXPECT_EQ(resolve_cli_program("claude"), (dir / "bin" / "claude").string());
    EXPECT_EQ(resolve_cli_program("gemini"), "gemini");
}

TEST(CliLlm, RunsRegisterUnderTheTurnAndCountForTheRemoteJob) {
    auto scope = chat_turn::TurnScope::enter("conv-reg", "turn-1", chat_turn::TurnKind::Cli);
    ASSERT_TRUE(scope);
    int stopped = 0;
    chat_turn::CURRENT_TURN.scope(scope->turn(), [&] {
        chat_turn::InFlight first = register_cli_run([&] { ++stopped; });
        chat_turn::InFlight second = register_cli_run([&] { stopped += 10; });
        EXPECT_NE(first.seq(), second.seq());
        { chat_turn::InFlight gone = std::move(second); }
        auto outcome = chat_turn::stop_turn("conv-reg", "turn-1");
        EXPECT_EQ(outcome.stopped_tools.size(), 1u) << "only the registration still in flight is stopped";
    });
    EXPECT_EQ(stopped, 1);

    run_scope::set_running_job(run_scope::RunningJob{"remote-job-42", "example.com"});
    const auto before = run_scope::remote_job_cli_runs.load();
    {
        RemoteJobMark counted = mark_remote_job_run("remote-job-42");
        RemoteJobMark other = mark_remote_job_run("remote-job-4");
        EXPECT_TRUE(counted.counted());
        EXPECT_FALSE(other.counted());
        EXPECT_EQ(run_scope::remote_job_cli_runs.load(), before + 1);
    }
    EXPECT_EQ(run_scope::remote_job_cli_runs.load(), before);
    run_scope::set_running_job(std::nullopt);
}

}  // namespace
}  // namespace qir::cli_llm

// A command-line turn's requests to the owner: a read-only Codex turn asking to write in a
// folder (the folder checked, the card with the owner check, the grant for this conversation
// alone, the one re-run), the workspaces an engine made, the refusal told to the next turn and
// the sessions forgotten when the engine changes.
#include "conversation/chat_cli.hpp"

#include "conversation/write_grants.hpp"
#include "engines/cli/cli_llm.hpp"
#include "engines/cli/cli_llm_claude.hpp"
#include "engines/tool_calls/denials.hpp"
#include "protection/fs_scope.hpp"
#include "protection/local_auth.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"
#include "support/build_paths.hpp"
#include "support/env_override.hpp"
#include "support/fake_claude.hpp"
#include "support/temp_dir.hpp"
#include "tools/approval_actions.hpp"
#include "tools/approval_gate.hpp"
#include "turns/chat_turn.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <mutex>

namespace qir::chat_cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The codex stand-in: a read-only run answers with a write request for the folder named in
// the file "request"; a writable run says where it runs. Every launch leaves its argument list.
constexpr const char* WRITES_CODEX = R"SH(REC="{0}/codex-$$"; mkdir -p "$REC"
for a in "$@"; do printf '%s\n' "$a"; done > "$REC/argv"
if [ "$1" = "--disable" ]; then while [ "$1" != "mcp" ]; do shift; done; fi
if [ "$1" = "mcp" ]; then echo '[]'; exit 0; fi
cat > "$REC/stdin"
if grep -qx workspace-write "$REC/argv"; then printf 'wrote in %s' "$PWD"; else printf '[QIR-REQUEST-WRITE: %s]' "$(cat "{1}")"; fi
)SH";

class CliWrites : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin);
        fs::create_directories(home);
        test::write_script(bin / "codex", fmt::format(WRITES_CODEX, records.string(), request_file.string()));
        auto conn = db::open_encrypted(dir.path() / "qir_cache.db", "");
        ASSERT_TRUE(conn) << conn.error().message;
        database = db::manage(app, std::move(*conn));
        app.state().manage(queue);
        app.state().manage(grants);
        app.events().listen([this](const shell::Event& e) {
            std::lock_guard guard(lock);
            seen.emplace_back(e.name, json::parse(e.payload_json));
        });
    }
    void TearDown() override {
        for (const char* key : {"conv-w1", "conv-w2", "conv-w3", "conv-w4"}) {
            cli_llm::clear_cli_sessions(key);
            cli_llm::conversation_workspaces()->erase(key);
            (void)denials::take_cli_denied_tool(key);
        }
    }

    Result<json> turn(const std::string& conversation, const std::string& engine = "codex") {
        shell::Payload payload = json{{"message", "Make the file"}, {"conversationId", conversation}, {"history", json::array()},
                                      {"engine", engine},           {"model", ""},                   {"effort", "auto"},
                                      {"siteDomain", ""},           {"siteProducts", json::array()}, {"attachments", json::array()}};
        return chat_cli(app, shell::Args("chat_cli", payload));
    }
    std::vector<json> named(const std::string& name, const std::string& conversation = "") {
        std::lock_guard guard(lock);
        std::vector<json> out;
        for (const auto& [event, payload] : seen)
            if (event == name && (conversation.empty() || payload.value("conversation_id", "") == conversation)) out.push_back(payload);
        return out;
    }
    // The argument lists of the engine's turns (not its server listings), in launch order.
    std::vector<std::vector<std::string>> turn_launches() {
        std::vector<std::pair<fs::file_time_type, std::vector<std::string>>> found;
        if (!fs::exists(records)) return {};
        for (const auto& entry : fs::directory_iterator(records)) {
            if (!fs::exists(entry.path() / "stdin")) continue;
            std::vector<std::string> argv;
            std::istringstream lines(test::read_file(entry.path() / "argv"));
            for (std::string line; std::getline(lines, line);) argv.push_back(line);
            found.emplace_back(fs::last_write_time(entry.path() / "stdin"), argv);
        }
        std::ranges::sort(found, {}, &decltype(found)::value_type::first);
        std::vector<std::vector<std::string>> out;
        for (auto& [time, argv] : found) out.push_back(std::move(argv));
        return out;
    }
    static bool has(const std::vector<std::string>& argv, std::string_view word) { return std::ranges::find(argv, word) != argv.end(); }
    void ask_for(const std::string& folder) { test::write_file(request_file, folder); }
    // Waits for the card of the conversation's request and answers it.
    json card_for(const std::string& conversation) {
        EXPECT_TRUE(test::wait_until([&] { return !named("approval-requested", conversation).empty(); }));
        auto cards = named("approval-requested", conversation);
        return cards.empty() ? json() : cards.back();
    }

    test::TempDir dir;
    fs::path bin = dir.path() / "bin";
    fs::path home = dir.path() / "home";
    fs::path records = dir.path() / "records";
    fs::path request_file = dir.path() / "request";
    test::EnvOverride path_env{"PATH", bin.string() + ":/usr/bin:/bin"};
    test::EnvOverride home_env{"HOME", home.string()};
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    std::shared_ptr<db::DbState> database;
    std::shared_ptr<approval_gate::ApprovalQueueState> queue = std::make_shared<approval_gate::ApprovalQueueState>();
    std::shared_ptr<write_grants::WriteGrantsState> grants = std::make_shared<write_grants::WriteGrantsState>();
    std::mutex lock;  // guards seen
    std::vector<std::pair<std::string, json>> seen;
};

TEST_F(CliWrites, AnApprovedFolderIsWritableForOneReRunOfThisConversationOnly) {
    const fs::path project = fs::canonical(dir.folder("project"));
    ask_for(project.string());
    auto running = std::async(std::launch::async, [&] { return turn("conv-w1"); });
    json card = card_for("conv-w1");
    ASSERT_TRUE(card.is_object());
    EXPECT_EQ(card["tool_name"], "grant_folder_write_access");
    EXPECT_EQ(card["input"]["path"], project.string());
    const std::string id = card["id"];

    // The owner check stands before the grant: no token, no approval.
    auto unchecked = approval_actions::approve(app, id, std::nullopt);
    ASSERT_FALSE(unchecked);
    EXPECT_NE(unchecked.error().find("confirm it's you"), std::string::npos) << unchecked.error();
    ASSERT_TRUE(local_auth::load_shim(test::local_auth_testshim()));
    test::EnvOverride answer{"QIR_TEST_LOCAL_AUTH_ANSWER", "yes"};
    shell::Payload verify = json{{"reason", "Confirm it's you"}, {"tool", "grant_folder_write_access"}};
    auto token = local_auth::local_auth_verify(app, shell::Args("local_auth_verify", verify));
    ASSERT_TRUE(token) << token.error();
    ASSERT_TRUE(approval_actions::approve(app, id, token->get<std::string>()));

    auto reply = running.get();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "wrote in " + project.string());
    auto launches = turn_launches();
    ASSERT_EQ(launches.size(), 2u) << "the request, then one re-run";
    EXPECT_TRUE(has(launches[0], "read-only"));
    EXPECT_TRUE(has(launches[1], "workspace-write"));
    EXPECT_EQ(named("granted-roots-updated").size(), 1u);
    auto done = named("chat-stream-done", "conv-w1");
    ASSERT_EQ(done.size(), 1u) << "one end event for the turn";
    EXPECT_EQ(done[0]["full_content"], "wrote in " + project.string());
    EXPECT_EQ(write_grants::granted_folder(app, "conv-w1", "codex"), project.string());

    // Another conversation asks again and is still read-only; here the owner declines.
    auto other = std::async(std::launch::async, [&] { return turn("conv-w2"); });
    json second = card_for("conv-w2");
    ASSERT_TRUE(second.is_object());
    ASSERT_TRUE(approval_actions::reject(app, second["id"]));
    auto declined = other.get();
    ASSERT_TRUE(declined) << declined.error();
    EXPECT_EQ(*declined, fmt::format(fmt::runtime(write_grants::NOT_GRANTED), project.string()));
    launches = turn_launches();
    ASSERT_EQ(launches.size(), 3u) << "no re-run after a refusal";
    EXPECT_TRUE(has(launches[2], "read-only"));
    EXPECT_EQ(named("chat-stream-done", "conv-w2").size(), 1u);
    EXPECT_EQ(named("granted-roots-updated").size(), 1u);
    EXPECT_EQ(write_grants::granted_folder(app, "conv-w2", "codex"), std::nullopt);

    // The first conversation's next turn writes there at once.
    auto next = turn("conv-w1");
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(*next, "wrote in " + project.string());
    EXPECT_EQ(named("approval-requested").size(), 2u);
}

TEST_F(CliWrites, FoldersThatCannotBeGrantedAreRefusedWithASentence) {
    const fs::path project = fs::canonical(dir.folder("real-project"));
    const fs::path link = dir.path() / "linked";
    fs::create_directory_symlink(project, link);
    struct Case {
        std::string requested;
        std::string sentence;
    };
    const Case cases[] = {
        {"/", fmt::format(fmt::runtime(write_grants::TOO_WIDE), "/")},
        {home.string(), fmt::format(fmt::runtime(write_grants::TOO_WIDE), fs::canonical(home).string())},
        {"relative/folder", fmt::format(fmt::runtime(write_grants::NOT_ABSOLUTE), "relative/folder")},
        {(dir.path() / "missing").string(), fmt::format(fmt::runtime(write_grants::NOT_A_FOLDER), (dir.path() / "missing").string())},
    };
    std::size_t launches = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        ask_for(c.requested);
        auto reply = turn("conv-w3");
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(*reply, c.sentence);
        EXPECT_EQ(turn_launches().size(), ++launches) << "no re-run";
    }
    EXPECT_TRUE(named("approval-requested").empty());
    EXPECT_EQ(named("chat-stream-done", "conv-w3").size(), std::size(cases));

    // A link is asked for as its target.
    ask_for(link.string());
    auto running = std::async(std::launch::async, [&] { return turn("conv-w3"); });
    json card = card_for("conv-w3");
    ASSERT_TRUE(card.is_object());
    EXPECT_EQ(card["input"]["path"], project.string());
    ASSERT_TRUE(approval_actions::reject(app, card["id"]));
    ASSERT_TRUE(running.get());

    // A folder the file tools may already use is granted without a card.
    ASSERT_TRUE(fs_scope::store_granted_roots(app, {project.string()}));
    ask_for((project).string());
    auto granted = turn("conv-w3");
    ASSERT_TRUE(granted) << granted.error();
    EXPECT_EQ(*granted, "wrote in " + project.string());
    EXPECT_EQ(named("approval-requested").size(), 1u);
    EXPECT_EQ(named("granted-roots-updated").size(), 1u);
}

// A folder granted to Codex stays Codex's: a Gemini turn of the same conversation runs where
// it would have run without the grant, read-only.
TEST_F(CliWrites, AGrantToCodexDoesNotReachAnotherEngine) {
    test::write_script(bin / "gemini", fmt::format(R"SH(REC="{0}/gemini-$$"; mkdir -p "$REC"
for a in "$@"; do printf '%s\n' "$a"; done > "$REC/argv"
cat > "$REC/stdin"; printf 'ran in %s' "$PWD")SH",
                                                   records.string()));
    const fs::path project = fs::canonical(dir.folder("granted-project"));
    ASSERT_TRUE(fs_scope::store_granted_roots(app, {project.string()}));
    ask_for(project.string());
    auto codex = turn("conv-w4");
    ASSERT_TRUE(codex) << codex.error();
    EXPECT_EQ(*codex, "wrote in " + project.string());

    auto gemini = turn("conv-w4", "gemini");
    ASSERT_TRUE(gemini) << gemini.error();
    EXPECT_EQ(*gemini, "ran in " + fs::canonical(home).string());
    auto codex_again = turn("conv-w4");
    ASSERT_TRUE(codex_again) << codex_again.error();
    EXPECT_EQ(*codex_again, "wrote in " + project.string());
}

// Claude Code: a marker line asks the owner about the new workspace and writes nothing; a
// refusal is told at the head of the next turn only; a change of engine starts afresh.
TEST(ChatCliClaude, MarkersRefusalsAndEngineChanges) {
    test::FakeClaude fake;
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    std::mutex events_lock;
    std::vector<std::pair<std::string, json>> events;
    app.events().listen([&](const shell::Event& e) {
        std::lock_guard guard(events_lock);
        events.emplace_back(e.name, json::parse(e.payload_json));
    });
    const fs::path made = dir.folder("new-site");
    const std::string registry = json{{"workspaces", json::array()}}.dump();
    ASSERT_TRUE(settings::write_string(app, "qir_workspaces", registry));
    auto init_with_session = [](const std::string& session) {
        json init = test::claude_init();
        init["session_id"] = session;
        return init;
    };
    auto result_with_session = [](const std::string& text, const std::string& session) {
        json result = test::claude_result(text);
        result["session_id"] = session;
        return result;
    };
    fake.script(json::array({
        json::array({json{{"emit", init_with_session("s-1")}}, json{{"emit", result_with_session("Made it.\nQIR_WORKSPACE_CREATED: " + made.string(), "s-1")}}}),
        json::array({json{{"emit", init_with_session("s-1")}}, json{{"emit", result_with_session("Second.", "s-1")}}}),
        json::array({json{{"emit", init_with_session("s-1")}}, json{{"emit", result_with_session("Third.", "s-1")}}}),
        json::array({json{{"emit", init_with_session("s-2")}}, json{{"emit", result_with_session("Fourth.", "s-2")}}}),
    }));
    auto turn = [&](const std::string& engine) {
        shell::Payload payload = json{{"message", "Go on"},   {"conversationId", "conv-cc"}, {"history", json::array()},
                                      {"engine", engine},     {"model", ""},                 {"effort", "auto"},
                                      {"siteDomain", ""},     {"siteProducts", json::array()}, {"attachments", json::array()}};
        return chat_cli(app, shell::Args("chat_cli", payload));
    };

    auto first = turn("claude");
    ASSERT_TRUE(first) << first.error();
    {
        std::lock_guard guard(events_lock);
        auto asked = std::ranges::find_if(events, [](const auto& e) { return e.first == "workspace-add-requested"; });
        ASSERT_NE(asked, events.end());
        EXPECT_EQ(asked->second["path"], made.string());
        EXPECT_EQ(asked->second["name"], "new-site");
    }
    EXPECT_EQ(settings::get_string(app, "qir_workspaces"), registry) << "only the owner registers a workspace";

    // The refusal of turn 1 (as the gateway stores it) heads turn 2's prompt, not turn 3's.
    denials::store_denial("conv-cc", denials::DeniedTool{"torvan_publish", 0});
    ASSERT_TRUE(turn("claude"));
    ASSERT_TRUE(turn("claude"));
    std::string second = fake.launch(1)["stdin"];
    std::string third = fake.launch(2)["stdin"];
    EXPECT_TRUE(second.starts_with("[Your previous action `torvan_publish` in this conversation was not performed")) << second;
    EXPECT_TRUE(second.ends_with("Go on")) << second;
    EXPECT_EQ(third, "Go on");
    std::vector<std::string> resumed = fake.launch(2)["argv"];
    EXPECT_NE(std::ranges::find(resumed, "--resume"), resumed.end()) << "the same engine resumes its session";

    // Another engine in between: the next Claude turn starts a fresh session.
    ASSERT_FALSE(turn("gemini")) << "no gemini here";
    ASSERT_TRUE(turn("claude"));
    std::vector<std::string> fresh = fake.launch(3)["argv"];
    EXPECT_EQ(std::ranges::find(fresh, "--resume"), fresh.end());
    cli_llm::clear_cli_sessions("conv-cc");
    cli_llm::conversation_workspaces()->erase("conv-cc");
}

}  // namespace
}  // namespace qir::chat_cli

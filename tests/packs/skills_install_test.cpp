// Installing pack files against a real SQLCipher database: every step, the failures that
// must leave everything as it was, the install hook inside its workspace, the status row,
// the event and the index.
#include "packs/skills.hpp"

#include "core/log.hpp"
#include "mcp/mcp.hpp"
#include "packs/pack_files.hpp"
#include "packs/skills_archive.hpp"
#include "packs/skills_format.hpp"
#include "packs/skills_install.hpp"
#include "packs/skills_store.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/db_schema.hpp"
#include "storage/memory_vault.hpp"
#include "storage/settings.hpp"
#include "storage/signing.hpp"
#include "support/db_keys.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <sys/resource.h>
#include <sys/wait.h>
#include <csignal>
#include <thread>
#include <unistd.h>

namespace qir {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

// A live server known only by its id and name (no connection).
void add_live_server(mcp::McpState& state, const std::string& id, const std::string& name) {
    mcp::LiveMcpServer server;
    server.id = id;
    server.name = name;
    (void)mcp::insert_live_server(state, id, std::move(server));  // a new id: nothing replaced
}

// Everything an install may change: the files under the pack root (kind and bytes), both
// tables' rows and the full-text index's own stored blocks.
struct Snapshot {
    std::map<std::string, std::string> files;
    std::vector<std::string> status_rows;
    std::vector<std::string> index_rows;
    std::vector<std::string> fts_blocks;
    bool operator==(const Snapshot&) const = default;
};

class SkillsInstall : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir.path() / "data";
        workspace = dir.path() / "workspace";
        outside = dir.path() / "outside";
        fs::create_directories(data);
        fs::create_directories(workspace);
        fs::create_directories(outside);
        log_file = dir.path() / "test.log";
        log::configure({.file = log_file, .max_file_bytes = 1 << 20, .to_stdout = false});
        clock = std::make_shared<rt::ManualClock>(rt::WallTime{} + std::chrono::seconds(1'780'000'000) + std::chrono::milliseconds(250));
        rt::set_clock(clock);
        vault = test::install_memory_vault(json{{signing::SEED_ENTRY, test::RFC_SEED_2}}.dump());
        app = std::make_unique<shell::App>(shell::Paths{data, dir.path() / "logs"});
        ASSERT_TRUE(settings::store_set(*app, "workspace_path", workspace.string()));
        auto conn = db::open_encrypted(data / "qir_cache.db", test::raw_db_key('c'));
        ASSERT_TRUE(conn) << conn.error().message;
        ASSERT_TRUE(db::migrate_schema(conn->get()));
        state = db::manage(*app, std::move(*conn));
        app->events().listen([this](const shell::Event& e) {
            std::lock_guard guard(events_lock);
            events.push_back(e);
        });
    }
    void TearDown() override {
        rt::settle();
        rt::set_clock(nullptr);
        log::configure({});
        test::install_memory_vault();
    }

    fs::path packs() const { return data / "skill-packs"; }

    fs::path write_pack_file(const std::string& name, const std::string& text) {
        fs::path file = dir.path() / "files" / name;
        test::write_file(file, text);
        return file;
    }
    fs::path write_pack_document(const std::string& name, const ordered_json& document) { return write_pack_file(name, document.dump(2)); }

    std::vector<std::string> rows(const std::string& sql) {
        auto conn = state->lock();
        auto stmt = db::Statement::prepare(conn, sql);
        EXPECT_TRUE(stmt) << stmt.error();
        std::vector<std::string> out;
        while (true) {
            auto step = stmt->step();
            if (!step || !*step) break;
            out.push_back(stmt->column_text(0).value_or("<null>"));
        }
        return out;
    }

    Snapshot snapshot() {
        Snapshot s;
        if (fs::exists(packs()))
            for (const auto& entry : fs::recursive_directory_iterator(packs())) {
                std::string key = fs::relative(entry.path(), packs()).string();
                s.files[key] = entry.is_regular_file() ? "file:" + test::read_file(entry.path()) : "dir";
            }
        s.status_rows = rows("SELECT json_array(pack_id, pack_name, status, installed_at, error, result_json) FROM pack_install_status ORDER BY pack_id");
        s.index_rows = rows("SELECT json_array(rowid, pack_id, name, description, tags, triggers, category, pack_type, always_loaded, version, indexed_at) "
                            "FROM pack_index ORDER BY pack_id");
        s.fts_blocks = rows("SELECT id || ':' || hex(block) FROM pack_index_fts_data ORDER BY id");
        return s;
    }

    // FTS5 compares its index with the rows of pack_index itself.
    void expect_index_consistent() {
        auto conn = state->lock();
        auto checked = db::exec(conn, "INSERT INTO pack_index_fts(pack_index_fts, rank) VALUES('integrity-check', 1)");
        EXPECT_TRUE(checked) << checked.error();
    }

    std::vector<std::string> search(const std::string& query) {
        auto conn = state->lock();
        auto stmt = db::Statement::prepare(conn, "SELECT p.pack_id FROM pack_index_fts JOIN pack_index p ON p.rowid = pack_index_fts.rowid "
                                                 "WHERE pack_index_fts MATCH ?1");
        EXPECT_TRUE(stmt);
        EXPECT_TRUE(stmt->bind_text(1, query));
        std::vector<std::string> ids;
        while (true) {
            auto step = stmt->step();
            if (!step || !*step) break;
            ids.push_back(stmt->column_text(0).value_or(""));
        }
        return ids;
    }

    std::vector<shell::Event> taken_events() {
        std::lock_guard guard(events_lock);
        return std::exchange(events, {});
    }

    std::string log_text() { return fs::exists(log_file) ? test::read_file(log_file) : ""; }

    test::TempDir dir;
    fs::path data, workspace, outside, log_file;
    std::shared_ptr<rt::ManualClock> clock;
    std::shared_ptr<test::MemoryVaultState> vault;
    std::unique_ptr<shell::App> app;
    std::shared_ptr<db::DbState> state;
    std::mutex events_lock;  // guards events
    std::vector<shell::Event> events;
};

TEST_F(SkillsInstall, APlainFileInstallsEveryFileRecordsItsStatusAndIndexesIt) {
    auto document = test::pack_document("crm", "CRM Helper", {{"tags", {"sales", "crm"}}});
    document["context_files"].push_back({{"filename", "../guide.md"}, {"content", "Guide"}});
    auto installed = skills::install_pack_file(*app, write_pack_document("crm.qirpack", document));
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(installed->id, "crm");
    EXPECT_EQ(installed->name, "CRM Helper");

    auto content = skills::parse_pack_content(document.dump());
    ASSERT_TRUE(content);
    fs::path folder = packs() / "crm";
    EXPECT_EQ(test::read_file(folder / "manifest.json"), *skills::manifest_to_json(content->manifest));
    EXPECT_EQ(test::read_file(folder / "index.md"), "# CRM Helper\n");
    EXPECT_EQ(test::read_file(folder / "commands.json"), *skills::commands_to_json(content->commands));
    EXPECT_EQ(test::read_file(folder / "procedures" / "run.json"), *skills::procedure_to_json(content->procedures[0]));
    EXPECT_EQ(test::read_file(folder / "context" / "notes.md"), "N");
    EXPECT_EQ(test::read_file(folder / "context" / "guide.md"), "Guide");
    EXPECT_FALSE(fs::exists(packs() / ".staging-crm"));

    EXPECT_EQ(rows("SELECT json_array(pack_id, pack_name, status, installed_at, error, result_json) FROM pack_install_status"),
              std::vector<std::string>{R"(["crm","CRM Helper","complete","2026-05-28T20:26:40.250+00:00",null,"{\"note\":\"no on_install hook\"}"])"});
    EXPECT_TRUE(taken_events().empty()) << "a pack without a hook is not announced";
    EXPECT_EQ(search("sales"), std::vector<std::string>{"crm"});
    expect_index_consistent();
}

TEST_F(SkillsInstall, AnIdWithADotInstallsUnderItsCleanedId) {
    auto installed = skills::install_pack_file(*app, write_pack_document("dotted.qirpack", test::pack_document("my.pack", "Dotted")));
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(installed->id, "mypack");
    EXPECT_FALSE(fs::exists(packs() / "my.pack"));
    EXPECT_EQ(skills::read_manifest(*app, "mypack")->id, "mypack");
    EXPECT_EQ(rows("SELECT pack_id FROM pack_install_status"), std::vector<std::string>{"mypack"});
    EXPECT_EQ(rows("SELECT pack_id FROM pack_index"), std::vector<std::string>{"mypack"});
    expect_index_consistent();
}

TEST_F(SkillsInstall, AReinstallReplacesTheWholeFolderAndKeepsOneIndexEntry) {
    auto first = test::pack_document("crm", "CRM", {{"description", "Track the pipeline"}});
    first["context_files"].push_back({{"filename", "old.md"}, {"content", "old"}});
    ASSERT_TRUE(skills::install_pack_file(*app, write_pack_document("a.qirpack", first)));
    expect_index_consistent();

    clock->advance(std::chrono::minutes(5));
    auto second = test::pack_document("crm", "CRM", {{"description", "Follow up with customers"}});
    second["procedures"][0]["id"] = "other";
    ASSERT_TRUE(skills::install_pack_file(*app, write_pack_document("b.qirpack", second)));
    EXPECT_FALSE(fs::exists(packs() / "crm" / "context" / "old.md"));
    EXPECT_FALSE(fs::exists(packs() / "crm" / "procedures" / "run.json"));
    EXPECT_TRUE(fs::exists(packs() / "crm" / "procedures" / "other.json"));
    EXPECT_TRUE(search("pipeline").empty());
    EXPECT_EQ(search("customers"), std::vector<std::string>{"crm"});
    EXPECT_EQ(rows("SELECT installed_at FROM pack_install_status"), std::vector<std::string>{"2026-05-28T20:31:40.250+00:00"});
    expect_index_consistent();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(packs())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"crm"}) << "no staging or replaced copy is left";
}

TEST_F(SkillsInstall, EveryRefusedFileLeavesFoldersStatusAndIndexAsTheyWere) {
    ASSERT_TRUE(skills::install_pack_file(*app, write_pack_document("crm.qirpack", test::pack_document("crm", "CRM"))));
    auto key = signing::SigningKey::from_seed(test::seed_bytes(test::RFC_SEED_1));
    ASSERT_TRUE(key);
    auto value = skills::pack_content_to_json(*skills::parse_pack_content(test::pack_document("crm", "CRM v2").dump()));
    ASSERT_TRUE(value);
    auto signed_pack = skills::sign_pack_content(*value, *key, "QIR (this device)", "2026-03-01T00:00:00+00:00");
    ASSERT_TRUE(signed_pack);
    std::string tampered = test::signed_file_text(*signed_pack);
    tampered.replace(tampered.find("CRM v2"), 6, "CRM v3");
    ordered_json no_signed_at = ordered_json::parse(test::signed_file_text(*signed_pack));
    no_signed_at.erase("signed_at");
    // Read as a plain document, it lacks its first member, noticed at the closing brace.
    std::string no_signed_at_text = no_signed_at.dump(2);
    auto last_line = std::to_string(std::count(no_signed_at_text.begin(), no_signed_at_text.end(), '\n') + 1);
    auto long_procedure = test::pack_document("crm", "CRM");
    long_procedure["procedures"][0]["steps"] = ordered_json::array();
    for (int i = 0; i < 21; ++i) long_procedure["procedures"][0]["steps"].push_back({{"action", "tool"}, {"description", "s"}});
    auto with_preset = test::pack_document("crm", "CRM", {{"kestrum_preset", {{"id", "x"}}}});

    struct Case {
        const char* what;
        fs::path file;
        std::string error;
    };
    const Case cases[] = {
        {"a missing file", dir.path() / "files" / "missing.qirpack", "File does not exist"},
        {"text that is not UTF-8", write_pack_file("latin1.qirpack", "{\"manifest\": \"caf\xe9\"}"),
         "Failed to read .qirpack file: stream did not contain valid UTF-8"},
        {"bad JSON", write_pack_file("bad.qirpack", "{\n  \"manifest\": {\n    \"id\": \"crm\"\n    \"name\": \"CRM\"\n  }\n}"),
         "Invalid .qirpack file: expected `,` or `}` at line 4 column 5"},
        {"a tampered signed file", write_pack_file("tampered.qirpack", tampered),
         "Refused tampered QIRPack: ⚠ Signature INVALID — this QIRPack was altered or is not authentic."},
        {"a signed file without signed_at", write_pack_file("no-date.qirpack", no_signed_at_text),
         "Invalid .qirpack file: missing field `manifest` at line " + last_line + " column 1"},
        {"21 steps", write_pack_document("long.qirpack", long_procedure), "Procedure 'run' has too many steps (max 20)"},
        {"a broken preset", write_pack_document("preset.qirpack", with_preset), "kestrum_preset: missing field `name`"},
        {"a folder", dir.path(), "Failed to read .qirpack file: Is a directory"},
    };
    taken_events();
    Snapshot before = snapshot();
    ASSERT_FALSE(before.status_rows.empty());
    ASSERT_FALSE(before.fts_blocks.empty());
    for (const Case& c : cases) {
        clock->advance(std::chrono::seconds(1));
        auto result = skills::install_pack_file(*app, c.file);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), c.error) << c.what;
        EXPECT_TRUE(snapshot() == before) << c.what;
        expect_index_consistent();
    }
    EXPECT_TRUE(taken_events().empty());
}

TEST_F(SkillsInstall, APackWithAValidPresetInstallsAndOneWithARepeatedMemberDoesNot) {
    ordered_json preset = {{"id", "shop"}, {"name", "Shop"}, {"version", "1.0.0"}, {"rules", "Use the shop's style."}};
    ASSERT_TRUE(skills::install_pack_file(*app, write_pack_document("ok.qirpack", test::pack_document("crm", "CRM", {{"kestrum_preset", preset}}))));
    EXPECT_TRUE(fs::is_directory(skills::packs_dir(*app) / "crm"));

    // A generic reader would keep one of the two ids; the preset check sees both.
    std::string text = test::pack_document("dup", "Dup", {{"kestrum_preset", preset}}).dump(2);
    std::size_t at = text.find("\"id\": \"shop\"");
    ASSERT_NE(at, std::string::npos);
    text.insert(at, "\"id\": \"other\", ");
    auto refused = skills::install_pack_file(*app, write_pack_file("dup.qirpack", text));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "kestrum_preset: duplicate field `id`");
    EXPECT_FALSE(fs::exists(skills::packs_dir(*app) / "dup"));
}

// Runs an install in a child process whose files may not grow past 4 KiB, so that writing
// the new folder fails part-way (root ignores permission bits, but not this limit).
std::string install_with_small_file_limit(shell::App& app, const fs::path& file) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto result = skills::install_pack_file(app, file);
        std::string text = result ? "installed" : result.error();
        (void)!::write(pipe_fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

TEST_F(SkillsInstall, AFailureWhileWritingTheNewFolderKeepsTheInstalledPack) {
    ASSERT_TRUE(skills::install_pack_file(*app, write_pack_document("crm.qirpack", test::pack_document("crm", "CRM"))));
    auto bigger = test::pack_document("crm", "CRM v2");
    bigger["context_files"].push_back({{"filename", "big.md"}, {"content", std::string(10000, 'b')}});
    fs::path file = write_pack_document("bigger.qirpack", bigger);
    Snapshot before = snapshot();

    EXPECT_EQ(install_with_small_file_limit(*app, file), "Failed to write context file: File too large");
    EXPECT_TRUE(snapshot() == before);
    EXPECT_EQ(skills::read_manifest(*app, "crm")->name, "CRM");
    expect_index_consistent();

    // Without the limit the same file installs.
    ASSERT_TRUE(skills::install_pack_file(*app, file));
    EXPECT_EQ(skills::read_manifest(*app, "crm")->name, "CRM v2");
    expect_index_consistent();
}

TEST_F(SkillsInstall, AHookedPackIsAnnouncedWithItsReportAndTheReportIsStored) {
    auto mcp = app->state().manage(std::make_shared<mcp::McpState>());
    add_live_server(*mcp, "my-github-server", "Code");
    add_live_server(*mcp, "mail", "GMAIL");
    fs::create_directories(workspace / "exists");
    test::write_file(workspace / "keep.md", "the user's own");
    ordered_json hook = {{"scaffold_dirs", {"<workspace>/out/reports", "<workspace>/exists"}},
                         {"default_files", {{{"path", "<workspace>/notes/readme.md"}, {"content", "Read me"}},
                                            {{"path", "<workspace>/keep.md"}, {"content", "replaced?"}}}}};
    auto installed = skills::install_pack_file(*app, write_pack_document("hooked.qirpack", test::pack_document("hooked", "Hooked", {{"on_install", hook}})));
    ASSERT_TRUE(installed) << installed.error();

    const std::string w = workspace.string();
    json report = {{"scaffolded_dirs", {w + "/out/reports"}},
                   {"defaults_written", {w + "/notes/readme.md"}},
                   {"mcp_status", {{{"server", "gmail"}, {"connected", true}},
                                   {{"server", "outlook"}, {"connected", false}},
                                   {{"server", "apple-mail"}, {"connected", false}},
                                   {{"server", "google-calendar"}, {"connected", false}},
                                   {{"server", "filesystem"}, {"connected", false}},
                                   {{"server", "system-automation"}, {"connected", false}},
                                   {{"server", "web-search"}, {"connected", false}},
                                   {{"server", "github"}, {"connected", true}}}}};
    auto seen = taken_events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "skill-pack-installed");
    EXPECT_EQ(json::parse(seen[0].payload_json), (json{{"pack_id", "hooked"}, {"pack_name", "Hooked"}, {"install_result", report}}));
    EXPECT_EQ(rows("SELECT result_json FROM pack_install_status"), std::vector<std::string>{report.dump()});
    EXPECT_TRUE(fs::is_directory(workspace / "out" / "reports"));
    EXPECT_EQ(test::read_file(workspace / "notes" / "readme.md"), "Read me");
    EXPECT_EQ(test::read_file(workspace / "keep.md"), "the user's own");
    EXPECT_THAT(log_text(), HasSubstr("[install-hook] scaffolded 1 dirs, wrote 1 defaults, checked 8 servers\n"));
    expect_index_consistent();
}

TEST_F(SkillsInstall, HookEntriesThatLeaveTheWorkspaceWriteNothing) {
    fs::create_directory_symlink(outside, workspace / "link");
    fs::create_symlink(outside / "planted.md", workspace / "dangling.md");
    test::write_file(outside / "target.md", "outside text");
    fs::create_symlink(outside / "target.md", workspace / "existing-link.md");
    skills::InstallHook hook;
    hook.scaffold_dirs = {"<workspace>/../outside/made", "/tmp/" + dir.path().filename().string() + "-abs", "<workspace>/link/made",
                          "<workspace>/a/../../outside/made2", "<workspace>", "<workspace>x/made", "relative/made", "<workspace>/ok"};
    hook.default_files = {{"<workspace>/../outside/a.md", "x"},  {"<workspace>/link/b.md", "x"},   {"<workspace>/dangling.md", "x"},
                          {"<workspace>/existing-link.md", "x"}, {"<workspace>/link/../c.md", "x"}, {"<workspace>/fine.md", "fine"}};

    auto report = skills::run_install_hook(*app, hook);
    EXPECT_EQ(report["scaffolded_dirs"], json::array({workspace.string() + "/ok"}));
    EXPECT_EQ(report["defaults_written"], json::array({workspace.string() + "/fine.md"}));
    EXPECT_EQ(report["mcp_status"], json::array()) << "no MCP state: nothing checked";

    std::vector<std::string> outside_entries;
    for (const auto& entry : fs::recursive_directory_iterator(outside)) outside_entries.push_back(entry.path().filename().string());
    EXPECT_EQ(outside_entries, std::vector<std::string>{"target.md"});
    EXPECT_EQ(test::read_file(outside / "target.md"), "outside text");
    EXPECT_FALSE(fs::exists(fs::path("/tmp") / (dir.path().filename().string() + "-abs")));
    EXPECT_FALSE(fs::exists("relative"));
    EXPECT_FALSE(fs::exists(workspace.string() + "x"));
    std::string log = log_text();
    EXPECT_THAT(log, HasSubstr("[install-hook] skipped <workspace>/../outside/made: it must stay inside the workspace folder\n"));
    EXPECT_THAT(log, HasSubstr("[install-hook] skipped <workspace>/link/b.md: it must stay inside the workspace folder\n"));
    EXPECT_THAT(log, HasSubstr("[install-hook] failed to write " + workspace.string() + "/dangling.md: something is already there\n"));
}

TEST_F(SkillsInstall, ABusyMcpStateGivesAnEmptyServerList) {
    auto mcp = app->state().manage(std::make_shared<mcp::McpState>());
    add_live_server(*mcp, "gmail", "gmail");
    std::promise<void> held, release;
    std::thread holder([&] {
        mcp::with_servers(*mcp, [&](const mcp::LiveServers&) {
            held.set_value();
            release.get_future().wait();
        });
    });
    held.get_future().wait();
    auto busy = skills::run_install_hook(*app, {});
    release.set_value();
    holder.join();
    EXPECT_EQ(busy["mcp_status"], json::array());
    auto free = skills::run_install_hook(*app, {});
    EXPECT_EQ(free["mcp_status"].size(), 8u);
    EXPECT_EQ(free["mcp_status"][0], (json{{"server", "gmail"}, {"connected", true}}));
}

// The pack's named servers are installed in the background; the build pins no program for
// this platform, so each install ends in the logged refusal, and no download is tried.
TEST_F(SkillsInstall, APackNamingAnOwnServerStartsItsInstallation) {
    auto document = test::pack_document("a", "A", {{"required_mcp_servers", {"murmex", "github"}}});
    ASSERT_TRUE(skills::install_pack_file(*app, write_pack_document("a.qirpack", document)).has_value());
    const std::string line = "[bundled-mcp] failed to install 'murmex': 'murmex' is not available for this platform (no pinned hash)\n";
    std::string log;
    for (int i = 0; i < 2000 && log.find(line) == std::string::npos; ++i) {
        rt::settle();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        log = log_text();
    }
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find("'github'"), std::string::npos) << "an id of no program is skipped";
}

}  // namespace
}  // namespace qir

// Start-up seeding of the shipped skill packs and the rebuild of the pack index, run against
// the packs this repository ships and against hand-made broken ones.
#include "app/packs.hpp"

#include "core/log.hpp"
#include "integrations/retired_integrations.hpp"
#include "packs/skills.hpp"
#include "packs/skills_format.hpp"
#include "shell/app.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "support/build_paths.hpp"
#include "support/db_keys.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>

namespace qir {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path SHIPPED = test::source_dir() / "resources" / "skill-packs" / "built";

std::string pack_file(const std::string& id, const std::string& name = "Pack") {
    nlohmann::ordered_json pack = {
        {"manifest", {{"id", id}, {"name", name}, {"description", "d"}, {"version", "1.0.0"}}},
        {"index", "# " + name + "\n"},
        {"procedures", nlohmann::json::array({{{"id", "run"}, {"name", "Run"}, {"description", ""}, {"trigger", "go"},
                                               {"steps", nlohmann::json::array()}}})},
        {"commands", nlohmann::json::array({{{"trigger", "go"}, {"procedure_id", "run"}, {"description", ""}}})},
        {"context_files", nlohmann::json::array({{{"filename", "notes.md"}, {"content", "N"}}})},
    };
    return pack.dump(2);
}

class AppPacks : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir.path() / "data";
        source = dir.path() / "shipped";
        fs::create_directories(data);
        fs::create_directories(source);
        log_file = dir.path() / "test.log";
        log::configure({.file = log_file, .max_file_bytes = 1 << 20, .to_stdout = false});
        app = std::make_unique<shell::App>(shell::Paths{data, dir.path() / "logs"});
    }
    void TearDown() override { log::configure({}); }

    void with_database() {
        auto conn = db::open_encrypted(data / "qir_cache.db", test::raw_db_key('b'));
        ASSERT_TRUE(conn) << conn.error().message;
        state = db::manage(*app, std::move(*conn));
    }

    // The log since the last call.
    std::string take_log() {
        std::string all = test::read_file(log_file);
        std::string fresh = all.substr(std::min(seen, all.size()));
        seen = all.size();
        return fresh;
    }

    fs::path packs() const { return data / "skill-packs"; }

    std::int64_t indexed_rows() {
        auto conn = state->lock();
        auto stmt = db::Statement::prepare(conn, "SELECT count(*) FROM pack_index");
        EXPECT_TRUE(stmt);
        EXPECT_TRUE(stmt->step());
        return stmt->column_int64(0);
    }

    test::TempDir dir;
    fs::path data;
    fs::path source;
    fs::path log_file;
    std::size_t seen = 0;
    std::unique_ptr<shell::App> app;
    std::shared_ptr<db::DbState> state;
};

TEST_F(AppPacks, TheShippedPacksSeedOnceAndTheirFilesMatchTheirDocuments) {
    app::seed_shipped_packs_from(*app, {SHIPPED});
    EXPECT_THAT(take_log(), HasSubstr("Seeded 3 bundled QIR Packs\n"));
    for (const char* id : {"summarize-a-folder", "weekly-report", "git-daily-standup"}) {
        auto pack = skills::parse_pack_content(test::read_file(SHIPPED / (std::string(id) + ".qirpack")));
        ASSERT_TRUE(pack) << id << ": " << pack.error();
        fs::path folder = packs() / id;
        EXPECT_EQ(test::read_file(folder / "manifest.json"), *skills::manifest_to_json(pack->manifest)) << id;
        EXPECT_EQ(test::read_file(folder / "index.md"), pack->index) << id;
        EXPECT_EQ(test::read_file(folder / "commands.json"), *skills::commands_to_json(pack->commands)) << id;
        for (const auto& procedure : pack->procedures)
            EXPECT_EQ(test::read_file(folder / "procedures" / (procedure.id + ".json")), *skills::procedure_to_json(procedure)) << id;
        for (const auto& file : pack->context_files) EXPECT_EQ(test::read_file(folder / "context" / file.filename), file.content) << id;
        EXPECT_FALSE(fs::exists(packs() / (std::string(".staging-") + id)));
    }

    app::seed_shipped_packs_from(*app, {SHIPPED});
    EXPECT_THAT(take_log(), Not(HasSubstr("Seeded")));
}

// The seeded packs are the user's private files now, as everything else in the data folder.
TEST_F(AppPacks, SeededPacksAreOwnerOnly) {
    app::seed_shipped_packs_from(*app, {SHIPPED});
    ASSERT_TRUE(fs::exists(packs() / "weekly-report" / "manifest.json"));
    auto mode = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    };
    EXPECT_EQ(mode(packs()), 0700u);
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(packs())) {
        SCOPED_TRACE(entry.path().string());
        if (entry.is_directory()) {
            EXPECT_EQ(mode(entry.path()), 0700u);
        } else {
            EXPECT_EQ(mode(entry.path()), 0600u);
            ++files;
        }
    }
    EXPECT_GT(files, 9);
}

// A manifest that is a FIFO is skipped by the index rebuild of start-up instead of holding it.
TEST_F(AppPacks, AFifoManifestDoesNotHoldTheIndexRebuild) {
    with_database();
    app::seed_shipped_packs_from(*app, {SHIPPED});
    fs::create_directories(packs() / "fifo");
    const fs::path fifo = packs() / "fifo" / "manifest.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    take_log();
    auto rebuilt = std::async(std::launch::async, [&] { app::rebuild_pack_index(*app); });
    bool ended = rebuilt.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) {
        int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets a stuck open go
        if (writer >= 0) ::close(writer);
    }
    ASSERT_TRUE(ended) << "the rebuild waited on the FIFO";
    rebuilt.get();
    EXPECT_EQ(indexed_rows(), 3);
}

TEST_F(AppPacks, ABrokenPackIsLoggedAndTheOthersAreStillSeeded) {
    test::write_file(source / "good.qirpack", pack_file("good"));
    test::write_file(source / "bad-id.qirpack", pack_file("..."));
    test::write_file(source / "not-json.qirpack", "{ nope");
    test::write_file(source / "readme.txt", pack_file("ignored"));
    app::seed_shipped_packs_from(*app, {source});
    std::string log = take_log();
    EXPECT_THAT(log, HasSubstr("[pack-seed] Invalid ID: '...'\n"));
    EXPECT_THAT(log, HasSubstr("[pack-seed] Invalid bundled pack " + (source / "not-json.qirpack").string() + ": "));
    EXPECT_THAT(log, HasSubstr("Seeded 1 bundled QIR Packs\n"));
    EXPECT_TRUE(fs::exists(packs() / "good" / "manifest.json"));
    EXPECT_FALSE(fs::exists(packs() / "ignored"));
}

TEST_F(AppPacks, ALeftoverStagingFolderIsReplacedAndThePackSeeded) {
    test::write_file(source / "good.qirpack", pack_file("good"));
    test::write_file(packs() / ".staging-good" / "procedures" / "stale.json", "{}");
    app::seed_shipped_packs_from(*app, {source});
    EXPECT_THAT(take_log(), HasSubstr("Seeded 1 bundled QIR Packs\n"));
    EXPECT_FALSE(fs::exists(packs() / ".staging-good"));
    EXPECT_TRUE(fs::exists(packs() / "good" / "procedures" / "run.json"));
    EXPECT_FALSE(fs::exists(packs() / "good" / "procedures" / "stale.json"));
}

TEST_F(AppPacks, AnInstalledPackIsNeverReplacedAndTheRetiredPackNeverSeeded) {
    test::write_file(source / "good.qirpack", pack_file("good", "Shipped name"));
    test::write_file(source / "retired.qirpack", pack_file(std::string(retired_integrations::SPONSOR_PACK_ID)));
    test::write_file(packs() / "good" / "manifest.json", "user's own");
    app::seed_shipped_packs_from(*app, {source});
    EXPECT_THAT(take_log(), Not(HasSubstr("Seeded")));
    EXPECT_EQ(test::read_file(packs() / "good" / "manifest.json"), "user's own");
    EXPECT_FALSE(fs::exists(packs() / retired_integrations::SPONSOR_PACK_ID));
}

TEST_F(AppPacks, AnIdThatNeedsCleaningSeedsUnderItsCleanedFolder) {
    test::write_file(source / "dotted.qirpack", pack_file("my.pack"));
    app::seed_shipped_packs_from(*app, {source});
    EXPECT_TRUE(fs::exists(packs() / "mypack" / "manifest.json"));
}

TEST_F(AppPacks, OnlyTheFirstExistingCandidateIsUsed) {
    fs::path second = dir.path() / "second";
    test::write_file(source / "one.qirpack", pack_file("one"));
    test::write_file(second / "two.qirpack", pack_file("two"));
    app::seed_shipped_packs_from(*app, {dir.path() / "missing", source, second});
    EXPECT_TRUE(fs::exists(packs() / "one"));
    EXPECT_FALSE(fs::exists(packs() / "two"));

    app::seed_shipped_packs_from(*app, {dir.path() / "missing"});
    EXPECT_THAT(take_log(), HasSubstr("Bundled QIR Pack seed skipped: Bundled QIR Pack catalogue was not found\n"));
}

TEST_F(AppPacks, CandidatesComeInTheirFixedOrder) {
    EXPECT_EQ(app::shipped_pack_dirs(fs::path("/r"), fs::path("/src")),
              (std::vector<fs::path>{"/r/skill-packs/built", "/r/_up_/skill-packs/built", "/src/resources/skill-packs/built"}));
    EXPECT_EQ(app::shipped_pack_dirs(std::nullopt, fs::path("/src")), (std::vector<fs::path>{"/src/resources/skill-packs/built"}));
    EXPECT_TRUE(app::shipped_pack_dirs(std::nullopt, std::nullopt).empty());
}

TEST_F(AppPacks, TheRebuildIndexesEveryFolderWithAManifestAndCountsThem) {
    with_database();
    app::seed_shipped_packs_from(*app, {SHIPPED});
    fs::create_directories(packs() / "no-manifest" / "procedures");
    test::write_file(packs() / "unreadable" / "manifest.json", "{");  // handed over, but the indexer skips it
    take_log();
    app::rebuild_pack_index(*app);
    EXPECT_THAT(take_log(), HasSubstr("[pack-index] indexed 4 packs in "));
    EXPECT_EQ(indexed_rows(), 3);
}

}  // namespace
}  // namespace qir

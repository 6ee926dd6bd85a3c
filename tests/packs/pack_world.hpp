#pragma once
// A world for the skill-pack tests: a data folder, a real SQLCipher file with the schema, a
// manual clock, a vault with a known device key, and helpers that read what the store and
// the tables hold.
#include "core/log.hpp"
#include "packs/pack_files.hpp"
#include "packs/skills.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/db_schema.hpp"
#include "storage/memory_vault.hpp"
#include "storage/signing.hpp"
#include "support/db_keys.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qir::test {

class PackWorld : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir.path() / "data";
        std::filesystem::create_directories(data);
        clock = std::make_shared<rt::ManualClock>(rt::WallTime{} + std::chrono::seconds(1'780'000'000) + std::chrono::milliseconds(250));
        rt::set_clock(clock);
        vault = install_memory_vault(nlohmann::json{{signing::SEED_ENTRY, RFC_SEED_2}}.dump());
        app = std::make_unique<shell::App>(shell::Paths{data, dir.path() / "logs"});
        auto conn = db::open_encrypted(data / "qir_cache.db", db_key);
        ASSERT_TRUE(conn) << conn.error().message;
        ASSERT_TRUE(db::migrate_schema(conn->get()));
        state = db::manage(*app, std::move(*conn));
    }
    void TearDown() override {
        rt::settle();
        rt::set_clock(nullptr);
        install_memory_vault();
    }

    std::filesystem::path packs() const { return data / "skill-packs"; }

    // Every entry under the pack store, by relative path: "dir", "link:<target>" or the bytes.
    std::map<std::string, std::string> store_tree() const {
        std::map<std::string, std::string> tree;
        if (!std::filesystem::exists(packs())) return tree;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(packs())) {
            std::string key = std::filesystem::relative(entry.path(), packs()).string();
            if (entry.is_symlink()) tree[key] = "link:" + std::filesystem::read_symlink(entry.path()).string();
            else if (entry.is_directory()) tree[key] = "dir";
            else tree[key] = read_file(entry.path());
        }
        return tree;
    }

    // The first column of every row, as text ("<null>" for anything else).
    std::vector<std::string> rows(const std::string& sql) {
        auto conn = state->lock();
        auto stmt = db::Statement::prepare(conn, sql);
        EXPECT_TRUE(stmt) << stmt.error();
        std::vector<std::string> out;
        if (!stmt) return out;
        while (true) {
            auto step = stmt->step();
            if (!step || !*step) break;
            out.push_back(stmt->column_text(0).value_or("<null>"));
        }
        return out;
    }

    void exec(const std::string& sql) {
        auto conn = state->lock();
        auto done = db::exec(conn, sql);
        ASSERT_TRUE(done) << done.error();
    }

    // One row of pack_runs; `finished_at` orders the runs.
    void add_run(const std::string& pack_id, const std::string& status, std::int64_t duration, const std::string& finished_at) {
        auto conn = state->lock();
        auto stmt = db::Statement::prepare(conn, "INSERT INTO pack_runs (id, pack_id, procedure_id, status, step_count, duration_secs, "
                                                 "started_at, finished_at) VALUES (?1, ?2, 'proc', ?3, 2, ?4, ?5, ?5)");
        ASSERT_TRUE(stmt) << stmt.error();
        ASSERT_TRUE(stmt->bind_text(1, pack_id + "-" + std::to_string(++m_runs)));
        ASSERT_TRUE(stmt->bind_text(2, pack_id));
        ASSERT_TRUE(stmt->bind_text(3, status));
        ASSERT_TRUE(stmt->bind_int64(4, duration));
        ASSERT_TRUE(stmt->bind_text(5, finished_at));
        auto step = stmt->step();
        ASSERT_TRUE(step) << step.error();
    }
    // `total` runs of which `completed` succeeded, the failures oldest.
    void add_runs(const std::string& pack_id, int completed, int total) {
        for (int i = 0; i < total; ++i)
            add_run(pack_id, i < total - completed ? "failed" : "completed", 1, "2026-01-01T00:00:" + std::to_string(10000 + i));
    }

    // FTS5 compares its index with the rows of pack_index itself.
    void expect_index_consistent() {
        auto conn = state->lock();
        auto checked = db::exec(conn, "INSERT INTO pack_index_fts(pack_index_fts, rank) VALUES('integrity-check', 1)");
        EXPECT_TRUE(checked) << checked.error();
    }

    std::vector<std::string> search(const std::string& query) {
        return rows("SELECT p.pack_id FROM pack_index_fts JOIN pack_index p ON p.rowid = pack_index_fts.rowid WHERE pack_index_fts MATCH '" +
                    query + "' ORDER BY p.pack_id");
    }

    // A command body called as the router calls it, with `payload` as its arguments.
    template <class Body>
    auto call(Body body, const std::string& command, const nlohmann::json& payload) {
        shell::Payload held = payload;
        shell::Args args(command, held);
        return body(*app, args);
    }

    std::filesystem::path write_pack_document(const std::string& name, const nlohmann::ordered_json& document) {
        std::filesystem::path file = dir.path() / "files" / name;
        write_file(file, document.dump(2));
        return file;
    }

    const std::string db_key = raw_db_key('c');
    TempDir dir;
    std::filesystem::path data;
    std::shared_ptr<rt::ManualClock> clock;
    std::shared_ptr<MemoryVaultState> vault;
    std::unique_ptr<shell::App> app;
    std::shared_ptr<db::DbState> state;

private:
    int m_runs = 0;
};

// The same world with the log written to a file the test reads back.
class LoggedPackWorld : public PackWorld {
protected:
    void SetUp() override {
        PackWorld::SetUp();
        log_file = dir.path() / "test.log";
        log::configure({.file = log_file, .max_file_bytes = 1 << 22, .to_stdout = false});
    }
    void TearDown() override {
        log::configure({});
        PackWorld::TearDown();
    }
    std::string log_text() const { return std::filesystem::exists(log_file) ? read_file(log_file) : ""; }

    std::filesystem::path log_file;
};

}  // namespace qir::test

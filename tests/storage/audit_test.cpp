// The audit log: the chained hash, the stored forms, the upgrade of an older table, the
// chain check, and the deferred writer with its drain at exit.
#include "storage/audit.hpp"

#include "core/util.hpp"
#include "shell/app.hpp"
#include "core/log.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/db_support.hpp"
#include "support/db_keys.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <thread>

namespace qir {
namespace {

namespace fs = std::filesystem;
using test::query_text;
using test::run_sql;

constexpr const char* TS_NOW = "2026-12-12T18:31:00.250+00:00";  // the fixture clock's reading

class Audit : public test::DbFixture {
protected:
    void SetUp() override {
        test::DbFixture::SetUp();
        ASSERT_TRUE(audit::drain_deferred(std::chrono::seconds(30))) << "an earlier test left entries behind";
        app = std::make_unique<shell::App>(shell::Paths{data, dir.path() / "logs"});
        auto conn = db::open_encrypted(db_path, test::raw_db_key('8'));
        ASSERT_TRUE(conn) << conn.error().message;
        state = db::manage(*app, std::move(*conn));
    }
    void TearDown() override {
        EXPECT_TRUE(audit::drain_deferred(std::chrono::seconds(30)));
        state.reset();
        app.reset();
        test::DbFixture::TearDown();
    }

    std::vector<audit::AuditEntry> rows() {
        auto conn = state->lock();
        return audit::read_chain(conn);
    }
    void sql(const std::string& text) {
        auto conn = state->lock();
        run_sql(conn, text);
    }

    std::unique_ptr<shell::App> app;
    std::shared_ptr<db::DbState> state;
};

TEST_F(Audit, TheFirstRowChainsToTheEmptyTextAndTheNextToIt) {
    ASSERT_TRUE(audit::record(*app, "security_setting", "phone_approval_keys", "added a phone", "changed"));
    ASSERT_TRUE(audit::record(*app, "app_lock", "app", "", "locked"));  // same clock reading
    auto all = rows();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].ts, TS_NOW);
    EXPECT_EQ(all[0].hash, util::sha256_hex(std::string("|") + TS_NOW + "|security_setting|phone_approval_keys|added a phone|changed"));
    EXPECT_LT(all[0].id, all[1].id);
    EXPECT_EQ(all[1].hash, util::sha256_hex(all[0].hash + "|" + TS_NOW + "|app_lock|app||locked"));
    EXPECT_EQ(audit::verify_chain(*app), 2);
}

TEST_F(Audit, RowsCarryTheTimeOfWritingInTheStoredForm) {
    clock->set_wall(rt::WallTime{} + std::chrono::seconds(1740820502));
    ASSERT_TRUE(audit::record(*app, "mcp_tool", "fs.read", "", "success"));
    clock->set_wall(rt::WallTime{} + std::chrono::seconds(1740820502) + std::chrono::microseconds(250117));
    ASSERT_TRUE(audit::record(*app, "mcp_tool", "fs.read", "", "success"));
    auto all = rows();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].ts, "2025-03-01T09:15:02+00:00");
    EXPECT_EQ(all[1].ts, "2025-03-01T09:15:02.250117+00:00");
}

TEST_F(Audit, DetailIsCutToEightHundredCharactersAndTheHashCoversWhatIsStored) {
    std::string detail;
    for (int i = 0; i < 801; ++i) detail += "é";  // two bytes, one character
    ASSERT_TRUE(audit::record(*app, "repo_write", "main.rs", detail, "success"));
    auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    std::string stored;
    for (int i = 0; i < 800; ++i) stored += "é";
    EXPECT_EQ(all[0].detail, stored);
    EXPECT_EQ(all[0].hash, audit::row_hash("", all[0].ts, "repo_write", "main.rs", stored, "success"));

    std::string long_target(2000, 't');
    ASSERT_TRUE(audit::record(*app, "repo_write", long_target, "short", "success"));
    EXPECT_EQ(rows()[1].target, long_target) << "only the detail is cut";
}

TEST_F(Audit, BarsInsideValuesAreHashedUnchanged) {
    EXPECT_EQ(audit::row_hash("p", "ts", "a", "target|", "detail", "o"), audit::row_hash("p", "ts", "a", "target", "|detail", "o"));
    EXPECT_NE(audit::row_hash("p", "ts", "a", "target", "detail", "o"), audit::row_hash("", "ts", "a", "target", "detail", "o"));
}

TEST_F(Audit, AnOlderTableIsUpgradedByTheNextWrite) {
    sql("CREATE TABLE audit_log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts TEXT NOT NULL, action_type TEXT NOT NULL, "
        "target TEXT NOT NULL, detail TEXT NOT NULL, outcome TEXT NOT NULL);"
        "INSERT INTO audit_log (ts, action_type, target, detail, outcome) VALUES ('2024-01-01T00:00:00+00:00', 'old', 't', 'd', 'o');");
    ASSERT_TRUE(audit::record(*app, "new", "t", "d", "o"));
    auto all = rows();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].hash, "") << "old rows keep the empty hash";
    EXPECT_EQ(all[1].hash, audit::row_hash("", TS_NOW, "new", "t", "d", "o")) << "chained to the old row's empty hash";
    auto verdict = audit::verify_chain(*app);
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), "audit chain broken at entry id 1 (tampered or deleted history)") << "history before the chain existed";
}

TEST_F(Audit, TheChainCheckFindsChangedAndRemovedRows) {
    struct Case {
        const char* what;
        const char* tamper;  // null: untouched
        std::optional<int> broken_at;
        std::int64_t walked;
    };
    const Case cases[] = {
        {"untouched", nullptr, std::nullopt, 3},
        {"detail of the second changed", "UPDATE audit_log SET detail = 'nothing happened' WHERE id = 2", 2, 0},
        {"outcome of the first changed", "UPDATE audit_log SET outcome = 'refused' WHERE id = 1", 1, 0},
        {"second deleted", "DELETE FROM audit_log WHERE id = 2", 3, 0},
        {"newest deleted goes unnoticed", "DELETE FROM audit_log WHERE id = 3", std::nullopt, 2},
        {"a row slipped in between", "UPDATE audit_log SET id = 10 WHERE id = 3; "
                                     "INSERT INTO audit_log (id, ts, action_type, target, detail, outcome, hash) "
                                     "SELECT 5, ts, action_type, target, detail, outcome, hash FROM audit_log WHERE id = 2", 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sql("DROP TABLE IF EXISTS audit_log; DELETE FROM sqlite_sequence WHERE name = 'audit_log'");
        for (const char* outcome : {"one", "two", "three"}) ASSERT_TRUE(audit::record(*app, "consent", "automation-1", "", outcome));
        if (c.tamper) sql(c.tamper);
        auto verdict = audit::verify_chain(*app);
        if (c.broken_at) {
            ASSERT_FALSE(verdict);
            EXPECT_EQ(verdict.error(), "audit chain broken at entry id " + std::to_string(*c.broken_at) + " (tampered or deleted history)");
        } else {
            ASSERT_TRUE(verdict) << verdict.error();
            EXPECT_EQ(*verdict, c.walked);
        }
    }
}

TEST_F(Audit, ALongChainIsWalkedInBatchesToItsEnd) {
    const std::int64_t total = static_cast<std::int64_t>(audit::VERIFY_BATCH_ROWS) * 2 + 7;
    {
        auto conn = state->lock();
        run_sql(conn, "BEGIN");
        for (std::int64_t i = 0; i < total; ++i) ASSERT_TRUE(audit::append_row(conn, "tool_call", "t", std::to_string(i), "success"));
        run_sql(conn, "COMMIT");
    }
    EXPECT_EQ(audit::verify_chain(*app), total);
    // A break in the last batch, and one at the first row of the second batch.
    for (std::int64_t broken : {total - 1, static_cast<std::int64_t>(audit::VERIFY_BATCH_ROWS) + 1}) {
        SCOPED_TRACE(broken);
        sql("UPDATE audit_log SET detail = 'x' WHERE id = " + std::to_string(broken));
        auto verdict = audit::verify_chain(*app);
        ASSERT_FALSE(verdict);
        EXPECT_EQ(verdict.error(), "audit chain broken at entry id " + std::to_string(broken) + " (tampered or deleted history)");
    }
}

TEST_F(Audit, AppendsAlternatingBetweenConnectionsEachChainOnTheirOwn) {
    auto other_path = dir.path() / "other.db";
    auto other = db::open_encrypted(other_path, test::raw_db_key('9'));
    ASSERT_TRUE(other) << other.error().message;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(audit::record(*app, "main", "t", std::to_string(i), "o"));
        ASSERT_TRUE(audit::append_row(other->get(), "other", "t", std::to_string(i), "o"));
    }
    EXPECT_EQ(audit::verify_chain(*app), 3);
    auto others = audit::read_chain(other->get());
    ASSERT_EQ(others.size(), 3u);
    EXPECT_EQ(audit::first_break(others), std::nullopt);
    EXPECT_EQ(others[1].hash, audit::row_hash(others[0].hash, TS_NOW, "other", "t", "1", "o"));
    // A connection closed and replaced by another file keeps working for the next append.
    other->reset();
    auto reopened = db::open_encrypted(other_path, test::raw_db_key('9'));
    ASSERT_TRUE(reopened) << reopened.error().message;
    ASSERT_TRUE(audit::append_row(reopened->get(), "other", "t", "3", "o"));
    others = audit::read_chain(reopened->get());
    ASSERT_EQ(others.size(), 4u);
    EXPECT_EQ(others[3].hash, audit::row_hash(others[2].hash, TS_NOW, "other", "t", "3", "o"));
}

TEST_F(Audit, ACheckWhileTheConnectionIsBusyOrBeforeAnyEntryWalksNothing) {
    EXPECT_EQ(audit::verify_chain(*app), 0) << "no table yet";
    ASSERT_TRUE(audit::record(*app, "a", "t", "d", "o"));
    sql("UPDATE audit_log SET detail = 'x'");
    auto held = state->lock();
    auto verdict = std::async(std::launch::async, [&] { return audit::verify_chain(*app); }).get();
    ASSERT_TRUE(verdict);
    EXPECT_EQ(*verdict, 0) << "never waits for the connection";
}

TEST_F(Audit, ConcurrentWritersNeverShareAPredecessor) {
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 25; ++i) {
                if (i % 2) audit::record(*app, "mcp_tool", "writer" + std::to_string(w), std::to_string(i), "success");
                else audit::record_deferred(*app, "mcp_tool", "writer" + std::to_string(w), std::to_string(i), "success");
            }
        });
    for (auto& t : writers) t.join();
    ASSERT_TRUE(audit::drain_deferred(std::chrono::seconds(30)));
    auto verdict = audit::verify_chain(*app);
    ASSERT_TRUE(verdict) << verdict.error();
    EXPECT_EQ(*verdict, 200);
    // Each writer's entries stand in the order it recorded them, deferred or not.
    std::map<std::string, std::vector<std::string>> by_writer;
    for (const auto& row : rows()) by_writer[row.target].push_back(row.detail);
    ASSERT_EQ(by_writer.size(), 8u);
    std::vector<std::string> recorded;
    for (int i = 0; i < 25; ++i) recorded.push_back(std::to_string(i));
    for (const auto& [target, details] : by_writer) EXPECT_EQ(details, recorded) << target;
}

// An entry queued behind a busy connection is written before any entry recorded after it,
// by either call, even while the writer thread is stuck behind another database's
// connection (the entry at the head of its queue).
TEST_F(Audit, AnEntryRecordedLaterNeverOvertakesOneStillWaiting) {
    auto other_app = std::make_unique<shell::App>(shell::Paths{dir.path() / "other-data", dir.path() / "other-logs"});
    auto other_conn = db::open_encrypted(dir.path() / "other.db", test::raw_db_key('9'));
    ASSERT_TRUE(other_conn) << other_conn.error().message;
    auto other = db::manage(*other_app, std::move(*other_conn));

    // Each case's entries carry its name, so the order check reads only them.
    const struct {
        const char* name;
        std::function<void(shell::App&, const char*)> later;
    } calls[] = {
        {"record", [](shell::App& on, const char* name) { ASSERT_TRUE(audit::record(on, "kestrum_lite", "start", name, "started")); }},
        {"record_deferred", [](shell::App& on, const char* name) { audit::record_deferred(on, "kestrum_lite", "start", name, "started"); }},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.name);
        {
            // The writer thread takes the other database's entry first and waits for it.
            auto other_held = std::make_unique<db::DbState::Guard>(other->lock());
            audit::record_deferred(*other_app, "other", "t", "", "o");
            {
                auto held = state->lock();
                audit::record_deferred(*app, "kestrum_lite", "pull", call.name, "pulled");
            }
            call.later(*app, call.name);
            EXPECT_EQ(query_text(state->lock(), std::string("SELECT group_concat(target, ',') FROM (SELECT target FROM audit_log WHERE detail = '") +
                                                            call.name + "' ORDER BY id)"),
                      "pull,start");
        }
        ASSERT_TRUE(audit::drain_deferred(std::chrono::seconds(30)));
    }
    EXPECT_EQ(audit::verify_chain(*app), 4);
    EXPECT_EQ(audit::read_chain(other->lock()).size(), 2u);
}

TEST_F(Audit, ADeferredEntryWaitsForTheConnectionAndTakesTheTimeOfWriting) {
    {
        auto held = state->lock();
        audit::record_deferred(*app, "approval", "fs.write", "approved on the phone", "success");  // returns at once
        EXPECT_FALSE(query_text(held, "SELECT count(*) FROM audit_log")) << "nothing written while the connection is held";
        clock->advance(std::chrono::seconds(5));
    }
    ASSERT_TRUE(audit::drain_deferred(std::chrono::seconds(30)));
    auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].target, "fs.write");
    EXPECT_EQ(all[0].ts, "2026-12-12T18:31:05.250+00:00");

    audit::record_deferred(*app, "approval", "fs.read", "", "success");
    EXPECT_EQ(rows().size(), 2u) << "a free connection is written at once on the caller's thread";
}

// A finished drain leaves the connection free: the writer thread lets go of it before it
// says its entries are written, so a check right after sees every entry.
TEST_F(Audit, AFinishedDrainFindsTheConnectionFree) {
    for (int round = 1; round <= 200; ++round) {
        {
            auto held = state->lock();
            audit::record_deferred(*app, "mcp_tool", "fs.read", std::to_string(round), "success");
        }
        ASSERT_TRUE(audit::drain_deferred(std::chrono::seconds(30)));
        auto verdict = audit::verify_chain(*app);
        ASSERT_TRUE(verdict) << verdict.error();
        ASSERT_EQ(*verdict, round) << "the check found the connection still held";
    }
}

TEST_F(Audit, TheDrainAtExitIsBoundedAndWritesWhatWaits) {
    auto held = std::make_unique<db::DbState::Guard>(state->lock());
    for (int i = 0; i < 3; ++i) audit::record_deferred(*app, "security_setting", "key" + std::to_string(i), "", "changed");

    auto bounded = std::async(std::launch::async, [] { return audit::drain_deferred(std::chrono::seconds(2)); });
    // The wait ends by the process clock, not by real time passing.
    while (bounded.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) clock->advance(std::chrono::milliseconds(500));
    EXPECT_FALSE(bounded.get()) << "entries still wait behind the held connection";

    auto drained = std::async(std::launch::async, [] { return audit::drain_deferred(std::chrono::seconds(30)); });
    held.reset();
    EXPECT_TRUE(drained.get());
    auto all = rows();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].target, "key0") << "in arrival order";
    EXPECT_EQ(all[2].target, "key2");
    EXPECT_EQ(audit::verify_chain(*app), 3);
}

TEST(AuditWithoutDatabase, RecordWarnsAndDeferredLeavesNoTrace) {
    test::TempDir dir;
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    fs::path log_file = dir / "qir.log";
    log::configure({.file = log_file, .to_stdout = false});
    bool written = audit::record(app, "app_lock", "app", "private detail", "locked");
    audit::record_deferred(app, "app_lock", "app", "private detail", "unlocked");
    log::configure({.file = {}, .to_stdout = true});

    EXPECT_FALSE(written);
    std::string logged = test::read_file(log_file);
    EXPECT_NE(logged.find("[audit] no audit database: app_lock app locked not recorded"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("private detail"), std::string::npos) << "the detail is never logged";
    EXPECT_EQ(logged.find("unlocked"), std::string::npos);
    EXPECT_TRUE(audit::drain_deferred(std::chrono::seconds(0))) << "nothing was queued";
}

}  // namespace
}  // namespace qir

// Retention on a real database file under a manual clock, and the text-to-speech cache cap.
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/db_retention.hpp"

#include "shell/app.hpp"
#include "storage/db_support.hpp"
#include "support/db_keys.hpp"

#include <gtest/gtest.h>

namespace qir {
namespace {

namespace fs = std::filesystem;
using test::query_text;
using test::run_sql;

class DbRetention : public test::DbFixture {
protected:
    void SetUp() override {
        test::DbFixture::SetUp();
        auto opened = db::open_encrypted(db_path, test::raw_db_key('7'));
        ASSERT_TRUE(opened) << opened.error().message;
        conn = std::move(*opened);
    }
    std::string labels(const std::string& table, const std::string& column) {
        return query_text(conn.get(), "SELECT group_concat(" + column + ", ',') FROM (SELECT " + column + " FROM " + table + " ORDER BY " +
                                          column + ")")
            .value_or("");
    }
    fs::path tts() { return data / "tts-cache"; }
    db::Connection conn;
};

// The clock reads 2026-12-12T18:31:00.250Z: the 30-day cut-off is 2026-11-12T18:31:00.250+00:00,
// the 14-day ones 2026-11-28 and 2026-11-28 18:31:00.
TEST_F(DbRetention, OldRowsGoAndEverythingElseStays) {
    run_sql(conn.get(), R"SQL(
        INSERT INTO clients (id, name) VALUES ('c', 'Client');
        INSERT INTO activity_feed (id, product, event_type, summary, occurred_at) VALUES
            ('old', 'p', 'e', 's', '2026-11-12T18:31:00.249+00:00'), ('new', 'p', 'e', 's', '2026-11-12T18:31:00.250+00:00');
        INSERT INTO alerts (client_id, severity, message, timestamp) VALUES
            ('c', 'high', 'old', '2026-11-01T00:00:00+00:00'), ('c', 'high', 'new', '2026-12-01T00:00:00+00:00');
        INSERT INTO automations (id) VALUES ('a');
        INSERT INTO automation_runs (id, automation_id, started_at) VALUES
            ('old', 'a', '2026-11-12 18:31:00'), ('new', 'a', '2026-11-13 00:00:00');
        INSERT INTO webhooks (id, name) VALUES ('w', 'hook');
        INSERT INTO webhook_deliveries (id, webhook_id, event, created_at) VALUES
            ('old', 'w', 'e', '2026-10-01 00:00:00'), ('new', 'w', 'e', '2026-12-12 00:00:00');
        INSERT INTO admin_cache (cache_key, updated_at) VALUES ('old', '2026-11-11 23:59:59'), ('new', '2026-12-12 18:00:00');
        INSERT INTO background_tasks (id, title, prompt, created_at, completed_at) VALUES
            ('old', 't', 'p', '2020-01-01 00:00:00', '2026-11-01 00:00:00'),
            ('never-done', 't', 'p', '2020-01-01 00:00:00', NULL),
            ('new', 't', 'p', '2026-12-01 00:00:00', '2026-12-02 00:00:00');
        INSERT INTO rewind_snapshots (id, timestamp, data_json, day_date) VALUES
            ('old', 't', '{}', '2026-11-27'), ('new', 't', '{}', '2026-11-28');
        INSERT INTO cognitive_state_log (timestamp, state, confidence) VALUES
            ('2026-11-28 18:30:59', 'old', 1), ('2026-11-28 18:31:00', 'new', 1);
        INSERT INTO activity_samples (timestamp, day_of_week, hour, app_name) VALUES ('2020-01-01 00:00:00', 1, 1, 'old');
        CREATE TABLE IF NOT EXISTS audit_log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts TEXT NOT NULL, action_type TEXT NOT NULL,
            target TEXT NOT NULL, detail TEXT NOT NULL, outcome TEXT NOT NULL, hash TEXT NOT NULL DEFAULT '');
        INSERT INTO audit_log (ts, action_type, target, detail, outcome) VALUES ('2020-01-01T00:00:00+00:00', 'old', 't', 'd', 'o');
    )SQL");

    auto done = db::run_retention(conn.get(), data);
    ASSERT_TRUE(done) << done.error();

    struct Expect {
        const char* table;
        const char* label;
        const char* remaining;
    };
    const Expect expected[] = {
        {"activity_feed", "id", "new"},
        {"alerts", "message", "new"},
        {"automation_runs", "id", "new"},  // the space form sorts before "T": older than the cut-off
        {"webhook_deliveries", "id", "new"},
        {"admin_cache", "cache_key", "new"},
        {"background_tasks", "id", "never-done,new"},  // a task that never completed is never old
        {"rewind_snapshots", "id", "new"},
        {"cognitive_state_log", "state", "new"},
        {"activity_samples", "app_name", "old"},  // trimmed elsewhere, not here
        {"audit_log", "action_type", "old"},      // the audit log is never trimmed
    };
    for (const Expect& e : expected) EXPECT_EQ(labels(e.table, e.label), e.remaining) << e.table;
}

// The start-up's own trim reads SQLite's clock, so the rows are placed around it.
TEST_F(DbRetention, OldRowsOfSamplesHistoryAndInteractionsAreTrimmedAtStartUp) {
    run_sql(conn.get(),
            "INSERT INTO activity_samples (timestamp, day_of_week, hour, app_name) VALUES (datetime('now', '-31 days'), 1, 1, 'old');"
            "INSERT INTO activity_samples (timestamp, day_of_week, hour, app_name) VALUES (datetime('now', '-29 days'), 1, 1, 'new');"
            "INSERT INTO monitor_history (id, platform, timestamp) VALUES ('old', 'p', datetime('now', '-91 days'));"
            "INSERT INTO monitor_history (id, platform, timestamp) VALUES ('new', 'p', datetime('now', '-89 days'));"
            "INSERT INTO interaction_log (timestamp, interaction_type, day_of_week, hour, entity_name) VALUES (datetime('now', '-91 days'), 'x', 1, 1, 'old');"
            "INSERT INTO interaction_log (timestamp, interaction_type, day_of_week, hour, entity_name) VALUES (datetime('now', '-89 days'), 'x', 1, 1, 'new');");
    shell::App app(shell::Paths{data, dir.path() / "logs"});
    db::trim_history_rows(app);  // no database registered yet: nothing happens
    auto state = db::manage(app, std::move(conn));
    db::trim_history_rows(app);
    auto held = state->lock();
    EXPECT_EQ(query_text(held, "SELECT group_concat(app_name) FROM activity_samples"), "new");
    EXPECT_EQ(query_text(held, "SELECT group_concat(id) FROM monitor_history"), "new");
    EXPECT_EQ(query_text(held, "SELECT group_concat(entity_name) FROM interaction_log"), "new");
}

TEST_F(DbRetention, FreedPagesGoBackToTheFileSystem) {
    run_sql(conn.get(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                        "INSERT INTO admin_cache (cache_key, data_json, updated_at) SELECT 'k' || i, hex(randomblob(600)), '2020-01-01' FROM n");
    run_sql(conn.get(), "PRAGMA wal_checkpoint(TRUNCATE);");
    auto pages_before = std::stoll(*query_text(conn.get(), "PRAGMA page_count"));
    ASSERT_TRUE(db::run_retention(conn.get(), data));
    auto pages_after = std::stoll(*query_text(conn.get(), "PRAGMA page_count"));
    EXPECT_EQ(query_text(conn.get(), "SELECT count(*) FROM admin_cache"), "0");
    EXPECT_LE(pages_after, pages_before - 500) << "up to 500 free pages are returned";
}

TEST_F(DbRetention, TheSpeechCacheKeepsItsFiftyNewestWavFiles) {
    struct Case {
        const char* what;
        int wavs;
        int others;  // other extensions, "WAV" in capitals among them
        int deleted_oldest;
    };
    const Case cases[] = {
        {"53 wav and 10 others", 53, 10, 3},
        {"exactly 50 wav", 50, 0, 0},
        {"50 wav and capital WAV files", 50, 6, 0},
    };
    const auto base = fs::file_time_type::clock::from_sys(test::fixed_now()) - std::chrono::hours(100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(tts());
        for (int i = 0; i < c.wavs; ++i) {
            fs::path file = tts() / ("clip" + std::to_string(i) + ".wav");
            test::write_file(file, "riff");
            // The clip number is its age order: clip0 is the oldest.
            fs::last_write_time(file, base + std::chrono::minutes(i));
        }
        for (int i = 0; i < c.others; ++i) {
            fs::path file = tts() / ("other" + std::to_string(i) + (i % 2 ? ".WAV" : ".mp3"));
            test::write_file(file, "x");
            fs::last_write_time(file, base - std::chrono::hours(1));
        }
        ASSERT_TRUE(db::run_retention(conn.get(), data));
        for (int i = 0; i < c.wavs; ++i)
            EXPECT_EQ(fs::exists(tts() / ("clip" + std::to_string(i) + ".wav")), i >= c.deleted_oldest) << i;
        for (int i = 0; i < c.others; ++i)
            EXPECT_TRUE(fs::exists(tts() / ("other" + std::to_string(i) + (i % 2 ? ".WAV" : ".mp3"))));
    }
}

TEST_F(DbRetention, OnlyAnUnlistableSpeechCacheIsReported) {
    EXPECT_TRUE(db::run_retention(conn.get(), data)) << "no cache folder is fine";
    test::write_file(tts(), "not a folder");
    auto done = db::run_retention(conn.get(), data);
    ASSERT_FALSE(done);
    EXPECT_FALSE(done.error().empty());
}

}  // namespace
}  // namespace qir

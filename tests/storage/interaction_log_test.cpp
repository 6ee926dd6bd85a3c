#include "storage/interaction_log.hpp"

#include "shell/app.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/db_schema.hpp"
#include "support/db_keys.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

namespace qir::interaction_log {
namespace {

TEST(InteractionLog, OneRowWithTheWeekdayAndHourOfTheClock) {
    test::TempDir dir;
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    // Without a database nothing is written and nothing fails.
    log_interaction(app, "task_completed", "task", "t-1", "T", nlohmann::json{{"status", "completed"}});

    auto opened = db::open_encrypted(dir.path() / "qir_cache.db", test::raw_db_key('9'));
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(db::migrate_schema(opened->get()));
    auto state = db::manage(app, std::move(*opened));
    // Sunday 2026-03-15, 23:59:59 UTC.
    auto clock = std::make_shared<rt::ManualClock>(rt::WallTime{} + std::chrono::seconds(1773619199));
    rt::set_clock(clock);
    log_interaction(app, "task_completed", "task", "t-1", "Q\"3\"", nlohmann::json{{"status", "failed"}, {"bad", "\xff"}});
    clock->advance(std::chrono::seconds(1));  // Monday, 00:00:00
    log_interaction(app, "tool_call", "tool", "", "", nlohmann::json::object());
    rt::set_clock(nullptr);

    auto conn = state->lock();
    auto rows = db::Statement::prepare(conn, "SELECT interaction_type, entity_type, entity_id, entity_name, metadata_json, day_of_week, "
                                             "hour, duration_secs IS NULL, timestamp IS NOT NULL FROM interaction_log ORDER BY id");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(*rows->step());
    EXPECT_EQ(rows->column_text(0), "task_completed");
    EXPECT_EQ(rows->column_text(1), "task");
    EXPECT_EQ(rows->column_text(2), "t-1");
    EXPECT_EQ(rows->column_text(3), "Q\"3\"");
    EXPECT_EQ(rows->column_text(4), "{\"bad\":\"\xEF\xBF\xBD\",\"status\":\"failed\"}");
    EXPECT_EQ(rows->column_int64(5), 0);
    EXPECT_EQ(rows->column_int64(6), 23);
    EXPECT_EQ(rows->column_int64(7), 1);
    EXPECT_EQ(rows->column_int64(8), 1);
    ASSERT_TRUE(*rows->step());
    EXPECT_EQ(rows->column_int64(5), 1);
    EXPECT_EQ(rows->column_int64(6), 0);
    EXPECT_FALSE(*rows->step());
}

}  // namespace
}  // namespace qir::interaction_log

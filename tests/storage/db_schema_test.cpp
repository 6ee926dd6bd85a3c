// The schema: every table, column and index the local database must have, the column
// upgrades of older databases, the cascades and the pack full-text index. The expected
// lists are written out here from the schema's description, not taken from the code.
#include "storage/db.hpp"
#include "storage/db_schema.hpp"

#include "storage/db_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

namespace qir {
namespace {

using test::query_text;
using test::run_sql;

struct TableColumns {
    const char* table;
    const char* columns;  // comma-separated, in table order
};

// Every table of a new database, with the columns the upgrade steps append last
// (activity_feed.client_id, automations.site).
const TableColumns EXPECTED_TABLES[] = {
    {"clients", "id,name,domain,plan,products,status,sites_by_product,product_catalog,updated_at"},
    {"metrics", "id,client_id,label,value,change,period,product,updated_at"},
    {"alerts", "id,client_id,severity,message,product,timestamp,updated_at"},
    {"activity_feed", "id,product,event_type,summary,occurred_at,updated_at,client_id"},
    {"insights", "id,client_id,category,title,description,product,impact,suggested_action,updated_at"},
    {"product_reports", "id,client_id,product,product_label,report_type,generated_at,sections,updated_at"},
    {"sync_meta", "key,value,updated_at"},
    {"leads", "id,client_id,name,email,phone,company,source,status,score,value,notes,product,site,created_at,updated_at"},
    {"automations", "id,name,description,trigger_data,actions_data,enabled,last_run,run_count,created_at,site"},
    {"automation_runs", "id,automation_id,started_at,completed_at,status,result_json,error"},
    {"automation_consents", "automation_id,manifest_json,manifest_hash,granted_at,revoked_at"},
    {"webhooks", "id,name,direction,url,secret,events,headers,enabled,created_at,updated_at"},
    {"webhook_deliveries", "id,webhook_id,event,direction,payload,status,status_code,response_body,attempts,created_at,completed_at"},
    {"admin_cache", "cache_key,data_json,updated_at"},
    {"background_tasks",
     "id,title,description,task_type,prompt,status,progress,progress_label,result_text,error_message,created_at,started_at,"
     "completed_at,parent_id,workspace_id,workspace_path,engine,worktree_path,branch_name"},
    {"monitor_history", "id,platform,timestamp,anomaly_count,metrics_json,anomalies_json"},
    {"activity_samples", "id,timestamp,day_of_week,hour,app_name,window_title"},
    {"detected_patterns",
     "id,description,day_of_week,typical_hour,app_sequence,frequency,confidence,first_seen,last_seen,times_observed,dismissed,"
     "automated,suggested_trigger,last_suggested"},
    {"interaction_log", "id,timestamp,interaction_type,entity_type,entity_id,entity_name,metadata_json,day_of_week,hour,duration_secs"},
    {"business_patterns",
     "id,pattern_type,title,description,data_json,confidence,impact_score,first_detected,last_updated,times_confirmed,dismissed,"
     "actionable,suggested_action"},
    {"contact_interactions", "id,contact_id,contact_name,client_id,interaction_type,quality,sentiment,summary,source,timestamp"},
    {"relationship_scores",
     "contact_id,contact_name,client_id,health_score,decay_rate,last_interaction,last_substantive,interaction_count_30d,"
     "interaction_count_90d,trend,suggested_action,updated_at"},
    {"voice_auth_log",
     "id,challenge_id,action_id,action_type,challenge_text,transcript,speaker_similarity,phrase_match_score,verified,failure_reason,"
     "timestamp"},
    {"radar_sources", "id,source_type,name,url,config_json,check_interval_hours,last_checked,last_content_hash,enabled,created_at"},
    {"radar_snapshots", "id,source_id,timestamp,content_hash,content_summary,raw_data,diff_from_prev"},
    {"radar_alerts", "id,source_id,alert_type,severity,title,description,relevance_score,raw_change,acknowledged,created_at"},
    {"cognitive_state_log", "id,timestamp,state,confidence,typing_wpm,error_rate,pitch_variance,speech_rate"},
    {"rewind_snapshots", "id,timestamp,snapshot_type,base_id,data_json,cognitive_state,day_date"},
    {"delegation_sessions",
     "id,title,task_id,permission_boundary,public_key,chain_head_hash,status,debrief,action_count,verified,verification_result,"
     "started_at,expires_at,completed_at"},
    {"delegation_actions",
     "id,session_id,sequence,timestamp,tool_name,input_hash,output_hash,prev_hash,action_hash,signature,input_preview,output_preview,"
     "adversarial"},
    {"memory_facts", "id,kind,content,source,created_at,updated_at"},
    {"plans", "conversation_id,plan_json,updated_at"},
    {"pack_runs", "id,pack_id,procedure_id,status,step_count,duration_secs,started_at,finished_at"},
    {"pack_versions", "pack_id,version_num,content_json,created_at,prev_success_rate"},
    {"pack_schedules", "id,pack_id,procedure_id,cadence_json,vars_json,enabled,last_run"},
    {"pack_install_status", "pack_id,pack_name,status,installed_at,error,result_json"},
    {"pack_index", "pack_id,name,description,tags,triggers,category,pack_type,always_loaded,version,indexed_at"},
    {"pack_index_fts", "pack_id,name,description,tags,triggers,category"},
    {"outcome_cards",
     "id,created_at,updated_at,conversation_id,trigger,tool_name,evidence,proposed_change,risk,cost_estimate,authority,execution,"
     "verification,verification_claim,recovery,status"},
};

struct IndexColumns {
    const char* index;
    const char* table;
    const char* columns;
};

// Every index of a new database (idx_bg_tasks_parent only comes with the parent_id upgrade).
const IndexColumns EXPECTED_INDEXES[] = {
    {"idx_metrics_client", "metrics", "client_id"},
    {"idx_alerts_client", "alerts", "client_id"},
    {"idx_insights_client", "insights", "client_id"},
    {"idx_reports_client_product", "product_reports", "client_id,product"},
    {"idx_leads_client", "leads", "client_id"},
    {"idx_automation_runs_automation", "automation_runs", "automation_id"},
    {"idx_webhook_deliveries_webhook", "webhook_deliveries", "webhook_id"},
    {"idx_bg_tasks_status", "background_tasks", "status"},
    {"idx_monitor_ts", "monitor_history", "timestamp"},
    {"idx_activity_ts", "activity_samples", "timestamp"},
    {"idx_activity_dow", "activity_samples", "day_of_week,hour"},
    {"idx_interaction_ts", "interaction_log", "timestamp"},
    {"idx_interaction_type", "interaction_log", "interaction_type"},
    {"idx_interaction_dow_hour", "interaction_log", "day_of_week,hour"},
    {"idx_contact_int_contact", "contact_interactions", "contact_id"},
    {"idx_contact_int_ts", "contact_interactions", "timestamp"},
    {"idx_radar_snap_source", "radar_snapshots", "source_id"},
    {"idx_radar_alerts_source", "radar_alerts", "source_id"},
    {"idx_radar_alerts_ack", "radar_alerts", "acknowledged"},
    {"idx_cognitive_ts", "cognitive_state_log", "timestamp"},
    {"idx_rewind_ts", "rewind_snapshots", "timestamp"},
    {"idx_rewind_day", "rewind_snapshots", "day_date"},
    {"idx_deleg_status", "delegation_sessions", "status"},
    {"idx_deleg_actions_session", "delegation_actions", "session_id"},
    {"idx_memory_facts_kind", "memory_facts", "kind"},
    {"idx_pack_runs_pack", "pack_runs", "pack_id,finished_at"},
};

std::vector<std::string> strings_of(sqlite3* conn, const std::string& sql) {
    std::vector<std::string> values;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return values;
    while (sqlite3_step(stmt) == SQLITE_ROW) values.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    return values;
}

std::string joined(const std::vector<std::string>& values) {
    std::string text;
    for (const auto& v : values) text += (text.empty() ? "" : ",") + v;
    return text;
}

std::string columns_of(sqlite3* conn, const std::string& table) {
    return joined(strings_of(conn, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid"));
}

std::string index_columns(sqlite3* conn, const std::string& index) {
    return joined(strings_of(conn, "SELECT name FROM pragma_index_info('" + index + "') ORDER BY seqno"));
}

std::string schema_text(sqlite3* conn) { return joined(strings_of(conn, "SELECT type || ' ' || name || ' ' || ifnull(sql, '') FROM sqlite_master ORDER BY name")); }

class DbSchema : public ::testing::Test {
protected:
    void SetUp() override {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
        conn.reset(raw);
    }
    db::Connection conn;
};

TEST_F(DbSchema, ANewDatabaseHasEveryTableColumnAndIndex) {
    auto migrated = db::migrate_schema(conn.get());
    ASSERT_TRUE(migrated) << migrated.error();

    std::set<std::string> expected_tables;
    for (const auto& t : EXPECTED_TABLES) {
        expected_tables.insert(t.table);
        EXPECT_EQ(columns_of(conn.get(), t.table), t.columns) << t.table;
    }
    // SQLite's own bookkeeping and the full-text index's shadow tables aside.
    std::set<std::string> tables;
    for (auto& name : strings_of(conn.get(), "SELECT name FROM sqlite_master WHERE type = 'table'"))
        if (name != "sqlite_sequence" && !name.starts_with("pack_index_fts_")) tables.insert(name);
    EXPECT_EQ(tables, expected_tables);

    std::set<std::string> expected_indexes;
    for (const auto& i : EXPECTED_INDEXES) {
        expected_indexes.insert(i.index);
        EXPECT_EQ(query_text(conn.get(), std::string("SELECT tbl_name FROM sqlite_master WHERE name = '") + i.index + "'"), i.table)
            << i.index;
        EXPECT_EQ(index_columns(conn.get(), i.index), i.columns) << i.index;
    }
    std::set<std::string> indexes;
    for (auto& name : strings_of(conn.get(), "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex_%'"))
        indexes.insert(name);
    EXPECT_EQ(indexes, expected_indexes);

    auto fts = query_text(conn.get(), "SELECT sql FROM sqlite_master WHERE name = 'pack_index_fts'");
    ASSERT_TRUE(fts);
    EXPECT_NE(fts->find("USING fts5"), std::string::npos) << *fts;
    EXPECT_NE(fts->find("content='pack_index'"), std::string::npos) << "external content: " << *fts;
}

TEST_F(DbSchema, MigratingAgainChangesNothing) {
    ASSERT_TRUE(db::migrate_schema(conn.get()));
    run_sql(conn.get(), "INSERT INTO clients (id, name) VALUES ('c1', 'Client')");
    std::string before = schema_text(conn.get());
    auto again = db::migrate_schema(conn.get());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(schema_text(conn.get()), before);
    EXPECT_EQ(query_text(conn.get(), "SELECT name FROM clients WHERE id = 'c1'"), "Client");
}

TEST_F(DbSchema, AnUpgradeThatFailsPartWayLeavesTheFileAsItWas) {
    // A view where a table is expected: the schema can be neither created nor upgraded there,
    // and whatever the upgrade made before it met the view must not stay behind.
    run_sql(conn.get(), "CREATE VIEW background_tasks AS SELECT 1 AS id;");
    std::string before = schema_text(conn.get());
    auto migrated = db::migrate_schema(conn.get());
    ASSERT_FALSE(migrated);
    EXPECT_EQ(schema_text(conn.get()), before);
    EXPECT_TRUE(sqlite3_get_autocommit(conn.get())) << "no transaction is left open";
}

TEST_F(DbSchema, AnOlderDatabaseGainsTheMissingColumnsInOrder) {
    // Tables as an earlier version created them.
    run_sql(conn.get(), R"SQL(
        CREATE TABLE clients (id TEXT PRIMARY KEY, name TEXT NOT NULL, domain TEXT NOT NULL DEFAULT '',
            plan TEXT NOT NULL DEFAULT 'Unknown', products TEXT NOT NULL DEFAULT '[]', status TEXT NOT NULL DEFAULT 'healthy',
            updated_at TEXT NOT NULL DEFAULT (datetime('now')));
        CREATE TABLE background_tasks (id TEXT PRIMARY KEY, title TEXT NOT NULL, description TEXT NOT NULL DEFAULT '',
            task_type TEXT NOT NULL DEFAULT 'general', prompt TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending',
            progress INTEGER NOT NULL DEFAULT 0, progress_label TEXT NOT NULL DEFAULT '', result_text TEXT NOT NULL DEFAULT '',
            error_message TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL DEFAULT (datetime('now')), started_at TEXT,
            completed_at TEXT);
        INSERT INTO clients (id, name) VALUES ('c1', 'Old client');
        INSERT INTO background_tasks (id, title, prompt) VALUES ('t1', 'Old task', 'do it');
    )SQL");
    auto migrated = db::migrate_schema(conn.get());
    ASSERT_TRUE(migrated) << migrated.error();

    EXPECT_EQ(columns_of(conn.get(), "clients"),
              "id,name,domain,plan,products,status,updated_at,sites_by_product,product_catalog");
    EXPECT_EQ(columns_of(conn.get(), "background_tasks"),
              "id,title,description,task_type,prompt,status,progress,progress_label,result_text,error_message,created_at,"
              "started_at,completed_at,parent_id,workspace_id,workspace_path,engine,worktree_path,branch_name");
    EXPECT_EQ(index_columns(conn.get(), "idx_bg_tasks_parent"), "parent_id");
    EXPECT_EQ(query_text(conn.get(), "SELECT sites_by_product || product_catalog FROM clients WHERE id = 'c1'"), "{}[]");
    EXPECT_EQ(query_text(conn.get(), "SELECT title FROM background_tasks WHERE parent_id IS NULL AND branch_name IS NULL"), "Old task");

    // A new database never gets the parent index: its column was there from the start.
    db::Connection fresh;
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    fresh.reset(raw);
    ASSERT_TRUE(db::migrate_schema(fresh.get()));
    EXPECT_FALSE(query_text(fresh.get(), "SELECT name FROM sqlite_master WHERE name = 'idx_bg_tasks_parent'"));
}

TEST_F(DbSchema, DeletingAParentRemovesItsChildren) {
    ASSERT_TRUE(db::migrate_schema(conn.get()));
    run_sql(conn.get(), R"SQL(
        INSERT INTO clients (id, name) VALUES ('c1', 'A'), ('c2', 'B');
        INSERT INTO metrics (client_id, label, value) VALUES ('c1', 'm', '1'), ('c2', 'm', '2');
        INSERT INTO alerts (client_id, severity, message) VALUES ('c1', 'high', 'x'), ('c2', 'low', 'y');
        INSERT INTO automations (id) VALUES ('a1'), ('a2');
        INSERT INTO automation_runs (id, automation_id) VALUES ('r1', 'a1'), ('r2', 'a2');
        INSERT INTO webhooks (id, name) VALUES ('w1', 'hook'), ('w2', 'other');
        INSERT INTO webhook_deliveries (id, webhook_id, event) VALUES ('d1', 'w1', 'e'), ('d2', 'w2', 'e');
        INSERT INTO radar_sources (id, source_type, name) VALUES ('s1', 'rss', 'feed'), ('s2', 'rss', 'other');
        INSERT INTO radar_snapshots (source_id, content_hash) VALUES ('s1', 'h'), ('s2', 'h');
        INSERT INTO radar_alerts (id, source_id, alert_type, title, description) VALUES ('ra1', 's1', 't', 'x', 'y'), ('ra2', 's2', 't', 'x', 'y');
        INSERT INTO delegation_sessions (id, title, task_id, started_at, expires_at) VALUES ('g1', 't', 'k', 'now', 'later'), ('g2', 't', 'k', 'now', 'later');
        INSERT INTO delegation_actions (session_id, sequence, timestamp, tool_name, input_hash, output_hash, prev_hash, action_hash, signature)
            VALUES ('g1', 1, 'now', 'tool', 'i', 'o', 'p', 'a', 's'), ('g2', 1, 'now', 'tool', 'i', 'o', 'p', 'a', 's');
    )SQL");
    struct Case {
        const char* parent_delete;
        std::vector<const char*> child_tables;  // each keeps only the other parent's row
        const char* child_column;
        const char* other_parent;
    };
    const Case cases[] = {
        {"DELETE FROM clients WHERE id = 'c1'", {"metrics", "alerts"}, "client_id", "c2"},
        {"DELETE FROM automations WHERE id = 'a1'", {"automation_runs"}, "automation_id", "a2"},
        {"DELETE FROM webhooks WHERE id = 'w1'", {"webhook_deliveries"}, "webhook_id", "w2"},
        {"DELETE FROM radar_sources WHERE id = 's1'", {"radar_snapshots", "radar_alerts"}, "source_id", "s2"},
        {"DELETE FROM delegation_sessions WHERE id = 'g1'", {"delegation_actions"}, "session_id", "g2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parent_delete);
        run_sql(conn.get(), c.parent_delete);
        for (const char* child : c.child_tables)
            EXPECT_EQ(query_text(conn.get(), std::string("SELECT group_concat(") + c.child_column + ") FROM " + child), c.other_parent)
                << child;
    }
}

TEST_F(DbSchema, ThePackIndexIsSearchableThroughItsFullTextTable) {
    ASSERT_TRUE(db::migrate_schema(conn.get()));
    run_sql(conn.get(), R"SQL(
        INSERT INTO pack_index (pack_id, name, description, tags) VALUES ('p1', 'Invoices', 'chase unpaid invoices', 'billing'),
                                                                       ('p2', 'Posts', 'draft social posts', 'marketing');
        INSERT INTO pack_index_fts (rowid, pack_id, name, description, tags, triggers, category)
            SELECT rowid, pack_id, name, description, tags, triggers, category FROM pack_index;
    )SQL");
    EXPECT_EQ(query_text(conn.get(), "SELECT pack_id FROM pack_index_fts WHERE pack_index_fts MATCH 'unpaid'"), "p1");
    EXPECT_EQ(query_text(conn.get(), "SELECT pack_id FROM pack_index_fts WHERE pack_index_fts MATCH 'marketing'"), "p2");
}

}  // namespace
}  // namespace qir

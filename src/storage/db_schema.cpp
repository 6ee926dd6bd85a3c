// The schema of the shared local database. There is no version number: every statement is
// harmless to repeat, and columns that later versions added are added when a probe shows
// them missing, so any earlier database reaches the same end state. Nothing is ever
// dropped or renamed. The audit log creates its own table on first use.
#include "storage/db.hpp"

#include "storage/clients.hpp"

#include <fmt/core.h>

#include <array>

namespace qir::db {
namespace {

// A lead whose writer names no product belongs to the platform's lead product; its slug is
// put in place of LEAD_PRODUCT_SLOT when the schema runs.
constexpr std::string_view LEAD_PRODUCT_SLOT = "@lead_product@";
constexpr const char* MAIN_SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS clients (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    domain TEXT NOT NULL DEFAULT '',
    plan TEXT NOT NULL DEFAULT 'Unknown',
    products TEXT NOT NULL DEFAULT '[]',
    status TEXT NOT NULL DEFAULT 'healthy',
    sites_by_product TEXT NOT NULL DEFAULT '{}',
    product_catalog TEXT NOT NULL DEFAULT '[]',
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS metrics (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    client_id TEXT NOT NULL,
    label TEXT NOT NULL,
    value TEXT NOT NULL,
    change REAL,
    period TEXT NOT NULL DEFAULT '',
    product TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (client_id) REFERENCES clients(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS alerts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    client_id TEXT NOT NULL,
    severity TEXT NOT NULL,
    message TEXT NOT NULL,
    product TEXT NOT NULL DEFAULT '',
    timestamp TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (client_id) REFERENCES clients(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS activity_feed (
    id TEXT PRIMARY KEY,
    product TEXT NOT NULL,
    event_type TEXT NOT NULL,
    summary TEXT NOT NULL,
    occurred_at TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS insights (
    id TEXT PRIMARY KEY,
    client_id TEXT NOT NULL DEFAULT '',
    category TEXT NOT NULL,
    title TEXT NOT NULL,
    description TEXT NOT NULL,
    product TEXT NOT NULL,
    impact TEXT NOT NULL,
    suggested_action TEXT,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS product_reports (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    client_id TEXT NOT NULL,
    product TEXT NOT NULL,
    product_label TEXT NOT NULL DEFAULT '',
    report_type TEXT NOT NULL DEFAULT '',
    generated_at TEXT NOT NULL DEFAULT '',
    sections TEXT NOT NULL DEFAULT '[]',
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE(client_id, product)
);
CREATE TABLE IF NOT EXISTS sync_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS leads (
    id TEXT PRIMARY KEY,
    client_id TEXT NOT NULL DEFAULT '',
    name TEXT NOT NULL DEFAULT '',
    email TEXT NOT NULL DEFAULT '',
    phone TEXT NOT NULL DEFAULT '',
    company TEXT NOT NULL DEFAULT '',
    source TEXT NOT NULL DEFAULT 'website',
    status TEXT NOT NULL DEFAULT 'new',
    score INTEGER NOT NULL DEFAULT 0,
    value REAL NOT NULL DEFAULT 0,
    notes TEXT NOT NULL DEFAULT '',
    product TEXT NOT NULL DEFAULT '@lead_product@',
    site TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS automations (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL DEFAULT '',
    description TEXT NOT NULL DEFAULT '',
    trigger_data TEXT NOT NULL DEFAULT '{}',
    actions_data TEXT NOT NULL DEFAULT '[]',
    enabled INTEGER NOT NULL DEFAULT 1,
    last_run TEXT,
    run_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS automation_runs (
    id TEXT PRIMARY KEY,
    automation_id TEXT NOT NULL,
    started_at TEXT NOT NULL DEFAULT (datetime('now')),
    completed_at TEXT,
    status TEXT NOT NULL DEFAULT 'running',
    result_json TEXT NOT NULL DEFAULT '{}',
    error TEXT,
    FOREIGN KEY (automation_id) REFERENCES automations(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS automation_consents (
    automation_id TEXT PRIMARY KEY,
    manifest_json TEXT NOT NULL,
    manifest_hash TEXT NOT NULL,
    granted_at TEXT NOT NULL,
    revoked_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_metrics_client ON metrics(client_id);
CREATE INDEX IF NOT EXISTS idx_alerts_client ON alerts(client_id);
CREATE INDEX IF NOT EXISTS idx_insights_client ON insights(client_id);
CREATE INDEX IF NOT EXISTS idx_reports_client_product ON product_reports(client_id, product);
CREATE INDEX IF NOT EXISTS idx_leads_client ON leads(client_id);
CREATE INDEX IF NOT EXISTS idx_automation_runs_automation ON automation_runs(automation_id);
CREATE TABLE IF NOT EXISTS webhooks (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    direction TEXT NOT NULL DEFAULT 'outgoing',
    url TEXT NOT NULL DEFAULT '',
    secret TEXT NOT NULL DEFAULT '',
    events TEXT NOT NULL DEFAULT '[]',
    headers TEXT NOT NULL DEFAULT '{}',
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS webhook_deliveries (
    id TEXT PRIMARY KEY,
    webhook_id TEXT NOT NULL,
    event TEXT NOT NULL,
    direction TEXT NOT NULL DEFAULT 'outgoing',
    payload TEXT NOT NULL DEFAULT '{}',
    status TEXT NOT NULL DEFAULT 'pending',
    status_code INTEGER,
    response_body TEXT,
    attempts INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    completed_at TEXT,
    FOREIGN KEY (webhook_id) REFERENCES webhooks(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_webhook_deliveries_webhook ON webhook_deliveries(webhook_id);
CREATE TABLE IF NOT EXISTS admin_cache (
    cache_key TEXT PRIMARY KEY,
    data_json TEXT NOT NULL DEFAULT '{}',
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS background_tasks (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    task_type TEXT NOT NULL DEFAULT 'general',
    prompt TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    progress INTEGER NOT NULL DEFAULT 0,
    progress_label TEXT NOT NULL DEFAULT '',
    result_text TEXT NOT NULL DEFAULT '',
    error_message TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    started_at TEXT,
    completed_at TEXT,
    parent_id TEXT DEFAULT NULL,
    workspace_id TEXT DEFAULT NULL,
    workspace_path TEXT DEFAULT NULL,
    engine TEXT DEFAULT NULL,
    worktree_path TEXT DEFAULT NULL,
    branch_name TEXT DEFAULT NULL
);
CREATE INDEX IF NOT EXISTS idx_bg_tasks_status ON background_tasks(status);
CREATE TABLE IF NOT EXISTS monitor_history (
    id TEXT PRIMARY KEY,
    platform TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    anomaly_count INTEGER NOT NULL DEFAULT 0,
    metrics_json TEXT NOT NULL DEFAULT '{}',
    anomalies_json TEXT NOT NULL DEFAULT '[]'
);
CREATE INDEX IF NOT EXISTS idx_monitor_ts ON monitor_history(timestamp);
CREATE TABLE IF NOT EXISTS activity_samples (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp TEXT NOT NULL,
    day_of_week INTEGER NOT NULL,
    hour INTEGER NOT NULL,
    app_name TEXT NOT NULL,
    window_title TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_activity_ts ON activity_samples(timestamp);
CREATE INDEX IF NOT EXISTS idx_activity_dow ON activity_samples(day_of_week, hour);
CREATE TABLE IF NOT EXISTS detected_patterns (
    id TEXT PRIMARY KEY,
    description TEXT NOT NULL,
    day_of_week INTEGER,
    typical_hour INTEGER NOT NULL,
    app_sequence TEXT NOT NULL DEFAULT '[]',
    frequency TEXT NOT NULL DEFAULT 'weekly',
    confidence REAL NOT NULL DEFAULT 0.0,
    first_seen TEXT NOT NULL,
    last_seen TEXT NOT NULL,
    times_observed INTEGER NOT NULL DEFAULT 1,
    dismissed INTEGER NOT NULL DEFAULT 0,
    automated INTEGER NOT NULL DEFAULT 0,
    suggested_trigger TEXT DEFAULT NULL,
    last_suggested TEXT DEFAULT NULL
);
CREATE TABLE IF NOT EXISTS interaction_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp TEXT NOT NULL DEFAULT (datetime('now')),
    interaction_type TEXT NOT NULL,
    entity_type TEXT NOT NULL DEFAULT '',
    entity_id TEXT NOT NULL DEFAULT '',
    entity_name TEXT NOT NULL DEFAULT '',
    metadata_json TEXT NOT NULL DEFAULT '{}',
    day_of_week INTEGER NOT NULL,
    hour INTEGER NOT NULL,
    duration_secs INTEGER DEFAULT NULL
);
CREATE INDEX IF NOT EXISTS idx_interaction_ts ON interaction_log(timestamp);
CREATE INDEX IF NOT EXISTS idx_interaction_type ON interaction_log(interaction_type);
CREATE INDEX IF NOT EXISTS idx_interaction_dow_hour ON interaction_log(day_of_week, hour);
CREATE TABLE IF NOT EXISTS business_patterns (
    id TEXT PRIMARY KEY,
    pattern_type TEXT NOT NULL,
    title TEXT NOT NULL,
    description TEXT NOT NULL,
    data_json TEXT NOT NULL DEFAULT '{}',
    confidence REAL NOT NULL DEFAULT 0.0,
    impact_score REAL NOT NULL DEFAULT 0.0,
    first_detected TEXT NOT NULL,
    last_updated TEXT NOT NULL,
    times_confirmed INTEGER NOT NULL DEFAULT 1,
    dismissed INTEGER NOT NULL DEFAULT 0,
    actionable INTEGER NOT NULL DEFAULT 1,
    suggested_action TEXT DEFAULT NULL
);
CREATE TABLE IF NOT EXISTS contact_interactions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    contact_id TEXT NOT NULL,
    contact_name TEXT NOT NULL,
    client_id TEXT NOT NULL DEFAULT '',
    interaction_type TEXT NOT NULL,
    quality TEXT NOT NULL DEFAULT 'administrative',
    sentiment TEXT NOT NULL DEFAULT 'neutral',
    summary TEXT NOT NULL DEFAULT '',
    source TEXT NOT NULL DEFAULT 'manual',
    timestamp TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_contact_int_contact ON contact_interactions(contact_id);
CREATE INDEX IF NOT EXISTS idx_contact_int_ts ON contact_interactions(timestamp);
CREATE TABLE IF NOT EXISTS relationship_scores (
    contact_id TEXT PRIMARY KEY,
    contact_name TEXT NOT NULL,
    client_id TEXT NOT NULL DEFAULT '',
    health_score REAL NOT NULL DEFAULT 1.0,
    decay_rate REAL NOT NULL DEFAULT 0.05,
    last_interaction TEXT,
    last_substantive TEXT,
    interaction_count_30d INTEGER NOT NULL DEFAULT 0,
    interaction_count_90d INTEGER NOT NULL DEFAULT 0,
    trend TEXT NOT NULL DEFAULT 'stable',
    suggested_action TEXT DEFAULT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS voice_auth_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    challenge_id TEXT NOT NULL UNIQUE,
    action_id TEXT NOT NULL,
    action_type TEXT NOT NULL,
    challenge_text TEXT NOT NULL,
    transcript TEXT DEFAULT NULL,
    speaker_similarity REAL DEFAULT NULL,
    phrase_match_score REAL DEFAULT NULL,
    verified INTEGER NOT NULL DEFAULT 0,
    failure_reason TEXT DEFAULT NULL,
    timestamp TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS radar_sources (
    id TEXT PRIMARY KEY,
    source_type TEXT NOT NULL,
    name TEXT NOT NULL,
    url TEXT NOT NULL DEFAULT '',
    config_json TEXT NOT NULL DEFAULT '{}',
    check_interval_hours INTEGER NOT NULL DEFAULT 24,
    last_checked TEXT DEFAULT NULL,
    last_content_hash TEXT DEFAULT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS radar_snapshots (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    source_id TEXT NOT NULL,
    timestamp TEXT NOT NULL DEFAULT (datetime('now')),
    content_hash TEXT NOT NULL,
    content_summary TEXT NOT NULL DEFAULT '',
    raw_data TEXT NOT NULL DEFAULT '',
    diff_from_prev TEXT NOT NULL DEFAULT '',
    FOREIGN KEY (source_id) REFERENCES radar_sources(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_radar_snap_source ON radar_snapshots(source_id);
CREATE TABLE IF NOT EXISTS radar_alerts (
    id TEXT PRIMARY KEY,
    source_id TEXT NOT NULL,
    alert_type TEXT NOT NULL,
    severity TEXT NOT NULL DEFAULT 'info',
    title TEXT NOT NULL,
    description TEXT NOT NULL,
    relevance_score REAL NOT NULL DEFAULT 0.0,
    raw_change TEXT NOT NULL DEFAULT '',
    acknowledged INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (source_id) REFERENCES radar_sources(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_radar_alerts_source ON radar_alerts(source_id);
CREATE INDEX IF NOT EXISTS idx_radar_alerts_ack ON radar_alerts(acknowledged);
CREATE TABLE IF NOT EXISTS cognitive_state_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp TEXT NOT NULL DEFAULT (datetime('now')),
    state TEXT NOT NULL,
    confidence REAL NOT NULL,
    typing_wpm REAL NOT NULL DEFAULT 0,
    error_rate REAL NOT NULL DEFAULT 0,
    pitch_variance REAL NOT NULL DEFAULT 0,
    speech_rate REAL NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_cognitive_ts ON cognitive_state_log(timestamp);
CREATE TABLE IF NOT EXISTS rewind_snapshots (
    id TEXT PRIMARY KEY,
    timestamp TEXT NOT NULL,
    snapshot_type TEXT NOT NULL DEFAULT 'delta',
    base_id TEXT DEFAULT NULL,
    data_json TEXT NOT NULL,
    cognitive_state TEXT DEFAULT NULL,
    day_date TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_rewind_ts ON rewind_snapshots(timestamp);
CREATE INDEX IF NOT EXISTS idx_rewind_day ON rewind_snapshots(day_date);
CREATE TABLE IF NOT EXISTS delegation_sessions (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    task_id TEXT NOT NULL,
    permission_boundary TEXT NOT NULL DEFAULT '{}',
    public_key TEXT NOT NULL DEFAULT '',
    chain_head_hash TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'active',
    debrief TEXT NOT NULL DEFAULT '',
    action_count INTEGER NOT NULL DEFAULT 0,
    verified INTEGER NOT NULL DEFAULT 0,
    verification_result TEXT DEFAULT NULL,
    started_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    completed_at TEXT DEFAULT NULL
);
CREATE INDEX IF NOT EXISTS idx_deleg_status ON delegation_sessions(status);
CREATE TABLE IF NOT EXISTS delegation_actions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL,
    sequence INTEGER NOT NULL,
    timestamp TEXT NOT NULL,
    tool_name TEXT NOT NULL,
    input_hash TEXT NOT NULL,
    output_hash TEXT NOT NULL,
    prev_hash TEXT NOT NULL,
    action_hash TEXT NOT NULL,
    signature TEXT NOT NULL,
    input_preview TEXT NOT NULL DEFAULT '',
    output_preview TEXT NOT NULL DEFAULT '',
    adversarial TEXT DEFAULT NULL,
    FOREIGN KEY (session_id) REFERENCES delegation_sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_deleg_actions_session ON delegation_actions(session_id);
CREATE TABLE IF NOT EXISTS memory_facts (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL DEFAULT 'fact',
    content TEXT NOT NULL,
    source TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_memory_facts_kind ON memory_facts(kind);
CREATE TABLE IF NOT EXISTS plans (
    conversation_id TEXT PRIMARY KEY,
    plan_json TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS pack_runs (
    id TEXT PRIMARY KEY,
    pack_id TEXT NOT NULL,
    procedure_id TEXT NOT NULL,
    status TEXT NOT NULL,
    step_count INTEGER NOT NULL DEFAULT 0,
    duration_secs INTEGER NOT NULL DEFAULT 0,
    started_at TEXT NOT NULL,
    finished_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pack_runs_pack ON pack_runs(pack_id, finished_at);
CREATE TABLE IF NOT EXISTS pack_versions (
    pack_id TEXT NOT NULL,
    version_num INTEGER NOT NULL,
    content_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    prev_success_rate REAL NOT NULL DEFAULT 1.0,
    PRIMARY KEY (pack_id, version_num)
);
CREATE TABLE IF NOT EXISTS pack_schedules (
    id TEXT PRIMARY KEY,
    pack_id TEXT NOT NULL,
    procedure_id TEXT NOT NULL,
    cadence_json TEXT NOT NULL,
    vars_json TEXT NOT NULL DEFAULT '{}',
    enabled INTEGER NOT NULL DEFAULT 1,
    last_run TEXT
);
CREATE TABLE IF NOT EXISTS outcome_cards (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    conversation_id TEXT NOT NULL DEFAULT '',
    trigger TEXT NOT NULL DEFAULT '',
    tool_name TEXT NOT NULL DEFAULT '',
    evidence TEXT NOT NULL DEFAULT '',
    proposed_change TEXT NOT NULL DEFAULT '',
    risk TEXT NOT NULL DEFAULT '',
    cost_estimate TEXT NOT NULL DEFAULT '',
    authority TEXT NOT NULL DEFAULT '',
    execution TEXT NOT NULL DEFAULT '',
    verification TEXT NOT NULL DEFAULT '',
    verification_claim TEXT NOT NULL DEFAULT '',
    recovery TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL
);
)SQL";

constexpr const char* PACK_INSTALL_STATUS = R"SQL(
CREATE TABLE IF NOT EXISTS pack_install_status (
    pack_id TEXT PRIMARY KEY,
    pack_name TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    installed_at TEXT DEFAULT NULL,
    error TEXT DEFAULT NULL,
    result_json TEXT NOT NULL DEFAULT '{}'
);
)SQL";

// The full-text index has no triggers: the code that writes pack_index keeps both in step.
constexpr const char* PACK_INDEX = R"SQL(
CREATE TABLE IF NOT EXISTS pack_index (
    pack_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    tags TEXT NOT NULL DEFAULT '',
    triggers TEXT NOT NULL DEFAULT '',
    category TEXT NOT NULL DEFAULT '',
    pack_type TEXT NOT NULL DEFAULT '',
    always_loaded INTEGER NOT NULL DEFAULT 0,
    version TEXT NOT NULL DEFAULT '',
    indexed_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE VIRTUAL TABLE IF NOT EXISTS pack_index_fts USING fts5(
    pack_id, name, description, tags, triggers, category,
    content='pack_index', content_rowid='rowid'
);
)SQL";

// A column that later versions added to an existing table. Names and definitions are
// fixed texts of this file, never outside input.
struct ColumnUpgrade {
    const char* table;
    const char* column;
    const char* definition;
    const char* then_when_added;  // run only when the column was added, or null
};

constexpr std::array<ColumnUpgrade, 10> COLUMN_UPGRADES{{
    {"clients", "sites_by_product", "TEXT NOT NULL DEFAULT '{}'", nullptr},
    {"clients", "product_catalog", "TEXT NOT NULL DEFAULT '[]'", nullptr},
    {"activity_feed", "client_id", "TEXT NOT NULL DEFAULT ''", nullptr},
    {"automations", "site", "TEXT NOT NULL DEFAULT ''", nullptr},
    {"background_tasks", "parent_id", "TEXT DEFAULT NULL",
     "CREATE INDEX IF NOT EXISTS idx_bg_tasks_parent ON background_tasks(parent_id);"},
    {"background_tasks", "workspace_id", "TEXT DEFAULT NULL", nullptr},
    {"background_tasks", "workspace_path", "TEXT DEFAULT NULL", nullptr},
    {"background_tasks", "engine", "TEXT DEFAULT NULL", nullptr},
    {"background_tasks", "worktree_path", "TEXT DEFAULT NULL", nullptr},
    {"background_tasks", "branch_name", "TEXT DEFAULT NULL", nullptr},
}};

// Preparing (not running) a select of the column tells whether it exists.
bool column_exists(sqlite3* conn, const ColumnUpgrade& upgrade) {
    return Statement::prepare(conn, fmt::format("SELECT {} FROM {} LIMIT 0", upgrade.column, upgrade.table)).has_value();
}

Result<void> apply_schema(sqlite3* conn) {
    std::string schema = MAIN_SCHEMA;
    schema.replace(schema.find(LEAD_PRODUCT_SLOT), LEAD_PRODUCT_SLOT.size(), clients::DEFAULT_LEAD_PRODUCT);
    TRY_VOID(exec(conn, schema));
    for (const ColumnUpgrade& upgrade : COLUMN_UPGRADES) {
        if (column_exists(conn, upgrade)) continue;
        TRY_VOID(exec(conn, fmt::format("ALTER TABLE {} ADD COLUMN {} {};", upgrade.table, upgrade.column, upgrade.definition)));
        if (upgrade.then_when_added) TRY_VOID(exec(conn, upgrade.then_when_added));
    }
    TRY_VOID(exec(conn, PACK_INSTALL_STATUS));
    TRY_VOID(exec(conn, PACK_INDEX));
    return {};
}

}  // namespace

Result<void> migrate_schema(sqlite3* conn) {
    TRY_VOID(exec(conn, "PRAGMA foreign_keys=ON;"));
    TRY_VOID(exec(conn, "PRAGMA auto_vacuum=INCREMENTAL;"));
    TRY_VOID(exec(conn, "PRAGMA cache_size=-8000;"));
    TRY_VOID(exec(conn, "PRAGMA mmap_size=67108864;"));
    // One transaction: a first start writes the whole schema with one sync rather than one per
    // statement, and an upgrade that fails part way leaves the file as it was.
    TRY_VOID(exec(conn, "BEGIN IMMEDIATE;"));
    if (auto applied = apply_schema(conn); !applied) {
        (void)exec(conn, "ROLLBACK;");  // the failure reported is the schema's, not the roll-back's
        return applied;
    }
    return exec(conn, "COMMIT;");
}

}  // namespace qir::db

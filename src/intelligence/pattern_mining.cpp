#include "intelligence/pattern_mining.hpp"

#include "core/log.hpp"
#include "core/structured.hpp"
#include "core/utc.hpp"
#include "engines/hosted/cloud_llm_chat.hpp"
#include "engines/tool_calls/cloud_llm_exec.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/events.hpp"
#include "shell/ipc.hpp"
#include "storage/db.hpp"
#include "storage/interaction_log.hpp"
#include "storage/settings.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace qir::pattern_mining {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr const char* PM_LOG = "qir_desktop_lib::pattern_mining";
constexpr std::int64_t PM_WINDOW_SECONDS = 2'592'000;
constexpr const char* PM_NO_DATABASE = "The local database is not open.";

// Each row of `sql` (its one parameter the cut-off); a failing statement gives no rows.
void pm_rows(sqlite3* conn, std::string_view sql, const std::string& since, const std::function<void(db::Statement&)>& each) {
    auto stmt = db::Statement::prepare(conn, sql);
    if (!stmt || !stmt->bind_text(1, since)) return;
    for (;;) {
        auto row = stmt->step();
        if (!row || !*row) return;
        each(*stmt);
    }
}

std::string pm_day_name(std::int64_t day) {
    static constexpr const char* NAMES[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    return day >= 0 && day < 7 ? NAMES[day] : "?";
}

// The window's start in the column's own form.
std::string pm_since(std::int64_t seconds_back) {
    const auto now = std::chrono::floor<std::chrono::seconds>(rt::clock().now());
    return utc::sqlite_datetime(now - std::chrono::seconds(seconds_back)).value_or("");
}

std::optional<BusinessPattern> pm_read_row(const db::Statement& s) {
    BusinessPattern p;
    auto id = s.column_text(0), type = s.column_text(1), title = s.column_text(2), description = s.column_text(3), data = s.column_text(4),
         first = s.column_text(7), last = s.column_text(8);
    if (!id || !type || !title || !description || !data || !first || !last) return std::nullopt;
    if (!s.column_is_integer(9) || !s.column_is_integer(10) || !s.column_is_integer(11)) return std::nullopt;
    p.id = *id;
    p.pattern_type = *type;
    p.title = *title;
    p.description = *description;
    p.data_json = *data;
    p.confidence = s.column_double(5);
    p.impact_score = s.column_double(6);
    p.first_detected = *first;
    p.last_updated = *last;
    p.times_confirmed = s.column_int64(9);
    p.dismissed = s.column_int64(10) != 0;
    p.actionable = s.column_int64(11) != 0;
    if (!s.column_is_null(12)) {
        auto action = s.column_text(12);
        if (!action) return std::nullopt;
        p.suggested_action = *action;
    }
    return p;
}

void pm_store(sqlite3* conn, const BusinessPattern& p) {
    auto stmt = db::Statement::prepare(
        conn,
        "INSERT INTO business_patterns (id, pattern_type, title, description, data_json, confidence, impact_score, first_detected, "
        "last_updated, times_confirmed, dismissed, actionable, suggested_action) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 0, "
        "?11, ?12) ON CONFLICT(id) DO UPDATE SET times_confirmed = times_confirmed + 1, last_updated = ?9, confidence = "
        "MAX(confidence, ?6), impact_score = MAX(impact_score, ?7)");
    if (!stmt) return log::warn(PM_LOG, "[pattern_mining] pattern {} not stored: {}", p.id, stmt.error());
    bool bound = stmt->bind_text(1, p.id) && stmt->bind_text(2, p.pattern_type) && stmt->bind_text(3, p.title) &&
                 stmt->bind_text(4, p.description) && stmt->bind_text(5, p.data_json) && stmt->bind_double(6, p.confidence) &&
                 stmt->bind_double(7, p.impact_score) && stmt->bind_text(8, p.first_detected) && stmt->bind_text(9, p.last_updated) &&
                 stmt->bind_int64(10, 1) && stmt->bind_int64(11, p.actionable ? 1 : 0) &&
                 (p.suggested_action ? stmt->bind_text(12, *p.suggested_action) : stmt->bind_null(12));
    if (!bound) return log::warn(PM_LOG, "[pattern_mining] pattern {} not stored: {}", p.id, db::error_text(conn));
    if (auto done = stmt->step(); !done) log::warn(PM_LOG, "[pattern_mining] pattern {} not stored: {}", p.id, done.error());
}

ordered pm_list_json(const std::vector<BusinessPattern>& patterns) {
    ordered list = ordered::array();
    for (const auto& p : patterns) list.push_back(to_json(p));
    return list;
}

}  // namespace

ordered to_json(const BusinessPattern& p) {
    ordered out;
    out["id"] = p.id;
    out["pattern_type"] = p.pattern_type;
    out["title"] = p.title;
    out["description"] = p.description;
    out["data_json"] = p.data_json;
    out["confidence"] = p.confidence;
    out["impact_score"] = p.impact_score;
    out["first_detected"] = p.first_detected;
    out["last_updated"] = p.last_updated;
    out["times_confirmed"] = p.times_confirmed;
    out["dismissed"] = p.dismissed;
    out["actionable"] = p.actionable;
    out["suggested_action"] = p.suggested_action ? ordered(*p.suggested_action) : ordered(nullptr);
    return out;
}

BusinessPattern pattern_from_model(const json& value, const std::string& now) {
    BusinessPattern p;
    auto text = [&](const char* key) -> std::optional<std::string> {
        if (!value.is_object()) return std::nullopt;
        auto it = value.find(key);
        if (it == value.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto number = [&](const char* key) {
        if (value.is_object())
            if (auto it = value.find(key); it != value.end() && it->is_number()) return it->get<double>();
        return 0.5;
    };
    p.id = text("id").value_or("unknown");
    p.pattern_type = text("pattern_type").value_or("general");
    p.title = text("title").value_or("");
    p.description = text("description").value_or("");
    p.data_json = value.dump(-1, ' ', false, json::error_handler_t::replace);
    p.confidence = number("confidence");
    p.impact_score = number("impact_score");
    if (value.is_object())
        if (auto it = value.find("actionable"); it != value.end() && it->is_boolean()) p.actionable = it->get<bool>();
    p.suggested_action = text("suggested_action");
    p.first_detected = now;
    p.last_updated = now;
    return p;
}

std::string interaction_brief(sqlite3* conn, const std::string& since, std::int64_t total) {
    std::string brief = fmt::format("Total interactions (30 days): {}\n\n", total);
    brief += "## By Type\n";
    pm_rows(conn, "SELECT interaction_type, COUNT(*) FROM interaction_log WHERE timestamp >= ?1 GROUP BY interaction_type ORDER BY COUNT(*) DESC",
            since, [&](db::Statement& s) {
                if (auto type = s.column_text(0)) brief += fmt::format("- {}: {}\n", *type, s.column_int64(1));
            });
    brief += "\n## Activity by Hour\n";
    pm_rows(conn, "SELECT hour, COUNT(*) FROM interaction_log WHERE timestamp >= ?1 GROUP BY hour ORDER BY hour", since,
            [&](db::Statement& s) { brief += fmt::format("- {}:00: {}\n", s.column_int64(0), s.column_int64(1)); });
    brief += "\n## Activity by Day\n";
    pm_rows(conn, "SELECT day_of_week, COUNT(*) FROM interaction_log WHERE timestamp >= ?1 GROUP BY day_of_week ORDER BY day_of_week", since,
            [&](db::Statement& s) { brief += fmt::format("- {}: {}\n", pm_day_name(s.column_int64(0)), s.column_int64(1)); });
    brief += "\n## Tool Usage\n";
    pm_rows(conn,
            "SELECT entity_name, COUNT(*) FROM interaction_log WHERE timestamp >= ?1 AND interaction_type = 'tool_call' GROUP BY "
            "entity_name ORDER BY COUNT(*) DESC LIMIT 15",
            since, [&](db::Statement& s) {
                if (auto name = s.column_text(0)) brief += fmt::format("- {}: {} calls\n", *name, s.column_int64(1));
            });
    brief += "\n## Approval Patterns\n";
    pm_rows(conn,
            "SELECT entity_name, hour, COUNT(*) FROM interaction_log WHERE timestamp >= ?1 AND interaction_type IN ('approval_approved', "
            "'approval_rejected') GROUP BY entity_name, hour ORDER BY COUNT(*) DESC LIMIT 10",
            since, [&](db::Statement& s) {
                if (auto name = s.column_text(0))
                    brief += fmt::format("- {} at {}:00: {} times\n", *name, s.column_int64(1), s.column_int64(2));
            });
    return brief;
}

Result<std::vector<BusinessPattern>> run_analysis(shell::App& app) {
    auto database = db::try_db_state(app);
    if (!database) return fail(PM_NO_DATABASE);
    std::string brief;
    {
        auto conn = database->lock();
        const std::string since = pm_since(PM_WINDOW_SECONDS);
        std::optional<std::int64_t> total;
        pm_rows(conn, "SELECT COUNT(*) FROM interaction_log WHERE timestamp >= ?1", since, [&](db::Statement& s) { total = s.column_int64(0); });
        if (!total || *total < MINING_MIN_ROWS) return std::vector<BusinessPattern>{};
        brief = interaction_brief(conn, since, *total);
    }

    auto model = cloud_llm::analysis_model(app);
    if (!model) return fail(std::string(NO_KEY));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(rt::clock().now().time_since_epoch()).count();
    std::vector<cloud_llm::ChatMessage> messages{
        {"system", std::string(ANALYST_PROMPT), {}},
        {"user", "Analyze these interaction patterns from the last 30 days:\n\n" + brief, {}},
    };
    auto answer = cloud_llm::chat_with_provider(app, std::move(messages), model->provider, model->api_key,
                                                fmt::format("pattern-mining-{}", seconds));
    if (!answer) return fail(fmt::format("LLM analysis failed: {}", answer.error()));

    const std::string now = rt::now_text();
    std::vector<BusinessPattern> patterns;
    for (const json& value : structured::parse_json_list(*answer)) patterns.push_back(pattern_from_model(value, now));
    {
        auto conn = database->lock();
        for (const auto& p : patterns) pm_store(conn, p);
    }
    if (!patterns.empty()) {
        ordered payload;
        payload["count"] = patterns.size();
        payload["patterns"] = pm_list_json(patterns);
        app.events().emit_ordered("business-pattern-detected", payload);
    }
    log::info(PM_LOG, "[pattern_mining] Analysis complete: {} patterns detected", patterns.size());
    return patterns;
}

Result<std::vector<BusinessPattern>> get_business_patterns(shell::App& app) {
    auto database = db::try_db_state(app);
    if (!database) return fail(PM_NO_DATABASE);
    auto conn = database->lock();
    auto stmt = TRY(db::Statement::prepare(conn,
                                           "SELECT id, pattern_type, title, description, data_json, confidence, impact_score, first_detected, "
                                           "last_updated, times_confirmed, dismissed, actionable, suggested_action FROM business_patterns "
                                           "WHERE dismissed = 0 ORDER BY impact_score DESC, confidence DESC"));
    std::vector<BusinessPattern> patterns;
    for (;;) {
        auto row = TRY(stmt.step());
        if (!row) break;
        if (auto p = pm_read_row(stmt)) patterns.push_back(std::move(*p));
    }
    return patterns;
}

std::string describe_patterns(const std::vector<BusinessPattern>& patterns) {
    if (patterns.empty()) return "No business patterns have been detected yet.";
    std::string text = fmt::format("{} business pattern{} detected:\n", patterns.size(), patterns.size() == 1 ? "" : "s");
    for (const auto& p : patterns) {
        text += fmt::format("\n- {} [{}] (confidence {:.2f}, impact {:.2f}, confirmed {} time{}{})\n  {}\n", p.title, p.pattern_type,
                            p.confidence, p.impact_score, p.times_confirmed, p.times_confirmed == 1 ? "" : "s",
                            p.actionable ? "" : ", not actionable", p.description);
        if (p.suggested_action) text += fmt::format("  Suggested action: {}\n", *p.suggested_action);
    }
    return text;
}

void mine_patterns(shell::App& app) {
    if (settings::get_string(app, "pattern_mining_enabled") != "true") return;
    if (auto run = run_analysis(app); !run) log::warn(PM_LOG, "[pattern_mining] Analysis failed: {}", run.error());
}

rt::Timer spawn_mining_loop(shell::App& app) { return spawn_mining_loop(app, mine_patterns); }

rt::Timer spawn_mining_loop(shell::App& app, shell::Pass<> pass) {
    return shell::run_every(app, MINING_FIRST_DELAY, MINING_PERIOD, std::move(pass));
}

void install_tools() {
    cloud_llm::set_builtin_handler("qir_get_patterns", [](shell::App& app, const json&, const std::string&) {
        auto patterns = get_business_patterns(app);
        return patterns ? cloud_llm::tool_done(describe_patterns(*patterns)) : cloud_llm::tool_failed(patterns.error());
    });
}

namespace commands {

Result<json> get_interaction_stats(shell::App& app, const shell::Args& args) {
    const auto days = TRY(args.get<std::uint32_t>("days"));
    return interaction_log::get_interaction_stats(app, days);
}

Result<ordered> get_business_patterns(shell::App& app, const shell::Args&) {
    return pm_list_json(TRY(pattern_mining::get_business_patterns(app)));
}

Result<json> dismiss_pattern(shell::App& app, const shell::Args& args) {
    const std::string id = TRY(args.text("patternId"));
    auto database = db::try_db_state(app);
    if (!database) return fail(PM_NO_DATABASE);
    auto conn = database->lock();
    auto stmt = TRY(db::Statement::prepare(conn, "UPDATE business_patterns SET dismissed = 1 WHERE id = ?1"));
    TRY_VOID(stmt.bind_text(1, id));
    TRY(stmt.step());
    return nullptr;
}

Result<ordered> run_pattern_analysis_cmd(shell::App& app, const shell::Args&) { return pm_list_json(TRY(run_analysis(app))); }

}  // namespace commands

}  // namespace qir::pattern_mining

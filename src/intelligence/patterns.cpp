#include "intelligence/patterns.hpp"

#include "core/json_member.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/utc.hpp"
#include "core/util.hpp"
#include "desktop/platform.hpp"
#include "desktop/screen_awareness.hpp"
#include "engines/hosted/cloud_llm_chat.hpp"
#include "engines/hosted/cloud_llm_providers.hpp"
#include "engines/hosted/ollama.hpp"
#include "engines/tool_calls/cloud_llm_exec.hpp"
#include "protection/guarded_settings.hpp"
#include "shell/app.hpp"
#include "shell/events.hpp"
#include "shell/ipc.hpp"
#include "shell/notifications.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace qir::patterns {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr const char* PT_LOG = "qir_desktop_lib::patterns";
constexpr const char* PT_NO_DATABASE = "The local database is not open.";
constexpr const char* PT_TOO_LITTLE = "[patterns] Not enough data for analysis ({} rows)";
constexpr const char* PT_UNPARSED = "[patterns] Failed to parse LLM response: {} — raw: {}";
constexpr const char* PT_COMPLETE = "[patterns] Analysis complete — {} patterns detected";
constexpr const char* PT_ANALYSIS_FAILED = "[patterns] Analysis failed: {}";
constexpr const char* PT_SUGGESTION = "I've noticed you {} around this time. Want me to learn this workflow so I can handle it for you?";
constexpr const char* PT_NOTIFICATION_BODY = "You {} around this time. Want me to automate it?";
constexpr const char* PT_NO_ROUTINES = "No app-usage routines have been learned yet.";
constexpr std::string_view PT_TEXT_MODEL = "qwen2.5:7b";
constexpr std::chrono::hours PT_NOTES_WINDOW{14 * 24};
constexpr std::size_t PT_RAW_SHOWN = 200;
constexpr const char* PT_DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

rt::WallTime pt_now() { return rt::clock().now(); }
std::chrono::sys_seconds pt_now_seconds() { return std::chrono::floor<std::chrono::seconds>(pt_now()); }

// Notes are stamped with the process clock in the database's own UTC form, and every window
// over them is cut from the same clock.
std::string pt_db_time(std::chrono::sys_seconds time) { return utc::sqlite_datetime(time).value_or(""); }

// Whether `text` names a time at least `age` ago; an unreadable text is no time.
bool pt_at_least(const std::optional<std::string>& text, std::chrono::seconds age) {
    if (!text) return false;
    auto at = utc::parse_rfc3339(*text);
    if (!at) return false;
    return pt_now() - std::chrono::time_point_cast<rt::WallTime::duration>(*at) >= age;
}

std::optional<std::string> pt_optional_text(const db::Statement& s, int column, bool& ok) {
    if (s.column_is_null(column)) return std::nullopt;
    auto text = s.column_text(column);
    if (!text) ok = false;
    return text;
}

std::optional<DetectedPattern> pt_read_row(const db::Statement& s) {
    auto id = s.column_text(0), description = s.column_text(1), sequence = s.column_text(4), frequency = s.column_text(5),
         first = s.column_text(7), last = s.column_text(8);
    if (!id || !description || !sequence || !frequency || !first || !last) return std::nullopt;
    if (!s.column_is_integer(3) || !s.column_is_integer(9) || !s.column_is_integer(10) || !s.column_is_integer(11)) return std::nullopt;
    if (!s.column_is_null(2) && !s.column_is_integer(2)) return std::nullopt;
    if (!s.column_is_float(6) && !s.column_is_integer(6)) return std::nullopt;
    bool ok = true;
    DetectedPattern p;
    p.id = std::move(*id);
    p.description = std::move(*description);
    if (!s.column_is_null(2)) p.day_of_week = s.column_int64(2);
    p.typical_hour = s.column_int64(3);
    // A stored sequence that is not a list of texts reads as no applications.
    json apps = json::parse(*sequence, nullptr, false);
    if (apps.is_array() && std::ranges::all_of(apps, [](const json& app) { return app.is_string(); }))
        for (const json& app : apps) p.app_sequence.push_back(app.get<std::string>());
    p.frequency = std::move(*frequency);
    p.confidence = s.column_double(6);
    p.first_seen = std::move(*first);
    p.last_seen = std::move(*last);
    p.times_observed = s.column_int64(9);
    p.dismissed = s.column_int64(10) != 0;
    p.automated = s.column_int64(11) != 0;
    p.suggested_trigger = pt_optional_text(s, 12, ok);
    p.last_suggested = pt_optional_text(s, 13, ok);
    if (!ok) return std::nullopt;
    return p;
}

std::string pt_data_text(const std::vector<std::tuple<std::int64_t, std::int64_t, std::string, std::int64_t>>& rows) {
    std::string text = "day | hour | app_name | times_seen\n--- | ---- | -------- | ----------\n";
    for (const auto& [day, hour, app, count] : rows)
        text += fmt::format("{} | {:02}:00 | {} | {}\n", day >= 0 && day <= 6 ? PT_DAYS[day] : "???", hour, app, count);
    return text;
}

Result<std::string> pt_ask(shell::App& app, const std::string& data) {
    const cloud_llm::AnalysisRoute route = TRY(cloud_llm::ambient_route(app));
    if (route == cloud_llm::AnalysisRoute::Local) {
        std::string model = settings::get_string(app, "ambient_text_model").value_or(std::string(PT_TEXT_MODEL));
        return ollama::chat_once(model, std::string(ANALYZER_PROMPT), data);
    }
    auto model = cloud_llm::analysis_model(app);
    if (!model) return fail(std::string(NO_KEY));
    const auto seconds = pt_now_seconds().time_since_epoch().count();
    return cloud_llm::chat_with_provider(app, {{"system", std::string(ANALYZER_PROMPT), {}}, {"user", data, {}}}, model->provider,
                                         model->api_key, fmt::format("patterns-{}", seconds));
}

// The model's array: from the first "[" to the last "]"; a reply without that span reads as none.
Result<json> pt_read_reply(std::string_view reply) {
    std::string_view text = unicode::trim_white_space(reply);
    const auto open = text.find('['), close = text.rfind(']');
    std::string_view span = open != std::string_view::npos && close != std::string_view::npos && open < close
                                ? text.substr(open, close - open + 1)
                                : std::string_view("[]");
    std::string error;
    json parsed;
    try {
        parsed = json::parse(span);
        if (!parsed.is_array()) error = fmt::format("invalid type: {}, expected a sequence", parsed.type_name());
    } catch (const json::exception& e) {
        error = e.what();
    }
    if (error.empty()) return parsed;
    log::warn(PT_LOG, PT_UNPARSED, error, std::string(unicode::first_chars(reply, PT_RAW_SHOWN)));
    return fail(fmt::format(PARSE_FAILED, error));
}

std::optional<std::int64_t> pt_non_negative(const json& element, const char* key) {
    auto it = element.find(key);
    if (it == element.end()) return std::nullopt;
    if (it->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
    return std::nullopt;
}

// Refreshes the routine of the same day, hour and first application, or adds it. A failing
// statement is passed over: the other routines of the answer still count.
void pt_store_routine(sqlite3* conn, const json& element, const std::string& now) {
    const json none = json::object();
    const json& e = element.is_object() ? element : none;
    const std::string description = json_member::text(e, "description").value_or("");
    const std::optional<std::int64_t> day = pt_non_negative(e, "day_of_week");
    const std::int64_t hour = pt_non_negative(e, "typical_hour").value_or(0);
    std::vector<std::string> apps;
    if (auto it = e.find("app_sequence"); it != e.end() && it->is_array())
        for (const json& app : *it)
            if (app.is_string()) apps.push_back(app.get<std::string>());
    const std::string sequence = json(apps).dump(-1, ' ', false, json::error_handler_t::replace);
    const std::string frequency = json_member::text(e, "frequency").value_or("daily");
    double confidence = 0;
    if (auto it = e.find("confidence"); it != e.end() && it->is_number()) confidence = it->get<double>();
    const std::optional<std::string> trigger = json_member::text(e, "suggested_trigger");
    const std::string like = "%" + (apps.empty() ? std::string() : apps.front()) + "%";

    std::optional<std::string> known;
    auto find = db::Statement::prepare(conn, day ? "SELECT id FROM detected_patterns WHERE day_of_week = ?1 AND typical_hour = ?2 AND app_sequence LIKE ?3"
                                                 : "SELECT id FROM detected_patterns WHERE day_of_week IS NULL AND typical_hour = ?1 AND app_sequence LIKE ?2");
    if (find) {
        int at = 1;
        bool bound = (!day || find->bind_int64(at++, *day)) && find->bind_int64(at++, hour) && find->bind_text(at, like);
        if (bound)
            if (auto row = find->step(); row && *row) known = find->column_text(0);
    }
    if (known) {
        auto update = db::Statement::prepare(conn,
                                             "UPDATE detected_patterns SET times_observed = times_observed + 1, last_seen = ?1, confidence = ?2, "
                                             "description = ?3 WHERE id = ?4");
        if (update && update->bind_text(1, now) && update->bind_double(2, confidence) && update->bind_text(3, description) &&
            update->bind_text(4, *known))
            (void)update->step();  // an observation not counted: the next one counts again
        return;
    }
    auto insert = db::Statement::prepare(
        conn,
        "INSERT INTO detected_patterns (id, description, day_of_week, typical_hour, app_sequence, frequency, confidence, first_seen, "
        "last_seen, times_observed, dismissed, automated, suggested_trigger, last_suggested) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
        "?9, 1, 0, 0, ?10, NULL)");
    if (!insert) return;
    bool bound = insert->bind_text(1, "pat-" + util::uuid_v4()) && insert->bind_text(2, description) &&
                 (day ? insert->bind_int64(3, *day) : insert->bind_null(3)) && insert->bind_int64(4, hour) && insert->bind_text(5, sequence) &&
                 insert->bind_text(6, frequency) && insert->bind_double(7, confidence) && insert->bind_text(8, now) &&
                 insert->bind_text(9, now) && (trigger ? insert->bind_text(10, *trigger) : insert->bind_null(10));
    if (bound) (void)insert->step();  // a pattern not stored is found again in the next pass
}

void pt_note(shell::App& app, const platform::AppWindow& front, local_time::Zone zone) {
    auto database = db::try_db_state(app);
    if (!database) return;
    const auto now = pt_now_seconds();
    const local_time::LocalTime local = local_time::to_local(zone, now);
    auto conn = database->lock();
    auto stmt = db::Statement::prepare(conn,
                                       "INSERT INTO activity_samples (timestamp, day_of_week, hour, app_name, window_title) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!stmt) return;
    if (stmt->bind_text(1, pt_db_time(now)) && stmt->bind_int64(2, local.weekday) && stmt->bind_int64(3, local.hour) &&
        stmt->bind_text(4, front.name) && stmt->bind_text(5, front.title))
        (void)stmt->step();  // one sample fewer: the patterns read many
}

// Due when no readable time is kept, or it lies a day or more back.
bool pt_due(shell::App& app) {
    auto last = settings::get_string(app, "pattern_last_analysis");
    if (!last) return true;
    auto at = utc::parse_rfc3339(*last);
    if (!at) return true;
    return pt_now() - std::chrono::time_point_cast<rt::WallTime::duration>(*at) > ANALYSIS_DUE_AFTER;
}

ordered pt_list_json(const std::vector<DetectedPattern>& patterns) {
    ordered out = ordered::array();
    for (const DetectedPattern& p : patterns) out.push_back(to_json(p));
    return out;
}

Result<ordered> pt_detected_json(shell::App& app) {
    auto database = db::try_db_state(app);
    if (!database) return fail(PT_NO_DATABASE);
    auto conn = database->lock();
    return pt_list_json(TRY(list_detected(conn)));
}

}  // namespace

ordered to_json(const DetectedPattern& p) {
    auto optional = [](const std::optional<std::string>& text) { return text ? ordered(*text) : ordered(nullptr); };
    ordered out;
    out["id"] = p.id;
    out["description"] = p.description;
    out["day_of_week"] = p.day_of_week ? ordered(*p.day_of_week) : ordered(nullptr);
    out["typical_hour"] = p.typical_hour;
    out["app_sequence"] = p.app_sequence;
    out["frequency"] = p.frequency;
    out["confidence"] = p.confidence;
    out["first_seen"] = p.first_seen;
    out["last_seen"] = p.last_seen;
    out["times_observed"] = p.times_observed;
    out["dismissed"] = p.dismissed;
    out["automated"] = p.automated;
    out["suggested_trigger"] = optional(p.suggested_trigger);
    out["last_suggested"] = optional(p.last_suggested);
    return out;
}

Result<std::vector<DetectedPattern>> list_detected(sqlite3* conn) {
    auto stmt = TRY(db::Statement::prepare(conn,
                                           "SELECT id, description, day_of_week, typical_hour, app_sequence, frequency, confidence, first_seen, "
                                           "last_seen, times_observed, dismissed, automated, suggested_trigger, last_suggested FROM "
                                           "detected_patterns WHERE dismissed = 0 ORDER BY confidence DESC"));
    std::vector<DetectedPattern> patterns;
    while (TRY(stmt.step()))
        if (auto p = pt_read_row(stmt)) patterns.push_back(std::move(*p));
    return patterns;
}

std::string describe_routines(const std::vector<DetectedPattern>& patterns) {
    if (patterns.empty()) return PT_NO_ROUTINES;
    std::string text = fmt::format("{} app-usage routine{} learned from the user's activity (candidates for a QIR Pack):\n", patterns.size(),
                                   patterns.size() == 1 ? "" : "s");
    for (const DetectedPattern& p : patterns) {
        const std::string when = p.day_of_week ? fmt::format("{} at {:02}:00", *p.day_of_week >= 0 && *p.day_of_week <= 6 ? PT_DAYS[*p.day_of_week] : "day " + std::to_string(*p.day_of_week), p.typical_hour)
                                               : fmt::format("every day at {:02}:00", p.typical_hour);
        std::string apps = text::join(p.app_sequence, " → ");
        text += fmt::format("\n- {} ({}, {}; confidence {:.2f}, seen {} time{})\n  Apps: {}\n", p.description, when, p.frequency, p.confidence,
                            p.times_observed, p.times_observed == 1 ? "" : "s", apps.empty() ? "none named" : apps);
        if (p.suggested_trigger) text += fmt::format("  Trigger: {}\n", *p.suggested_trigger);
    }
    return text;
}

Result<void> run_analysis(shell::App& app) {
    auto database = db::try_db_state(app);
    if (!database) return fail(PT_NO_DATABASE);
    std::vector<std::tuple<std::int64_t, std::int64_t, std::string, std::int64_t>> grouped;
    {
        auto conn = database->lock();
        auto stmt = TRY(db::Statement::prepare(conn,
                                               "SELECT day_of_week, hour, app_name, COUNT(*) as times_seen FROM activity_samples WHERE timestamp > ?1 "
                                               "GROUP BY day_of_week, hour, app_name HAVING COUNT(*) >= 2 ORDER BY day_of_week, hour, times_seen DESC"));
        TRY_VOID(stmt.bind_text(1, pt_db_time(pt_now_seconds() - PT_NOTES_WINDOW)));
        while (TRY(stmt.step())) {
            auto name = stmt.column_text(2);
            if (!name || !stmt.column_is_integer(0) || !stmt.column_is_integer(1)) continue;
            grouped.emplace_back(stmt.column_int64(0), stmt.column_int64(1), std::move(*name), stmt.column_int64(3));
        }
    }
    if (grouped.size() < MIN_GROUPED_ROWS) {
        log::debug(PT_LOG, PT_TOO_LITTLE, grouped.size());
        return {};
    }
    const std::string reply = TRY(pt_ask(app, pt_data_text(grouped)));
    const json routines = TRY(pt_read_reply(reply));

    const std::string now = utc::rfc3339(pt_now());
    {
        auto conn = database->lock();
        for (const json& element : routines) pt_store_routine(conn, element, now);
    }
    // The time is kept only for a run that learned: a failed one is tried again next cycle.
    (void)settings::set_string(app, "pattern_last_analysis", now);
    log::info(PT_LOG, PT_COMPLETE, routines.size());
    return {};
}

void offer_routines(shell::App& app, const std::string& app_name, local_time::Zone zone) {
    auto database = db::try_db_state(app);
    if (!database) return;
    const local_time::LocalTime local = local_time::to_local(zone, pt_now_seconds());
    auto conn = database->lock();
    auto stmt = db::Statement::prepare(conn,
                                       "SELECT id, description, suggested_trigger, last_suggested FROM detected_patterns WHERE (day_of_week = ?1 "
                                       "OR day_of_week IS NULL) AND typical_hour = ?2 AND dismissed = 0 AND automated = 0 AND app_sequence LIKE ?3");
    if (!stmt || !stmt->bind_int64(1, local.weekday) || !stmt->bind_int64(2, local.hour) || !stmt->bind_text(3, "%" + app_name + "%")) return;
    struct Due {
        std::string id, description;
    };
    std::vector<Due> due;
    for (;;) {
        auto row = stmt->step();
        if (!row || !*row) break;
        auto id = stmt->column_text(0), description = stmt->column_text(1);
        if (!id || !description) continue;
        std::optional<std::string> last = stmt->column_is_null(3) ? std::nullopt : stmt->column_text(3);
        if (last && utc::parse_rfc3339(*last) && !pt_at_least(last, OFFER_AGAIN_AFTER)) continue;
        due.push_back({std::move(*id), std::move(*description)});
    }
    const std::string now = utc::rfc3339(pt_now());
    for (const Due& routine : due) {
        ordered payload;
        payload["app_name"] = app_name;
        payload["pattern_description"] = routine.description;
        payload["pattern_id"] = routine.id;
        payload["suggestion"] = fmt::format(PT_SUGGESTION, routine.description);
        payload["type"] = "pattern";
        payload["window_title"] = "";
        app.events().emit_ordered("qir-suggestion", payload);
        shell::notify(app, std::string(NOTIFICATION_TITLE), fmt::format(PT_NOTIFICATION_BODY, routine.description));
        auto update = db::Statement::prepare(conn, "UPDATE detected_patterns SET last_suggested = ?1 WHERE id = ?2");
        if (update && update->bind_text(1, now) && update->bind_text(2, routine.id))
            if (auto marked = update->step(); !marked) log::warn(PT_LOG, "[patterns] the suggestion of {} was not marked: {}", routine.id, marked.error());
    }
}

bool screen_awareness_on(shell::App& app) { return settings::is_on(app, "screen_awareness_enabled"); }

void sample_and_analyse(shell::App& app, local_time::Zone zone) {
    const platform::AppWindow front = platform::frontmost_app_window();
    if (front.name.empty() || front.name == platform::UNKNOWN_APP || screen_awareness::is_privacy_sensitive_app(front.name)) return;
    pt_note(app, front, zone);
    if (pt_due(app))
        if (auto run = run_analysis(app); !run) log::warn(PT_LOG, PT_ANALYSIS_FAILED, run.error());
    offer_routines(app, front.name, zone);
}

rt::Timer spawn_pattern_loop(shell::App& app) {
    return spawn_pattern_loop(app, [](shell::App& app) { sample_and_analyse(app); });
}

rt::Timer spawn_pattern_loop(shell::App& app, shell::Pass<> pass) {
    return shell::run_loop(app, ROUTINES_FIRST_DELAY, [pass = std::move(pass)](shell::App& app) -> rt::Duration {
        if (!screen_awareness_on(app)) return SWITCHED_OFF_RECHECK;
        pass(app);
        return SAMPLE_PERIOD;
    });
}

void install_tools() {
    cloud_llm::set_builtin_handler("qir_suggest_pack", [](shell::App& app, const json&, const std::string&) {
        auto database = db::try_db_state(app);
        if (!database) return cloud_llm::tool_failed(PT_NO_DATABASE);
        auto conn = database->lock();
        auto routines = list_detected(conn);
        return routines ? cloud_llm::tool_done(describe_routines(*routines)) : cloud_llm::tool_failed(routines.error());
    });
}

namespace commands {

Result<ordered> patterns_get_detected(shell::App& app, const shell::Args&) { return pt_detected_json(app); }

Result<json> patterns_dismiss(shell::App& app, const shell::Args& args) {
    auto id = TRY(args.text("patternId"));
    auto database = db::try_db_state(app);
    if (!database) return fail(PT_NO_DATABASE);
    auto conn = database->lock();
    auto stmt = TRY(db::Statement::prepare(conn, "UPDATE detected_patterns SET dismissed = 1 WHERE id = ?1"));
    TRY_VOID(stmt.bind_text(1, id));
    TRY(stmt.step());
    return nullptr;
}

Result<ordered> patterns_run_analysis(shell::App& app, const shell::Args&) {
    TRY_VOID(run_analysis(app));
    return pt_detected_json(app);
}

}  // namespace commands

}  // namespace qir::patterns

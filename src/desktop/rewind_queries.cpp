#include "desktop/rewind_queries.hpp"

#include "core/json_member.hpp"
#include "core/pattern.hpp"
#include "core/unicode.hpp"
#include "core/utc.hpp"
#include "engines/tool_calls/cloud_llm_exec.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/db.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace qir::rewind {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr const char* RQ_NO_DATABASE = "the local database is not open";
constexpr const char* RQ_EMPTY_DAY = "No activity was recorded on {}.";
constexpr std::chrono::hours RQ_QUERY_WINDOW{8};

// The RFC 3339 form of a whole second, as the bounds compared with stored timestamps. Counted
// in seconds: the system clock's nanoseconds do not reach the year 9999.
std::string rq_bound(std::chrono::sys_seconds instant) {
    const auto day = std::chrono::floor<std::chrono::days>(instant);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss clock{instant - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

// Digits only, 1 to `most` of them.
std::optional<unsigned> rq_number(std::string_view text, std::size_t most) {
    if (text.empty() || text.size() > most) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// "YYYY-MM-DD": four digits of year, one or two of month and day, and nothing else.
std::optional<std::chrono::year_month_day> rq_read_date(std::string_view text) {
    auto first = text.find('-');
    auto second = first == std::string_view::npos ? std::string_view::npos : text.find('-', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto year = text.substr(0, first).size() == 4 ? rq_number(text.substr(0, first), 4) : std::nullopt;
    auto month = rq_number(text.substr(first + 1, second - first - 1), 2);
    auto day = rq_number(text.substr(second + 1), 2);
    if (!year || !month || !day) return std::nullopt;
    std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)), std::chrono::month(*month), std::chrono::day(*day)};
    if (!date.ok()) return std::nullopt;
    return date;
}

std::optional<std::string> rq_optional_column(const db::Statement& stmt, int column) {
    if (stmt.column_is_null(column)) return std::nullopt;
    return stmt.column_text(column);
}

// The local hours a question names, first rule first; none when it names no time of day.
struct HourWindow {
    unsigned from = 0;
    unsigned to = 0;
};
std::optional<HourWindow> rq_hours(std::string_view question) {
    static const pattern::Pattern TWELVE_HOUR("([0-9]{1,2})(?::([0-9]{2}))?\\s*(am|pm)");
    static const pattern::Pattern CLOCK("([0-9]{1,2}):([0-9]{2})");
    const std::string lowered = unicode::to_lower(question);
    if (lowered.find("morning") != std::string::npos) return HourWindow{6, 11};
    if (lowered.find("afternoon") != std::string::npos) return HourWindow{12, 16};
    if (lowered.find("evening") != std::string::npos) return HourWindow{17, 21};
    if (auto found = TWELVE_HOUR.find(lowered)) {
        unsigned hour = rq_number(found->group(1), 2).value_or(0);
        if (found->group(3) == "pm" && hour != 12) hour += 12;
        if (found->group(3) == "am" && hour == 12) hour = 0;
        return HourWindow{hour, hour};
    }
    if (auto found = CLOCK.find(lowered)) {
        unsigned hour = rq_number(found->group(1), 2).value_or(0);
        return HourWindow{hour, hour};
    }
    return std::nullopt;
}

// The tool's question: given when it is a text with something in it.
std::optional<std::string> rq_question(const json& args) {
    auto question = json_member::text(args, "query");
    if (!question || unicode::trim_white_space(*question).empty()) return std::nullopt;
    return question;
}

cloud_llm::ToolRun rq_query_tool(shell::App& app, const json& args, const std::string&) {
    const std::string date = json_member::text(args, "date").value_or("");
    auto day = get_timeline(app, date);
    if (!day) return cloud_llm::tool_failed(day.error());
    if (day->empty()) return cloud_llm::tool_done(fmt::format(RQ_EMPTY_DAY, date));
    std::vector<TimelineEntry> entries = std::move(*day);
    if (auto question = rq_question(args))
        // An unanswered question keeps the whole day: the model still learns what happened.
        if (auto asked = query(app, *question); asked && !asked->empty()) entries = std::move(*asked);
    return cloud_llm::tool_done(timeline_json(entries).dump());
}

cloud_llm::ToolRun rq_snapshot_tool(shell::App& app, const json& args, const std::string&) {
    auto snapshot = get_snapshot(app, json_member::text(args, "snapshot_id").value_or(""));
    if (!snapshot) return cloud_llm::tool_failed(snapshot.error());
    return cloud_llm::tool_done(complete_json(*snapshot));
}

ordered rq_snapshot_json(const WorkspaceSnapshot& snapshot) { return ordered::parse(complete_json(snapshot)); }

}  // namespace

ordered timeline_json(const std::vector<TimelineEntry>& entries) {
    ordered out = ordered::array();
    for (const TimelineEntry& e : entries) {
        ordered entry;
        entry["id"] = e.id;
        entry["timestamp"] = e.timestamp;
        entry["cognitive_state"] = e.cognitive_state ? ordered(*e.cognitive_state) : ordered(nullptr);
        entry["active_app"] = e.active_app;
        entry["task_count"] = e.task_count;
        entry["approval_count"] = e.approval_count;
        out.push_back(std::move(entry));
    }
    return out;
}

Result<WorkspaceSnapshot> get_snapshot(shell::App& app, const std::string& id) {
    if (auto state = rewind_state(app)) {
        auto recent = state->recent.lock();
        for (const WorkspaceSnapshot& kept : *recent)
            if (kept.id == id) return kept;
    }
    auto database = db::try_db_state(app);
    if (!database) return fail(fmt::format(SNAPSHOT_NOT_FOUND, RQ_NO_DATABASE));
    auto conn = database->lock();

    std::string timestamp, type, data;
    {
        auto stmt = db::Statement::prepare(conn, "SELECT timestamp, snapshot_type, data_json FROM rewind_snapshots WHERE id = ?1");
        if (!stmt) return fail(fmt::format(SNAPSHOT_NOT_FOUND, stmt.error()));
        TRY_VOID(stmt->bind_text(1, id));
        auto row = stmt->step();
        if (!row) return fail(fmt::format(SNAPSHOT_NOT_FOUND, row.error()));
        if (!*row) return fail(fmt::format(SNAPSHOT_NOT_FOUND, "Query returned no rows"));
        auto t = stmt->column_text(0), k = stmt->column_text(1), d = stmt->column_text(2);
        if (!t || !k || !d) return fail(fmt::format(SNAPSHOT_NOT_FOUND, "a column of the row is not text"));
        timestamp = std::move(*t), type = std::move(*k), data = std::move(*d);
    }
    if (type == "full") return read_complete(data);

    // Back from the asked row to the newest one that holds the complete form: a keyframe, or
    // the first row after a start. Every delta on the way is replayed from there.
    auto stmt = TRY(db::Statement::prepare(conn,
                                           "SELECT id, snapshot_type, data_json FROM rewind_snapshots WHERE timestamp <= ?1 "
                                           "ORDER BY timestamp DESC, rowid DESC"));
    TRY_VOID(stmt.bind_text(1, timestamp));
    std::vector<std::string> deltas;  // newest first
    std::optional<WorkspaceSnapshot> base;
    bool reached = false;
    while (TRY(stmt.step())) {
        auto row_id = stmt.column_text(0), row_type = stmt.column_text(1), row_data = stmt.column_text(2);
        if (!row_id || !row_type || !row_data) continue;
        if (!reached) {
            // Rows stored after the asked one in the same instant come first; they are not its past.
            if (*row_id != id) continue;
            reached = true;
        }
        if (*row_type == "full") {
            auto keyframe = read_complete(*row_data);
            if (!keyframe) return fail(fmt::format(KEYFRAME_UNREADABLE, keyframe.error()));
            base = std::move(*keyframe);
            break;
        }
        if (auto complete = read_complete(*row_data)) {
            base = std::move(*complete);
            break;
        }
        deltas.push_back(std::move(*row_data));
    }
    if (!base) return fail(std::string(NO_KEYFRAME));
    for (auto it = deltas.rbegin(); it != deltas.rend(); ++it) TRY_VOID(apply_delta(*base, *it));
    base->id = id;
    base->timestamp = timestamp;
    return *base;
}

Result<std::chrono::sys_seconds> local_midnight(local_time::Zone zone, std::chrono::year_month_day date) {
    if (auto midnight = local_time::instant_of(zone, date, 0)) return *midnight;
    if (auto one = local_time::instant_of(zone, date, 1)) return *one;
    return fail(std::string(NO_LOCAL_MIDNIGHT));
}

Result<std::vector<TimelineEntry>> get_timeline(shell::App& app, std::string_view text, local_time::Zone zone) {
    auto date = rq_read_date(text);
    if (!date) return fail(fmt::format(INVALID_DATE, text));
    // The end is written as a four-digit year, like every stored timestamp.
    if (*date == std::chrono::year_month_day{std::chrono::year(9999), std::chrono::December, std::chrono::day(31)})
        return fail(fmt::format(DATE_OUT_OF_RANGE, text));
    const std::chrono::year_month_day next{std::chrono::sys_days(*date) + std::chrono::days(1)};
    const std::string start = rq_bound(TRY(local_midnight(zone, *date)));
    const std::string end = rq_bound(TRY(local_midnight(zone, next)));

    auto database = db::try_db_state(app);
    if (!database) return fail(std::string(RQ_NO_DATABASE));
    auto conn = database->lock();
    std::string active_app = "...";
    std::size_t tasks = 0, approvals = 0;
    if (auto before = db::Statement::prepare(conn,
                                             "SELECT data_json FROM rewind_snapshots WHERE timestamp < ?1 AND snapshot_type = 'full' "
                                             "ORDER BY timestamp DESC LIMIT 1")) {
        if (before->bind_text(1, start)) {
            auto row = before->step();
            if (row && *row)
                if (auto text_json = before->column_text(0))
                    if (auto keyframe = read_complete(*text_json)) {
                        active_app = keyframe->active_app;
                        tasks = keyframe->background_tasks.size();
                        approvals = keyframe->pending_approvals.size();
                    }
        }
    }

    auto stmt = TRY(db::Statement::prepare(conn,
                                           "SELECT id, timestamp, cognitive_state, data_json, snapshot_type FROM rewind_snapshots "
                                           "WHERE timestamp >= ?1 AND timestamp < ?2 ORDER BY timestamp"));
    TRY_VOID(stmt.bind_text(1, start));
    TRY_VOID(stmt.bind_text(2, end));
    std::vector<TimelineEntry> entries;
    while (TRY(stmt.step())) {
        auto id = stmt.column_text(0), timestamp = stmt.column_text(1), data = stmt.column_text(3), type = stmt.column_text(4);
        if (!id || !timestamp || !data || !type) return fail("a rewind row holds a value that is not text");
        if (*type == "full") {
            if (auto keyframe = read_complete(*data)) {
                active_app = keyframe->active_app;
                tasks = keyframe->background_tasks.size();
                approvals = keyframe->pending_approvals.size();
            }
        } else {
            json delta = json::parse(*data, nullptr, false);
            if (delta.is_object()) {
                if (auto it = delta.find("active_app"); it != delta.end() && it->is_string()) active_app = it->get<std::string>();
                if (auto it = delta.find("background_tasks"); it != delta.end() && it->is_array()) tasks = it->size();
                if (auto it = delta.find("pending_approvals"); it != delta.end() && it->is_array()) approvals = it->size();
            }
        }
        entries.push_back({std::move(*id), std::move(*timestamp), rq_optional_column(stmt, 2), active_app, tasks, approvals});
    }
    return entries;
}

Result<std::vector<TimelineEntry>> query(shell::App& app, std::string_view question, local_time::Zone zone) {
    auto database = db::try_db_state(app);
    if (!database) return fail(std::string(RQ_NO_DATABASE));
    auto conn = database->lock();
    const auto now = std::chrono::floor<std::chrono::seconds>(rt::clock().now());
    auto stmt = TRY(db::Statement::prepare(conn,
                                           "SELECT id, timestamp, cognitive_state FROM rewind_snapshots WHERE timestamp > ?1 AND "
                                           "snapshot_type = 'full' ORDER BY timestamp"));
    TRY_VOID(stmt.bind_text(1, rq_bound(now - RQ_QUERY_WINDOW)));
    const std::optional<HourWindow> window = rq_hours(question);
    std::vector<TimelineEntry> entries;
    while (TRY(stmt.step())) {
        auto id = stmt.column_text(0), timestamp = stmt.column_text(1);
        if (!id || !timestamp) return fail("a rewind row holds a value that is not text");
        if (window) {
            auto at = utc::parse_rfc3339(*timestamp);
            if (!at) continue;
            const int hour = local_time::to_local(zone, std::chrono::floor<std::chrono::seconds>(*at)).hour;
            if (hour < static_cast<int>(window->from) || hour > static_cast<int>(window->to)) continue;
        }
        entries.push_back({std::move(*id), std::move(*timestamp), rq_optional_column(stmt, 2), "", 0, 0});
    }
    return entries;
}

void install_tools() {
    cloud_llm::set_builtin_handler("qir_rewind_query", rq_query_tool);
    cloud_llm::set_builtin_handler("qir_rewind_snapshot", rq_snapshot_tool);
}

Result<ordered> rewind_get_timeline(shell::App& app, const shell::Args& args) {
    return timeline_json(TRY(get_timeline(app, TRY(args.text("date")))));
}

Result<ordered> rewind_get_snapshot(shell::App& app, const shell::Args& args) {
    return rq_snapshot_json(TRY(get_snapshot(app, TRY(args.text("id")))));
}

Result<ordered> rewind_query(shell::App& app, const shell::Args& args) { return timeline_json(TRY(query(app, TRY(args.text("query"))))); }

}  // namespace qir::rewind

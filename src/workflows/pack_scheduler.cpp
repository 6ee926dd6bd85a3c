#include "workflows/pack_scheduler.hpp"

#include "core/json_depth.hpp"
#include "core/json_strict.hpp"
#include "core/log.hpp"
#include "core/utc.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/db.hpp"
#include "workflows/workflow_engine.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace qir::pack_scheduler {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono;

constexpr std::string_view LOG_TARGET = "qir_desktop_lib::pack_scheduler";
constexpr std::string_view SELECT_ALL =
    "SELECT id, pack_id, procedure_id, cadence_json, vars_json, enabled, last_run FROM pack_schedules";
// A plain INSERT: a schedule made in the same millisecond as another must not replace it.
constexpr std::string_view INSERT_SCHEDULE =
    "INSERT INTO pack_schedules (id, pack_id, procedure_id, cadence_json, vars_json, enabled, last_run)\n         "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view STAMP_LAST_RUN = "UPDATE pack_schedules SET last_run = ?2 WHERE id = ?1";
constexpr std::string_view DELETE_SCHEDULE = "DELETE FROM pack_schedules WHERE id = ?1";
constexpr std::string_view TOGGLE_SCHEDULE = "UPDATE pack_schedules SET enabled = ?2 WHERE id = ?1";
constexpr std::string_view NO_DATABASE = "The local database is not available.";

bool top_level(std::span<const json_strict::Level> open) { return open.size() == 1; }

Result<std::uint32_t> read_u32(const json& value, const char* name) {
    if (!value.contains(name)) return fail(fmt::format("missing field `{}`", name));
    const json& member = value[name];
    if (member.is_number_unsigned() && member.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
        return static_cast<std::uint32_t>(member.get<std::uint64_t>());
    if (member.is_number_integer() && member.get<std::int64_t>() >= 0 &&
        member.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max())
        return static_cast<std::uint32_t>(member.get<std::int64_t>());
    return fail(fmt::format("invalid value for field `{}`: expected u32", name));
}

std::shared_ptr<db::DbState> database(shell::App& app) { return db::try_db_state(app); }

Result<void> run_statement(shell::App& app, std::string_view sql, const std::string& id, const std::optional<std::int64_t>& flag,
                           const std::optional<std::string>& text) {
    auto state = database(app);
    if (!state) return fail(std::string(NO_DATABASE));
    auto conn = state->lock();
    auto statement = TRY(db::Statement::prepare(conn, sql));
    TRY_VOID(statement.bind_text(1, id));
    if (flag) TRY_VOID(statement.bind_int64(2, *flag));
    if (text) TRY_VOID(statement.bind_text(2, *text));
    TRY(statement.step());
    return {};
}

std::string invalid_cadence(const shell::Args& args, std::string_view reason) {
    return fmt::format("invalid args `cadence` for command `{}`: {}", args.command(), reason);
}

}  // namespace

Result<Cadence> read_cadence(const json& value) {
    if (!value.is_object()) return fail(std::string("invalid type: expected internally tagged enum Cadence"));
    if (!value.contains("kind")) return fail(std::string("missing field `kind`"));
    const json& kind = value["kind"];
    if (!kind.is_string()) return fail(std::string("invalid type for field `kind`: expected a string"));
    Cadence cadence;
    const std::string& name = kind.get_ref<const std::string&>();
    if (name == "hourly") return Cadence{Cadence::Kind::Hourly, 0, 0, 0};
    if (name == "daily") {
        cadence.kind = Cadence::Kind::Daily;
    } else if (name == "weekly") {
        cadence.kind = Cadence::Kind::Weekly;
        cadence.weekday = TRY(read_u32(value, "weekday"));
    } else {
        return fail(fmt::format("unknown variant `{}`, expected one of `hourly`, `daily`, `weekly`", name));
    }
    cadence.hour = TRY(read_u32(value, "hour"));
    cadence.minute = TRY(read_u32(value, "minute"));
    return cadence;
}

Result<Cadence> read_cadence(std::string_view text) {
    json value = json_depth::parse(text);
    if (value.is_discarded()) return fail(std::string("the cadence is not JSON"));
    if (auto repeated = json_strict::repeated_member(text, top_level)) return fail(fmt::format("duplicate field `{}`", *repeated));
    return read_cadence(value);
}

ordered_json cadence_json(const Cadence& cadence) {
    switch (cadence.kind) {
        case Cadence::Kind::Hourly: return ordered_json{{"kind", "hourly"}};
        case Cadence::Kind::Daily: return ordered_json{{"kind", "daily"}, {"hour", cadence.hour}, {"minute", cadence.minute}};
        case Cadence::Kind::Weekly: break;
    }
    return ordered_json{{"kind", "weekly"}, {"weekday", cadence.weekday}, {"hour", cadence.hour}, {"minute", cadence.minute}};
}

Result<void> check_time_of_day(const Cadence& cadence) {
    if (cadence.kind == Cadence::Kind::Hourly) return {};
    if (cadence.hour > 23) return fail(fmt::format("The cadence's `hour` must be 0 to 23, not {}.", cadence.hour));
    if (cadence.minute > 59) return fail(fmt::format("The cadence's `minute` must be 0 to 59, not {}.", cadence.minute));
    return {};
}

rt::WallTime latest_slot(const Cadence& cadence, rt::WallTime now) {
    auto today = floor<days>(now);
    auto since_midnight = now - today;
    if (cadence.kind == Cadence::Kind::Hourly) return today + floor<hours>(since_midnight);
    bool impossible = cadence.hour > 23 || cadence.minute > 59;
    if (cadence.kind == Cadence::Kind::Daily) {
        if (impossible) return now;
        rt::WallTime slot = today + hours(cadence.hour) + minutes(cadence.minute);
        return slot > now ? slot - days(1) : slot;
    }
    if (impossible) return rt::WallTime{};
    // The epoch was a Thursday: Monday-based weekday of a day count.
    auto monday_based = [](sys_days day) { return static_cast<unsigned>((weekday(day).iso_encoding() + 6) % 7); };
    unsigned back = (monday_based(sys_days(today.time_since_epoch())) + 7 - cadence.weekday % 7) % 7;
    rt::WallTime slot = today - days(back) + hours(cadence.hour) + minutes(cadence.minute);
    return slot > now ? slot - days(7) : slot;
}

ordered_json schedule_json(const PackSchedule& s) {
    return ordered_json{{"id", s.id},
                        {"pack_id", s.pack_id},
                        {"procedure_id", s.procedure_id},
                        {"cadence", cadence_json(s.cadence)},
                        {"vars_json", s.vars_json},
                        {"enabled", s.enabled},
                        {"last_run", s.last_run ? ordered_json(*s.last_run) : ordered_json()}};
}

Result<std::vector<PackSchedule>> read_schedules(sqlite3* conn) {
    auto statement = TRY(db::Statement::prepare(conn, SELECT_ALL));
    std::vector<PackSchedule> out;
    while (TRY(statement.step())) {
        PackSchedule s;
        std::array<std::string*, 5> texts{&s.id, &s.pack_id, &s.procedure_id, nullptr, &s.vars_json};
        std::string cadence_text;
        texts[3] = &cadence_text;
        for (int i = 0; i < 5; ++i) {
            auto text = statement.column_text(i);
            if (!text) return fail(fmt::format("Invalid column type at index: {} (text expected)", i));
            *texts[static_cast<std::size_t>(i)] = std::move(*text);
        }
        s.cadence = read_cadence(std::string_view(cadence_text)).value_or(UNREADABLE_CADENCE);
        s.enabled = statement.column_int64(5) != 0;
        if (!statement.column_is_null(6)) s.last_run = statement.column_text(6);
        out.push_back(std::move(s));
    }
    return out;
}

bool is_due(const PackSchedule& schedule, rt::WallTime now) {
    if (!schedule.last_run) return true;
    auto last = utc::parse_rfc3339(*schedule.last_run);
    return !last || *last < latest_slot(schedule.cadence, now);
}

Result<json> schedule_pack(shell::App& app, const shell::Args& args) {
    auto pack_id = TRY(args.text("packId"));
    auto procedure_id = TRY(args.text("procedureId"));
    const json& given = *TRY(args.value("cadence"));
    auto cadence = read_cadence(given);
    if (!cadence) return fail(invalid_cadence(args, cadence.error()));
    TRY_VOID(check_time_of_day(*cadence));
    auto vars = TRY(args.opt<std::string>("varsJson")).value_or("{}");
    auto state = database(app);
    if (!state) return fail(std::string(NO_DATABASE));

    auto millis = duration_cast<milliseconds>(rt::clock().now().time_since_epoch()).count();
    std::string base = fmt::format("sched-{}", millis);
    std::string cadence_text = cadence_json(*cadence).dump();
    auto conn = state->lock();
    // A schedule made in the same millisecond as another gets the next free suffix.
    for (int attempt = 1;; ++attempt) {
        std::string id = attempt == 1 ? base : fmt::format("{}-{}", base, attempt);
        auto taken = TRY(db::Statement::prepare(conn, "SELECT 1 FROM pack_schedules WHERE id = ?1"));
        TRY_VOID(taken.bind_text(1, id));
        if (TRY(taken.step())) continue;
        auto insert = TRY(db::Statement::prepare(conn, INSERT_SCHEDULE));
        TRY_VOID(insert.bind_text(1, id));
        TRY_VOID(insert.bind_text(2, pack_id));
        TRY_VOID(insert.bind_text(3, procedure_id));
        TRY_VOID(insert.bind_text(4, cadence_text));
        TRY_VOID(insert.bind_text(5, vars));
        TRY_VOID(insert.bind_int64(6, 1));
        TRY_VOID(insert.bind_null(7));
        TRY(insert.step());
        return id;
    }
}

Result<ordered_json> list_pack_schedules(shell::App& app, const shell::Args&) {
    auto state = database(app);
    if (!state) return fail(std::string(NO_DATABASE));
    std::vector<PackSchedule> schedules;
    {
        auto conn = state->lock();
        schedules = TRY(read_schedules(conn));
    }
    ordered_json out = ordered_json::array();
    for (const auto& s : schedules) out.push_back(schedule_json(s));
    return out;
}

Result<json> toggle_pack_schedule(shell::App& app, const shell::Args& args) {
    auto id = TRY(args.text("id"));
    bool enabled = TRY(args.get<bool>("enabled"));
    TRY_VOID(run_statement(app, TOGGLE_SCHEDULE, id, enabled ? 1 : 0, std::nullopt));
    return nullptr;
}

Result<json> delete_pack_schedule(shell::App& app, const shell::Args& args) {
    auto id = TRY(args.text("id"));
    TRY_VOID(run_statement(app, DELETE_SCHEDULE, id, std::nullopt, std::nullopt));
    return nullptr;
}

void run_due_schedules(shell::App& app) {
    auto state = database(app);
    if (!state) return;
    rt::WallTime now = rt::clock().now();
    std::vector<PackSchedule> schedules;
    {
        auto conn = state->lock();
        schedules = read_schedules(conn).value_or(std::vector<PackSchedule>{});
    }
    for (const PackSchedule& schedule : schedules) {
        if (!schedule.enabled || !is_due(schedule, now)) continue;
        log::info(LOG_TARGET, "[scheduler] running QIRPack {}::{} on schedule", schedule.pack_id, schedule.procedure_id);
        json vars = json_depth::parse(schedule.vars_json);
        if (vars.is_discarded()) vars = nullptr;
        // The run records its own outcome, a failure to load included.
        (void)workflow_engine::run_procedure(app, schedule.pack_id, schedule.procedure_id, vars, 0);
        // Without the stamp the schedule comes due again at once: said, so that the repeat has a reason.
        if (auto stamped = run_statement(app, STAMP_LAST_RUN, schedule.id, std::nullopt, rt::now_text()); !stamped)
            log::warn(LOG_TARGET, "[scheduler] the run of {} was not stamped: {}", schedule.id, stamped.error());
    }
}

rt::Timer spawn_scheduler(shell::App& app) { return spawn_scheduler(app, run_due_schedules); }

rt::Timer spawn_scheduler(shell::App& app, shell::Pass<> pass) {
    return shell::run_every(app, WAIT_BEFORE_PASS, WAIT_BEFORE_PASS, std::move(pass));
}

}  // namespace qir::pack_scheduler

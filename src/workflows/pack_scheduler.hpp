#pragma once
// The pack scheduler: runs skill-pack procedures on a repeating cadence (hourly, daily at a
// time of day, weekly on a weekday at a time of day; all in UTC). The schedules live in
// "pack_schedules"; one loop wakes every 60 s and runs each enabled schedule whose latest
// slot has passed since it last ran.
#include "core/result.hpp"
#include "shell/app_loop.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace qir::shell {
class Args;
}

namespace qir::pack_scheduler {

inline constexpr std::chrono::seconds WAIT_BEFORE_PASS{60};

struct Cadence {
    enum class Kind { Hourly, Daily, Weekly };
    Kind kind = Kind::Daily;
    std::uint32_t weekday = 0;  // weekly only; 0 is Monday
    std::uint32_t hour = 8;     // daily and weekly
    std::uint32_t minute = 0;   // daily and weekly
    bool operator==(const Cadence&) const = default;
};

// What a stored cadence that cannot be read is taken for.
inline constexpr Cadence UNREADABLE_CADENCE{Cadence::Kind::Daily, 0, 8, 0};

// Strict: `kind` and each member of its kind required ("missing field `{}`"), a member given
// twice refused ("duplicate field `{}`"), only the three kinds, unsigned 32-bit numbers;
// other members ignored.
Result<Cadence> read_cadence(std::string_view text);
Result<Cadence> read_cadence(const nlohmann::json& value);
// `kind` first, then the kind's members in order.
nlohmann::ordered_json cadence_json(const Cadence& cadence);
// The latest slot at or before `now` (UTC). Out-of-range members keep their stored reading:
// a weekday of 7 or more acts modulo 7, a daily time past 23:59 is `now` itself, a weekly one
// is the epoch.
rt::WallTime latest_slot(const Cadence& cadence, rt::WallTime now);

struct PackSchedule {
    std::string id;
    std::string pack_id;
    std::string procedure_id;
    Cadence cadence;
    std::string vars_json;
    bool enabled = true;
    std::optional<std::string> last_run;
};
nlohmann::ordered_json schedule_json(const PackSchedule& schedule);

// Every row, in the database's order; an unreadable cadence reads as daily 08:00.
Result<std::vector<PackSchedule>> read_schedules(sqlite3* conn);

// Whether a schedule is due at `now`.
bool is_due(const PackSchedule& schedule, rt::WallTime now);

// Refuses a time of day that never comes (hour above 23, minute above 59), naming the
// member; stored rows keep whatever they hold.
Result<void> check_time_of_day(const Cadence& cadence);

// Command bodies.
Result<nlohmann::json> schedule_pack(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> list_pack_schedules(shell::App& app, const shell::Args& args);
Result<nlohmann::json> toggle_pack_schedule(shell::App& app, const shell::Args& args);
Result<nlohmann::json> delete_pack_schedule(shell::App& app, const shell::Args& args);

// One pass: runs the pack procedures whose schedules are due, one after another, stamping
// `last_run` after each attempt whatever its outcome.
void run_due_schedules(shell::App& app);

// Waits 60 s before every pass.
rt::Timer spawn_scheduler(shell::App& app);
// The same timing around another pass.
rt::Timer spawn_scheduler(shell::App& app, shell::Pass<> pass);

}  // namespace qir::pack_scheduler

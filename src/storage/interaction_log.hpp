#pragma once
// The interaction log: one row for each thing the assistant did (a chat completion, a tool
// call, an approval given or refused, a task), which the statistics and the pattern mining read.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string_view>

namespace qir::shell {
class App;
}

namespace qir::interaction_log {

// Appends one row to `interaction_log`: the database's time of now, the type, the entity, the
// metadata as compact JSON text, and the weekday (0 = Sunday) and hour of the clock's UTC
// time. Never fails towards its caller: without a database, or when the insert fails,
// nothing is written.
void log_interaction(shell::App& app, std::string_view interaction_type, std::string_view entity_type,
                     std::string_view entity_id, std::string_view entity_name, const nlohmann::json& metadata);

// The interaction statistics of the last `days` days: {total, days, by_type {type: count},
// by_hour [24 counts], by_day_of_week [7 counts, Sunday first]}. Queries that fail count as
// nothing; without a database the operation fails.
Result<nlohmann::json> get_interaction_stats(shell::App& app, std::uint32_t days);

}  // namespace qir::interaction_log

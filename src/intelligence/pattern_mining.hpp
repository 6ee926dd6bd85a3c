#pragma once
// Business-pattern mining over the synced business data, once a day, and the interaction
// log that records the assistant's own activity.
#include "shell/app_loop.hpp"

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace qir::pattern_mining {

inline constexpr std::chrono::seconds MINING_FIRST_DELAY{300};
inline constexpr std::chrono::seconds MINING_PERIOD{86400};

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

// One pass: mines business patterns while the setting "pattern_mining_enabled" allows.
void mine_patterns(shell::App& app);

// A first pass after 300 s, then every 86400 s.
rt::Timer spawn_mining_loop(shell::App& app);
// The same timing around another pass.
rt::Timer spawn_mining_loop(shell::App& app, shell::Pass<> pass);

}  // namespace qir::pattern_mining

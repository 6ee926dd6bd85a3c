#pragma once
// Business-pattern mining: once a day, when the user has switched it on, the last thirty days
// of the interaction log are summarised into a brief, a hosted model names the actionable
// patterns in it, and each is kept in `business_patterns`. A pattern named again is confirmed
// rather than duplicated, and its confidence and impact only grow.
#include "core/result.hpp"
#include "shell/app_loop.hpp"

#include <nlohmann/json_fwd.hpp>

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

namespace qir::pattern_mining {

inline constexpr std::chrono::seconds MINING_FIRST_DELAY{300};
inline constexpr std::chrono::seconds MINING_PERIOD{86400};
inline constexpr std::int64_t MINING_MIN_ROWS = 10;
inline constexpr std::string_view NO_KEY = "No cloud API key configured for pattern analysis";
inline constexpr std::string_view ANALYST_PROMPT =
    "You are a business intelligence analyst. Analyze the interaction data and identify actionable patterns. Return a JSON array "
    "of pattern objects. Each object must have: id (unique kebab-case), pattern_type (timing|frequency|workflow|correlation), "
    "title (short), description (2-3 sentences), confidence (0.0-1.0), impact_score (0.0-1.0), actionable (bool), "
    "suggested_action (string or null). Focus on timing patterns (e.g. 'proposals sent Tuesdays get faster responses'), "
    "workflow patterns (e.g. 'always checks ads before client calls'), and correlation patterns (e.g. 'approvals take longer "
    "after 4pm'). Return ONLY the JSON array, no markdown fences.";

struct BusinessPattern {
    std::string id;
    std::string pattern_type;
    std::string title;
    std::string description;
    std::string data_json;
    double confidence = 0.5;
    double impact_score = 0.5;
    std::string first_detected;
    std::string last_updated;
    std::int64_t times_confirmed = 1;
    bool dismissed = false;
    bool actionable = true;
    std::optional<std::string> suggested_action;
};

nlohmann::ordered_json to_json(const BusinessPattern& pattern);
// One element of the model's answer read as a pattern: missing or mistyped members take
// their defaults; a value that is not an object is a pattern of defaults.
BusinessPattern pattern_from_model(const nlohmann::json& value, const std::string& now);

// The thirty-day brief the model reads, from the rows at or after `since` (the column's own
// time form). The caller holds the database lock.
std::string interaction_brief(sqlite3* conn, const std::string& since, std::int64_t total);

// One mining run: nothing (no model call) below ten rows in thirty days; otherwise the
// patterns the model named, stored and announced with "business-pattern-detected".
Result<std::vector<BusinessPattern>> run_analysis(shell::App& app);
// The undismissed patterns, highest impact first, then highest confidence.
Result<std::vector<BusinessPattern>> business_patterns(shell::App& app);
// The patterns as the model reads them (qir_get_patterns), or a sentence when there are none.
std::string describe_patterns(const std::vector<BusinessPattern>& patterns);

// One pass of the loop: a run while "pattern_mining_enabled" is "true"; a failure is logged.
void mine_patterns(shell::App& app);

// A first pass after 300 s, then every 86400 s.
rt::Timer spawn_mining_loop(shell::App& app);
// The same timing around another pass.
rt::Timer spawn_mining_loop(shell::App& app, shell::Pass<> pass);

// The model's tool qir_get_patterns, installed at start-up.
void install_tools();

// Front-end commands.
Result<nlohmann::json> get_interaction_stats(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> get_business_patterns(shell::App& app, const shell::Args& args);
Result<nlohmann::json> dismiss_pattern(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> run_pattern_analysis_cmd(shell::App& app, const shell::Args& args);

}  // namespace qir::pattern_mining

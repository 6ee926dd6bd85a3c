#pragma once
// App-usage routines: while screen awareness is on, the application in front is noted every
// five minutes (never a privacy-sensitive one); once a day a model reads the last fourteen
// days of notes and names the user's weekly and daily routines; when the user is in an
// application at the day and hour of a learned routine, it is offered (an event and a
// notification), at most once a day per routine.
#include "core/local_time.hpp"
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

namespace qir::patterns {

struct DetectedPattern {
    std::string id;  // "pat-" and a UUID v4
    std::string description;
    std::optional<std::int64_t> day_of_week;  // 0 = Sunday ... 6; none for a daily routine
    std::int64_t typical_hour = 0;
    std::vector<std::string> app_sequence;
    std::string frequency;
    double confidence = 0;
    std::string first_seen;
    std::string last_seen;
    std::int64_t times_observed = 1;
    bool dismissed = false;
    bool automated = false;
    std::optional<std::string> suggested_trigger;
    std::optional<std::string> last_suggested;
};
// The fields in declared order, snake_case keys.
nlohmann::ordered_json to_json(const DetectedPattern& pattern);

inline constexpr std::string_view ANALYZER_PROMPT =
    "You are QIR's pattern analyzer. Given activity data showing which apps the user was in at different times during the week, "
    "identify recurring workflows. Return ONLY a JSON array of patterns: [{\"description\": \"...\", \"day_of_week\": 0-6 or null "
    "for daily, \"typical_hour\": 0-23, \"app_sequence\": [\"app1\", \"app2\"], \"frequency\": \"weekly\"/\"daily\"/\"weekdays\", "
    "\"confidence\": 0.0-1.0, \"suggested_trigger\": \"natural language phrase\"}]. Only include patterns with confidence > 0.6. "
    "Return [] if no clear patterns.";
inline constexpr std::string_view NO_KEY = "No cloud API key for pattern analysis";
inline constexpr std::string_view PARSE_FAILED = "Failed to parse pattern analysis: {}";
inline constexpr std::string_view NOTIFICATION_TITLE = "QIR noticed a pattern";
// Fewer grouped rows than this are too little to learn from.
inline constexpr std::size_t MIN_GROUPED_ROWS = 10;

// The undismissed routines, most confident first; rows that do not read are skipped.
Result<std::vector<DetectedPattern>> list_detected(sqlite3* conn);
// The routines as the model's tool gives them.
std::string describe_routines(const std::vector<DetectedPattern>& patterns);

// Learns the routines from the last fourteen days of notes: too few grouped rows finish
// without a model call; the model's array names new routines or refreshes known ones (by day,
// hour and first application), and "pattern_last_analysis" is set when it succeeded.
Result<void> run_analysis(shell::App& app);

// Offers the routines of this local weekday and hour whose applications name `app_name` (the
// database's LIKE on the stored list) and that were not offered in the last 24 hours: the
// event "qir-suggestion" and a notification each, every match of the cycle.
void offer_routines(shell::App& app, const std::string& app_name, local_time::Zone zone = local_time::local_zone());

// Whether screen awareness is switched on in the settings: the text "true" or the JSON true.
bool screen_awareness_on(shell::App& app);

// One pass of the loop while screen awareness is on: notes the application in front (in
// `zone`'s weekday and hour), learns the routines when a day has passed since they last were,
// and offers the ones that match.
void sample_and_analyse(shell::App& app, local_time::Zone zone = local_time::local_zone());

inline constexpr std::chrono::seconds ROUTINES_FIRST_DELAY{120};
inline constexpr std::chrono::seconds SWITCHED_OFF_RECHECK{60};
inline constexpr std::chrono::seconds SAMPLE_PERIOD{300};
// A day, minus the second the last analysis was taken in.
inline constexpr std::chrono::seconds ANALYSIS_DUE_AFTER{86399};
inline constexpr std::chrono::seconds OFFER_AGAIN_AFTER{86400};

// A first wake-up after 120 s; while screen awareness is off (or the settings cannot be read)
// it looks again every 60 s; while it is on it runs a pass and waits 300 s.
rt::Timer spawn_pattern_loop(shell::App& app);
// The same timing around another pass.
rt::Timer spawn_pattern_loop(shell::App& app, shell::Pass<> pass);

// The executor's qir_suggest_pack.
void install_tools();

// Front-end commands.
Result<nlohmann::ordered_json> patterns_get_detected(shell::App& app, const shell::Args& args);
// {patternId}
Result<nlohmann::json> patterns_dismiss(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> patterns_run_analysis(shell::App& app, const shell::Args& args);

}  // namespace qir::patterns

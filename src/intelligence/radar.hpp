#pragma once
// The market radar: outside sources the user registers (web pages, RSS and Atom feeds, ad
// platforms' reports through their MCP servers) are checked in the background; what changed
// is scored by a hosted model for the user's business, and the relevant findings become
// alerts, announced to the interface and as desktop notifications.
#include "core/result.hpp"
#include "intelligence/radar_store.hpp"
#include "shell/app_loop.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class Args;
}

namespace qir::radar {

inline constexpr std::chrono::seconds RADAR_FIRST_DELAY{120};
inline constexpr std::chrono::seconds AFTER_EXAMINING{900};
inline constexpr std::chrono::seconds WHEN_IDLE{300};
inline constexpr std::string_view NO_KEY = "No cloud API key for radar analysis";
inline constexpr std::string_view WEBSITE_USER_AGENT = "Mozilla/5.0 (compatible; QIR-Radar/1.0)";
// What a fetch may do: a page that redirects further, or answers more, is not read.
inline constexpr long MAX_REDIRECTS = 5;
inline constexpr std::size_t MAX_BODY_BYTES = 5 * 1024 * 1024;

// ---- one check ----

// Markup to plain text: tags and script blocks dropped, whitespace collapsed, at most 10,000
// characters. Character references stay as written.
std::string html_to_text(std::string_view html);
// The text of the first `tag` element of a feed block (a CDATA wrapper taken off, or else its
// character references and XML's own entities decoded); none when it is missing or empty.
std::optional<std::string> extract_tag(std::string_view block, std::string_view tag);
// The removed lines ("- ") then the added lines ("+ "), at most 20 of each, in the order they
// first appear; "Minor changes detected" when the line sets are equal.
std::string line_diff(std::string_view previous, std::string_view content);
// The feed's RSS items, then its Atom entries, each as the text the analysis reads.
std::vector<std::string> feed_items(std::string_view body);
// The model's reading of a change: the findings scored 7 or more, as alerts of this source.
Result<std::vector<RadarAlert>> analyze_changes(shell::App& app, const RadarSource& source, std::string_view change, std::string_view change_type);
// Fetches the source, records what it saw, and answers the alerts its change gave.
Result<std::vector<RadarAlert>> check_source(shell::App& app, const RadarSource& source);

// ---- the loop ----

// Whether the source is due at `now`: enabled, and never checked, checked at a time that cannot
// be read, or at least its interval ago in whole hours.
bool is_due(const RadarSource& source, std::chrono::system_clock::time_point now);
// One check of a due source; its alerts go to the interface and the desktop's notifications.
void check_and_notify(shell::App& app, const RadarSource& source);
// One pass: starts a check of each due source and answers whether it examined the sources
// (false when "radar_enabled" is not exactly "true" or the sources cannot be read).
bool check_due_sources(shell::App& app);

// A first pass after 120 s; then 900 s after a pass that examined the sources, 300 s otherwise.
rt::Timer spawn_radar_loop(shell::App& app);
// The same timing around another pass.
rt::Timer spawn_radar_loop(shell::App& app, shell::Pass<bool> pass);

// ---- front-end commands ----

Result<nlohmann::ordered_json> radar_check_now(shell::App& app, const shell::Args& args);

}  // namespace qir::radar

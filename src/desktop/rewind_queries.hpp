#pragma once
// Reading the rewind store back: one snapshot rebuilt, a local day's timeline, the keyframes of
// a time of day; the commands and the model's tools over them.
#include "desktop/rewind.hpp"

namespace qir::rewind {

nlohmann::ordered_json timeline_json(const std::vector<TimelineEntry>& entries);

// One snapshot: from memory exactly as captured when it is one of the last ten, else rebuilt
// from the newest row at or before it that holds the complete form, with every delta after
// that row up to it applied in time order.
Result<WorkspaceSnapshot> get_snapshot(shell::App& app, const std::string& id);
// The instant the date begins in `zone`: 00:00, the earlier one when it comes twice; 01:00
// when 00:00 is skipped.
Result<std::chrono::sys_seconds> local_midnight(local_time::Zone zone, std::chrono::year_month_day date);
// The local calendar day's snapshots, oldest first, each with the running application and
// counts.
Result<std::vector<TimelineEntry>> get_timeline(shell::App& app, std::string_view date, local_time::Zone zone = local_time::local_zone());
// The keyframes of the last eight hours in the local hours the question names ("morning",
// "3pm", "14:30"...), or all of them when it names none.
Result<std::vector<TimelineEntry>> query(shell::App& app, std::string_view question, local_time::Zone zone = local_time::local_zone());
// The executor's rewind tools (qir_rewind_query, qir_rewind_snapshot).
void install_tools();

// Front-end commands.
Result<nlohmann::ordered_json> rewind_get_timeline(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> rewind_get_snapshot(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> rewind_query(shell::App& app, const shell::Args& args);

}  // namespace qir::rewind

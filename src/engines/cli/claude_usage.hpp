#pragma once
// How many tokens Claude Code used on this computer, measured from the session transcripts it
// writes under ~/.claude/projects: the assistant turns of the last 30 days, each counted once,
// summed for today, the last 7 and the last 30 days, per model and per project folder. It is
// not the account's plan quota. Nothing is kept between calls; the transcripts are only read.
#include "core/result.hpp"
#include "rt/runtime.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::claude_usage {

inline constexpr std::string_view SOURCE = "local Claude Code transcripts";

// One kept assistant turn.
struct TranscriptTurn {
    std::string model;
    std::string working_dir;
    std::string session_id;  // may be empty
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    std::uint64_t cache_write_tokens = 0;
    rt::WallTime time;
};

// The instant the local calendar day began that holds (now - days × 24 h): 00:00 local time,
// or the first of 01:00, 02:00 and 03:00 that exists where a clock change skips midnight (an
// hour that occurs twice gives its earlier instant); (now - days × 24 h) itself when none of
// them exists. The local zone is $TZ when it names a zone of the system's database, else the
// system's own; "now" comes from the process clock.
rt::WallTime local_day_start(int days);
// The same in a named zone of the database, for a given "now"; none for an unknown zone.
std::optional<rt::WallTime> day_start_in_zone(std::string_view zone, rt::WallTime now, int days);

// {"label", "turns", "sessions", "inputTokens", "outputTokens", "cacheReadTokens",
// "cacheWriteTokens"} over the turns not earlier than `start`.
nlohmann::ordered_json build_bucket(std::string_view label, const std::vector<TranscriptTurn>& turns, rt::WallTime start);

// A report with "available" false: the message, the transcript folder's text, no counts.
nlohmann::ordered_json unavailable_report(std::string_view message, std::string_view transcript_dir);

// The report over the transcripts below `home`/.claude/projects (none: the home folder is
// unknown). Never fails: whatever cannot be read is skipped.
nlohmann::ordered_json scan_transcripts_in(const std::optional<std::filesystem::path>& home);
// The same for this user's home folder.
nlohmann::ordered_json scan_transcripts();

// Front-end command claude_usage_report (no arguments): scan_transcripts on the pool for
// blocking work; "usage scan failed: {}" only when that work itself fails.
Result<nlohmann::ordered_json> claude_usage_report(shell::App& app, const shell::Args& args);

}  // namespace qir::claude_usage

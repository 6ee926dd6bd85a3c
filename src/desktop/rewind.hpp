#pragma once
// Rewind: a minute-by-minute timeline of what the user's workspace looked like (the window in
// front, the conversation, the approvals waiting, the background tasks, the loaded packs, a
// fingerprint of the clipboard, the cognitive state), stored in `rewind_snapshots` and read
// back as a day's timeline, a time-of-day query and single snapshots.
//
// Every 30th snapshot stored since the start is complete ("full", the keyframe); the others
// hold only what changed since the snapshot stored before them ("delta"), except the first one
// after a start, which holds the complete form under the type "delta". The clipboard text is
// never kept: only a keyed fingerprint whose key lives in memory for one launch.
#include "core/local_time.hpp"
#include "core/locked.hpp"
#include "core/result.hpp"
#include "shell/app_loop.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class Args;
}

namespace qir::rewind {

struct ApprovalSummary {
    std::string id;  // the pending approval's action id
    std::string tool_name;
    bool operator==(const ApprovalSummary&) const = default;
};

struct TaskSummary {
    std::string id;
    std::string title;
    std::string status;
    std::uint8_t progress = 0;
    bool operator==(const TaskSummary&) const = default;
};

struct WorkspaceSnapshot {
    std::string id;         // a random UUID v4
    std::string timestamp;  // RFC 3339, UTC
    std::optional<std::string> active_conversation_id;
    std::optional<std::string> active_conversation_title;
    std::optional<std::string> last_message_preview;  // at most 200 characters
    std::vector<ApprovalSummary> pending_approvals;
    std::vector<std::string> active_skill_packs;
    std::vector<TaskSummary> background_tasks;
    std::string clipboard_hash;  // 16 hex digits; empty when the clipboard holds no text
    std::string active_app;
    std::string window_title;
    std::optional<std::string> cognitive_state;
    bool operator==(const WorkspaceSnapshot&) const = default;
};

// The complete form: every field in declared order, absent optional fields as null, compact.
std::string complete_json(const WorkspaceSnapshot& snapshot);
// Reads the complete form strictly: a missing or repeated required field fails with
// "missing field `…`" or "duplicate field `…`"; unknown keys are ignored.
Result<WorkspaceSnapshot> read_complete(std::string_view text);
// The fields of `next` that differ from `previous` (a task by id and status, an approval by
// id), keys in ascending order; never id, timestamp or the skill packs.
std::string delta_json(const WorkspaceSnapshot& previous, const WorkspaceSnapshot& next);
// Applies a stored delta to the snapshot it was taken against: a text replaces, null clears an
// optional field, a list replaces the whole list. A delta that is no JSON object changes
// nothing; a list that does not read fails with its reader's text.
Result<void> apply_delta(WorkspaceSnapshot& snapshot, std::string_view delta);
// SHA-256 (hex) of the complete form without id and timestamp: what tells two snapshots apart.
std::string content_fingerprint(const WorkspaceSnapshot& snapshot);

inline constexpr std::size_t RECENT_KEPT = 10;
inline constexpr std::uint32_t KEYFRAME_EVERY = 30;
inline constexpr std::size_t PREVIEW_CHARS = 200;

// One per process, empty at every start. The loop takes `last_fingerprint` (released), then
// `counter` for the rest of a tick, and inside it `recent`, the database and
// `last_fingerprint`, one at a time. Readers take `recent` only, to copy one snapshot out.
struct RewindState {
    RewindState();
    Locked<std::string> last_fingerprint;
    Locked<std::uint32_t> counter{0u};
    Locked<std::deque<WorkspaceSnapshot>> recent;  // oldest first, at most 10
    // The key of the clipboard fingerprints: drawn at the start, never stored, so that a copied
    // one-time code cannot be found again from a stored or shown fingerprint.
    std::array<unsigned char, 32> clipboard_key{};
    bool clipboard_key_drawn = false;
};

// Absent before the start-up step registered it.
std::shared_ptr<RewindState> rewind_state(shell::App& app);

// A tick fingerprints this much of the clipboard, and the length of all of it: a huge
// clipboard costs each tick no more memory than that. An owner that has not handed the
// clipboard over within CLIPBOARD_TICK_LIMIT leaves the tick without a fingerprint.
inline constexpr std::size_t CLIPBOARD_HASHED_BYTES = 64 * 1024;
inline constexpr std::chrono::seconds CLIPBOARD_TICK_LIMIT{3};

// 16 hex digits of HMAC-SHA-256, under this launch's key, of the clipboard's first bytes
// (`head`) and its whole length in bytes; "" for an empty clipboard.
std::string clipboard_hash(const RewindState& state, std::string_view head, std::uint64_t length);

// What the snapshots read from the subsystems above this one, installed at start-up.
struct StateReading {
    std::string state;
    double confidence = 0;
};
struct Sources {
    std::vector<TaskSummary> (*background_tasks)(shell::App& app) = nullptr;  // the task manager's map, in its order
    std::optional<StateReading> (*cognitive_reading)(shell::App& app) = nullptr;
};
void set_sources(Sources sources);

// A snapshot of the workspace now, with a new id and the current time.
WorkspaceSnapshot gather_snapshot(shell::App& app);
// One tick: a snapshot while "rewind_enabled" is absent or "true", stored, kept and announced
// when it differs from the last one stored. True when one was stored.
bool take_snapshot(shell::App& app);

inline constexpr std::chrono::seconds REWIND_FIRST_DELAY{15};
inline constexpr std::chrono::seconds REWIND_PERIOD{60};

// The first tick 15 s after the start, then on a 60 s grid; ticks that fell due while one
// ran long follow back to back, none dropped.
rt::Timer spawn_rewind_loop(shell::App& app);
// The same timing around another pass.
rt::Timer spawn_rewind_loop(shell::App& app, shell::Pass<> pass);

// ---- reading the timeline back ----

struct TimelineEntry {
    std::string id;
    std::string timestamp;
    std::optional<std::string> cognitive_state;
    std::string active_app;
    std::size_t task_count = 0;
    std::size_t approval_count = 0;
};

inline constexpr std::string_view SNAPSHOT_NOT_FOUND = "Snapshot not found: {}";
inline constexpr std::string_view NO_KEYFRAME = "No keyframe found for reconstruction";
inline constexpr std::string_view KEYFRAME_UNREADABLE = "Keyframe parse error: {}";
inline constexpr std::string_view INVALID_DATE = "Invalid date '{}' — expected YYYY-MM-DD";
inline constexpr std::string_view DATE_OUT_OF_RANGE = "Date '{}' is out of range";
inline constexpr std::string_view NO_LOCAL_MIDNIGHT = "Could not resolve local midnight";

}  // namespace qir::rewind

#pragma once
// What the runs of pack procedures say about the packs (statistics, reliability, the workforce
// summary, the packs that need attention), and the stored versions of packs with rollback.
#include "packs/skills.hpp"

namespace qir::skills {

// The callers hold the database lock. A row with a NULL or mistyped column fails the read.
Result<std::vector<PackRun>> recent_pack_runs(sqlite3* conn, std::string_view pack_id, std::uint64_t limit);
// The runs of every pack, newest first.
Result<std::vector<PackRun>> recent_runs_of_all_packs(sqlite3* conn, std::uint64_t limit);
Result<PackRunStats> pack_run_stats(sqlite3* conn, std::string_view pack_id);
// "unproven", "reliable", "flaky" or "unreliable".
std::string_view reliability(const PackRunStats& stats);

// Over every installed pack, in listing order.
Result<WorkforceSummary> workforce_summary(shell::App& app);
Result<std::vector<AttentionEntry>> packs_needing_attention(shell::App& app);
// The newest versions kept of each pack: every version is a whole copy of the pack, and a
// save that would keep more lets the oldest go.
inline constexpr std::size_t MAX_PACK_VERSIONS = 50;

// Highest version first, at most MAX_PACK_VERSIONS of them (a database from before the bound
// may hold more until the pack's next save).
Result<std::vector<PackVersion>> list_pack_versions(shell::App& app, std::string_view pack_id);
// Installs the stored version over the pack; the installed pack's id.
Result<std::string> rollback_pack(shell::App& app, std::string_view pack_id, std::int64_t version_num);

}  // namespace qir::skills

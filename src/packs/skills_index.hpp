#pragma once
// The pack search index: one `pack_index` row per pack and its entry in the external-content
// full-text table `pack_index_fts`, which has no triggers, so the three statements below keep
// the two in step by hand.
#include "packs/skills.hpp"

namespace qir::skills {

// Refreshes one pack's row of `pack_index` and its full-text entry from its folder. Reports
// nothing: an unreadable manifest or a missing database leaves the index as it was.
void index_pack(shell::App& app, std::string_view pack_id);
// Runs both; reports nothing, as index_pack.
void unindex_pack(shell::App& app, std::string_view pack_id);

}  // namespace qir::skills

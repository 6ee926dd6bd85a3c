#pragma once
// Building a pack up piece by piece (create, context files, procedures with their version
// snapshot, trigger commands, the index text) and the list of pinned packs.
#include "packs/skills.hpp"

namespace qir::skills {

// The document of a new, empty pack named by the slug of `name` (version "1.0.0", created
// now, an index of the name and the description); "Name produces an empty slug" when the
// slug is empty. Nothing is written.
Result<SkillPackContent> new_pack_content(std::string_view name, std::string_view description, std::vector<std::string> tags);
// A new, empty pack as new_pack_content makes it. Built whole beside the store and moved in
// without replacing anything, so a failed create leaves no folder.
Result<SkillPackManifest> create_pack(shell::App& app, std::string_view name, std::string_view description,
                                      std::vector<std::string> tags);
// Adds or replaces "context/<filename>" and recounts the context files.
Result<void> write_context_file(shell::App& app, std::string_view pack_id, std::string_view filename, std::string_view content);
// Adds or replaces "procedures/<id>.json" and recounts the procedures. The pack as it was is
// first kept as the next `pack_versions` row, with its success rate (no database, no row;
// a failed snapshot never fails the save).
Result<void> save_procedure(shell::App& app, std::string_view pack_id, std::string_view procedure_json);
// Appends one trigger command (an existing one with the same trigger stays).
Result<void> add_command(shell::App& app, std::string_view pack_id, std::string_view trigger, std::string_view procedure_id,
                         std::string_view description);
// Replaces "index.md" and restamps the manifest; the pack must exist.
Result<void> update_index_text(shell::App& app, std::string_view pack_id, std::string_view content);
// The pinned packs: "pinned_skill_packs", else the older "loaded_skill_packs", each a JSON
// string holding a list of ids; anything else reads as an empty list.
Result<std::vector<std::string>> loaded_pack_ids(shell::App& app);
// Replaces the pinned list (at most MAX_LOADED_PACKS ids) under "pinned_skill_packs".
Result<void> set_loaded_pack_ids(shell::App& app, const std::vector<std::string>& ids);

// Keeps the pack as it is now as its next `pack_versions` row, with its success rate, and
// lets the oldest row go past MAX_PACK_VERSIONS (skills_stats.hpp); the reason when no row could be kept.
Result<void> keep_pack_version(shell::App& app, std::string_view pack_id);
// The same for a save that goes on without it: whatever cannot be read or written leaves the
// row out (never a failure).
void snapshot_pack(shell::App& app, std::string_view pack_id);

}  // namespace qir::skills

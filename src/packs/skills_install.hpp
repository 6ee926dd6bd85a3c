#pragma once
// Installing a pack archive: the signature check, the limits, the one pack-folder writer
// (shared with the seeding of shipped packs), the install hook, the status row and the index.
#include "packs/skills.hpp"

namespace qir::skills {

// Installs a ".qirpack" file, plain or signed: checks, validates, writes the pack folder,
// runs the hook, records the status, announces a hooked pack, starts the bundled-server
// installation and refreshes the index. A failure before the new folder is complete leaves
// the installed pack, its status row and its index entry as they were.
Result<SkillPackManifest> install_pack_file(shell::App& app, const std::filesystem::path& file);
// Writes the document as the pack folder `folder_id` (the manifest's id set to it): built
// beside the root's packs and moved into place only when complete. With `replace` false an
// existing folder is left alone and the write fails.
Result<void> write_pack_folder(shell::App& app, const SkillPackContent& content, std::string_view folder_id, bool replace);
// The hook report {"scaffolded_dirs", "defaults_written", "mcp_status"}. Only entries that
// start with "<workspace>/", hold no ".." and stay inside the workspace folder once links are
// followed are carried out; the others are skipped with a warning.
nlohmann::json run_install_hook(shell::App& app, const InstallHook& hook);
// Upserts the pack's `pack_install_status` row as "complete"; every failure is ignored.
void record_install_status(shell::App& app, std::string_view pack_id, std::string_view pack_name, const nlohmann::json& result);

}  // namespace qir::skills

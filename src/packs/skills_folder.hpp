#pragma once
// The writers of the two structured pack files, by folder, so that the installer can fill a
// folder that is not yet in place (not part of the module's surface).
#include "packs/skills.hpp"

#include <filesystem>
#include <vector>

namespace qir::skills::folder {

// "manifest.json" and "commands.json" in `folder`, each written beside and renamed into
// place; the messages are those of write_manifest and write_commands.
Result<void> write_manifest_at(const std::filesystem::path& folder, const SkillPackManifest& manifest);
Result<void> write_commands_at(const std::filesystem::path& folder, const std::vector<SkillCommand>& commands);

}  // namespace qir::skills::folder

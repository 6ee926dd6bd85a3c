#pragma once
// The pack listing: every pack folder's manifest with its display category, sorted by name.
#include "packs/skills.hpp"

namespace qir::skills {

// The display category of a manifest whose own category is empty ("Torvan", a tag group,
// a part of the id, else "Other").
std::string display_category(const SkillPackManifest& manifest);
// Every pack folder's manifest, read afresh, with a display category where its own is empty,
// without `kestrum_preset`, sorted by name in byte order (stable). A folder without a
// readable manifest is left out; only an unreadable root fails.
Result<std::vector<SkillPackManifest>> list_packs(shell::App& app);

}  // namespace qir::skills

#pragma once
// Start-up work on the skill packs: installing the packs shipped with the application that
// are not installed yet, then re-indexing every installed pack.
#include "core/result.hpp"
#include "packs/skills.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::app {

// The folders that may hold the shipped ".qirpack" files, in the order they are tried:
// <resources>/skill-packs/built, <resources>/_up_/skill-packs/built, then the source tree's
// resources/skill-packs/built. Only the first that exists is used.
std::vector<std::filesystem::path> shipped_pack_dirs(const std::optional<std::filesystem::path>& resources,
                                                     const std::optional<std::filesystem::path>& dev_source);

// Installs every shipped pack whose id has no folder yet; never replaces an installed pack.
// Logs its outcome; a broken pack is logged and skipped.
void seed_shipped_packs(shell::App& app);
// The same from the given candidate folders.
void seed_shipped_packs_from(shell::App& app, const std::vector<std::filesystem::path>& candidates);

// Hands every folder of the skill-pack root that is named by a pack id and holds a
// "manifest.json" to the indexer and logs how many and how long it took.
void rebuild_pack_index(shell::App& app);

}  // namespace qir::app

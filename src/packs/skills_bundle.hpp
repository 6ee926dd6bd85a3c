#pragma once
// Zip bundles of packs: the one place that reads zip archives (libarchive). Entries are
// extracted under their safe names into a private temporary folder, within fixed limits,
// and every pack file found there is written into the store through the pack-folder writer.
#include "packs/skills.hpp"

namespace qir::skills {

// Every pack file of a zip bundle, at any depth, written into the store; the manifests read
// back, in the order written. Entries are extracted into a private temporary folder, which
// is removed whatever the outcome.
Result<std::vector<SkillPackManifest>> import_zip_bundle(shell::App& app, const std::filesystem::path& zip);

}  // namespace qir::skills

#pragma once
// Start-up work on the skill packs (installing the packs shipped with the application that
// are not installed yet, then re-indexing every installed pack), and signing packs with the
// device key.
#include "core/result.hpp"
#include "packs/skills.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::signing {
class SigningKey;
}

namespace qir::app {

// The pack of the retired partner integration: its clean-up deletes it at every start, so
// seeding must never bring it back. Keep equal to the clean-up's sponsor pack id.
inline constexpr std::string_view RETIRED_SPONSOR_PACK_ID = "legacy-sponsor";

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

// The pack as a generic JSON value: members of every object in byte order of their names
// (the `content` of a signed archive).
Result<nlohmann::json> pack_content_to_json(const skills::SkillPackContent& content);
// Signs the canonical text of the content value with `key`; callers pass the device key,
// skills::DEFAULT_SIGNER unless someone is named, and the current time in RFC 3339 form.
Result<skills::SignedQirPack> sign_pack_content(const nlohmann::json& content, const signing::SigningKey& key, std::string signer,
                                                std::string signed_at);

}  // namespace qir::app

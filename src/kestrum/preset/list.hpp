#pragma once
// The presets that the installed packs carry, as the Code view lists them for one repository.
#include "core/result.hpp"
#include "kestrum/preset/ledger.hpp"
#include "kestrum/preset/preset.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qir::kestrum::preset {

struct CiExport {
    std::string hosting;
    std::optional<std::string> path, forge, note;
};
struct PresetListEntry {
    std::string pack_id, pack_name, id, name, version, description;
    std::optional<std::string> ci_template;
    std::vector<std::string> ci_hosts;
    std::optional<CiExport> ci_export;
    bool has_rules = false;
    std::size_t file_count = 0;
    std::vector<NamedCommand> commands, tests;
    std::vector<std::string> detected;
    std::optional<std::string> applied_version;
};

// The walk for detect patterns collects at most this many paths, folders to this depth.
inline constexpr std::size_t WALK_MAX_PATHS = 20000;
inline constexpr std::size_t WALK_MAX_DEPTH = 7;

Result<std::vector<PresetListEntry>> list_presets(std::string_view workspace, const std::vector<std::string>& roots,
                                                  const std::filesystem::path& packs_root);
PresetListEntry preset_list_entry(const std::filesystem::path& repository, const Record& record, std::string_view pack_id,
                                  std::string_view pack_name, const KestrumPreset& preset);
// environment.git.hosting of ".torvan/project.yml", empty when it cannot be read.
std::string git_hosting(const std::filesystem::path& repository);
// (forge label, CI file path) for "github" and "gitlab".
std::optional<std::pair<std::string, std::string>> ci_target(std::string_view hosting);
std::optional<nlohmann::json> read_repo_json(const std::filesystem::path& repository, std::string_view relative);
// Repository-relative paths, files and folders, in walk order.
std::vector<std::string> walk_repository(const std::filesystem::path& repository);
// `*`, `?` and whole-segment `**`.
bool pattern_matches(std::string_view pattern, std::string_view path);
nlohmann::ordered_json list_entry_json(const PresetListEntry& entry);

}  // namespace qir::kestrum::preset

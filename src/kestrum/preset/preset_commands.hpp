#pragma once
// The bodies of the preset commands of the Code view: the presets list of a repository, the
// preview of one pack's preset, and its owner-confirmed apply.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::kestrum_preset {

// The skill-pack folder, installed at start-up by the packs (which sit beside this module).
using PacksFolder = std::filesystem::path (*)(shell::App& app);
void set_packs_folder(PacksFolder folder);

Result<nlohmann::ordered_json> presets_list_command(shell::App& app, const std::string& workspace);
Result<nlohmann::ordered_json> preset_preview_command(shell::App& app, const std::string& workspace, const std::string& pack_id);
// Every refusal is one sentence ("Not applied: …", "Stopped: …", "The files were written but
// the record was not: …").
Result<nlohmann::ordered_json> apply_preset_command(shell::App& app, const std::string& workspace, const std::string& pack_id,
                                                    const std::string& sha256, const std::vector<std::string>& overwrite);

}  // namespace qir::kestrum_preset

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
class Args;
}

namespace qir::kestrum::preset {

// The skill-pack folder, installed at start-up by the packs (which sit beside this module).
using PacksFolder = std::filesystem::path (*)(shell::App& app);
void set_packs_folder(PacksFolder folder);

Result<nlohmann::ordered_json> kestrum_presets_list(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> kestrum_preset_preview(shell::App& app, const shell::Args& args);
// Every refusal is one sentence ("Not applied: …", "Stopped: …", "The files were written but
// the record was not: …").
Result<nlohmann::ordered_json> kestrum_apply_preset(shell::App& app, const shell::Args& args);

}  // namespace qir::kestrum::preset

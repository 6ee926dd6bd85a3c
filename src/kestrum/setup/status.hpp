#pragma once
// The set-up wizard's first look at a folder, and its command body.
#include "core/result.hpp"
#include "core/yaml_subset.hpp"
#include "kestrum/repo/contract.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
class Args;
}

namespace qir::kestrum::setup {

// A gate of the file's `environment.tests` mapping: a text key names it; its command is the
// value trimmed when that is text, else empty. Nothing for a key that is no text.
std::optional<repo::Gate> gate_from_entry(const yaml_subset::YamlEntry& entry);
// The set-up status of `workspace` (all its file-system work; blocks).
Result<nlohmann::ordered_json> setup_status(std::string_view workspace, const std::vector<std::string>& roots);
// The command body: the File Access roots, then setup_status on the blocking pool.
Result<nlohmann::ordered_json> project_setup_status(shell::App& app, const shell::Args& args);

}  // namespace qir::kestrum::setup

#pragma once
// A project preset carried by a skill pack, as its record says it.
#include <optional>
#include <string>
#include <vector>

namespace qir::kestrum::preset {

struct NamedCommand {
    std::string name;
    std::string command;
    bool operator==(const NamedCommand&) const = default;
};
struct PresetDetect {
    std::vector<std::string> files, patterns, package_json_deps, composer_packages;
};
struct PresetFile {
    std::string path;
    std::string content;
    bool templated = false;  // "template": placeholders are filled in when a plan is built
};
struct PresetProjectYml {
    std::vector<NamedCommand> commands, tests;
};
struct PresetCi {
    std::string github, gitlab;
};
struct KestrumPreset {
    std::string id, name, version, description;
    PresetDetect detect;
    std::vector<PresetFile> files;
    PresetProjectYml project_yml;
    std::optional<std::string> ci_template;
    std::optional<PresetCi> ci;
    std::optional<std::string> rules;
};

}  // namespace qir::kestrum::preset

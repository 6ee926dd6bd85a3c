#pragma once
// What a folder's files show about the project, for the wizard to propose.
#include "kestrum/setup/answers.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::kestrum::setup {

struct DetectedStack {
    std::string id;
    std::string label;
    std::vector<std::string> evidence;
    bool operator==(const DetectedStack&) const = default;
};
struct GitFacts {
    bool is_repo = false;
    std::optional<std::string> remote;
    std::optional<std::string> remote_note;
    std::optional<std::string> default_branch;
    bool branch_guessed = false;
    std::string hosting = "none";
    bool operator==(const GitFacts&) const = default;
};
struct ProjectDetection {
    std::vector<DetectedStack> stacks;
    std::optional<std::string> primary;
    std::optional<std::string> package_manager;
    GitFacts git;
    Answers suggested;
};
// What the folder's files show, read through the safe reader only; no program is started.
ProjectDetection detect_project(const std::filesystem::path& root);
bool package_depends_on(const nlohmann::json& package, std::string_view name);
std::string script_command(std::string_view manager, std::string_view script);
std::string site_slug(std::string_view name);
std::optional<std::string> ref_after_prefix(const std::optional<std::string>& text, std::string_view prefix);
// The hosting of a remote URL by its host: "github", "gitlab" or "other".
std::string hosting_of(std::string_view url);

}  // namespace qir::kestrum::setup

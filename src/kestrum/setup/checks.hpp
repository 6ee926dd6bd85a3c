#pragma once
// Whether a folder may be set up: its own project file, and where it stands in git.
#include "core/yaml_subset.hpp"
#include "kestrum/repo/repo_reader.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::kestrum::setup {

// The project file's place below the folder being set up.
inline constexpr const char* PROJECT_FILE = ".torvan/project.yml";
inline constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
// The refusals that the status and the plan share.
inline constexpr const char* FULL_KESTRUM_FILE = "This project uses the full Torvan Kestrum. Kestrum Lite set-up is for client projects.";
inline constexpr const char* NOT_YAML_FILE = "QIR can't read project.yml as YAML; fix it by hand first.";

// ".torvan/project.yml" through repo::read_repo_file; content that is not UTF-8 is the failure
// "{} is not UTF-8 text" naming the relative path.
repo::RepoRead read_project_file(const std::filesystem::path& root);
// A file of the full Kestrum pipeline, told from its raw text (so also when it is no YAML).
bool names_full_kestrum(std::string_view text);
// The refusal for a parsed project file that set-up must not touch; nothing when it may.
std::optional<std::string> check_profile(const yaml_subset::YamlValue& document);

// Why the folder may not be set up where it stands in git.
struct PlacementFinding {
    std::string message;
    bool inside_full_kestrum = false;
    bool operator==(const PlacementFinding&) const = default;
};
// Walks the ancestors without following links; the home folder is HOME, else the account's.
std::optional<PlacementFinding> check_repo_placement(const std::filesystem::path& root);

// A "key: value" line at exactly `indent` spaces, its value without a trailing comment.
struct TopLevelEntry {
    std::string key;
    std::string value;
    bool operator==(const TopLevelEntry&) const = default;
};
std::optional<TopLevelEntry> top_level_entry(std::string_view line, std::size_t indent);
// One leading byte-order mark dropped, split at "\n", trailing "\r" removed.
std::vector<std::string> file_lines(std::string_view text);
bool is_blank_or_comment(std::string_view line);

}  // namespace qir::kestrum::setup

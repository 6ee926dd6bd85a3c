#pragma once
// Where the programs the application starts are found on this computer (the coding-agent
// tools, node and npx, the pipeline tool, git) and the search path their children get.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::program_paths {

// Where executables are looked for: fixed folders first (an entry of any kind counts), then
// the PATH entries (only regular files count), then "which".
struct SearchPlaces {
    std::vector<std::filesystem::path> fixed;
    std::optional<std::string> path_var;
    bool ask_which = true;
};
// The usual install folders for the current HOME, and the current PATH.
SearchPlaces default_search_places();

// The program of that name: fixed folders, then PATH, then "which".
std::optional<std::string> find_program(std::string_view name);
std::optional<std::string> find_program_in(std::string_view name, const SearchPlaces& places);

// The search path for a program's child processes: its own folder and the usual install
// folders ahead of `path_var` (default: the current PATH), adjacent repeats dropped.
std::string spawn_path(const std::filesystem::path& executable);
std::string spawn_path(const std::filesystem::path& executable, const std::optional<std::string>& path_var);

}  // namespace qir::program_paths

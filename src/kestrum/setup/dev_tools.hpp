#pragma once
// Where this computer keeps a developer tool: the known install places, then the search folders.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::kestrum::setup {

// The file-system services that developer-tool discovery is handed, so the search itself
// stays a function of its arguments.
struct ToolProbe {
    std::function<bool(const std::filesystem::path&)> is_file;
    std::function<std::vector<std::filesystem::path>(const std::filesystem::path&)> sub_folders;
    std::function<std::optional<std::string>(const std::string&)> env_var;
};
// The probe of this computer (the git layer's probes).
ToolProbe system_tool_probe();

// The display path of a developer tool ("git", "node", "php", "docker", "python" searched as
// "python3", or any command name): the first usable candidate of the known install places of
// this system, then of the search folders. Nothing is run. Only the places of "linux" are
// known; another system name searches the same places.
std::optional<std::string> locate_tool(std::string_view tool, std::string_view os, const std::vector<std::string>& search_folders,
                                       const std::filesystem::path& home, const ToolProbe& probe);
// A PATH-style text split at every ":", in order.
std::vector<std::string> split_search_path(std::string_view text);
// A candidate is usable when the probe reports a regular file (links followed).
bool is_usable_tool(std::string_view tool, std::string_view os, const ToolProbe& probe, const std::string& candidate);
// The candidate text of a place below the home folder: its display text without trailing "/",
// one "/", and the relative text.
std::string home_path(const std::filesystem::path& home, std::string_view relative);
// Every file name in every folder, folder by folder.
std::vector<std::string> path_candidates(const std::vector<std::string>& folders, const std::vector<std::string>& names);

}  // namespace qir::kestrum::setup

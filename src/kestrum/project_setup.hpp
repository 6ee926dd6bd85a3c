#pragma once
// Project set-up's way into a user's repository. A repository is not trusted: any folder or
// file in it may be a link to elsewhere on the disk, a named pipe, a device or a huge file.
// The readers here never follow a link at any level below the root (not even one swapped in
// while they read), read only regular files up to 2 MiB, and name the path in every refusal.
// They block; callers run them on the runtime's blocking pool.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace qir::project_setup {

inline constexpr std::size_t REPO_FILE_LIMIT = 2097152;

// What a read found: the file's bytes, nothing at the path (a segment does not exist), or a
// failure sentence that names the path.
struct RepoRead {
    enum class Kind { Content, Absent, Failure };
    Kind kind = Kind::Absent;
    std::string text;  // the content, or the failure sentence

    bool operator==(const RepoRead&) const = default;
};

// Reads `relative` ("/" between segments) below `root`. The root itself is trusted; every
// segment below it is opened from its parent's descriptor without following a link.
RepoRead read_repo_file(const std::filesystem::path& root, std::string_view relative);
// The content when it was read and is UTF-8; nothing otherwise (the reason is dropped).
std::optional<std::string> read_repo_text(const std::filesystem::path& root, std::string_view relative);
// The whole text as one JSON document; nothing when absent, unreadable or not JSON.
std::optional<nlohmann::json> read_repo_json(const std::filesystem::path& root, std::string_view relative);
// True when every segment's status can be taken, none is a link, and the last one exists
// (file or folder). Statuses only; nothing is opened.
bool exists_without_symlink(const std::filesystem::path& root, std::string_view relative);
// The status of the path itself (a final link is not followed), or the system's error text.
Result<struct ::stat> link_metadata(const std::filesystem::path& path);

// One word with the credentials of a URL masked: before the last "@" of each part after
// "://" comes "***", and a query becomes "?***" (a closing quote of the word survives).
std::string redact_url(std::string_view word);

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

}  // namespace qir::project_setup

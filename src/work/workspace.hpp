#pragma once
// One project folder as the code page sees it: the folder's summary and its AI-rules files,
// the read-only git views of its repository, and its text files read and saved.
//
// Git runs on the hardened command line of the git layer (the repository's hooks and monitor
// switched off, no inherited GIT_DIR, GIT_WORK_TREE or GIT_INDEX_FILE) and each view adds the
// switches that keep the repository's own configuration from starting a program: a folder
// copied with its .git carries whatever settings its last owner chose. Everything here blocks;
// the commands run on the blocking pool.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::workspace {

// A git that hangs (a network file system, a lock) ends here with its whole process group.
inline constexpr std::chrono::seconds GIT_LIMIT{120};
// Files larger than this are not opened.
inline constexpr std::uintmax_t MAX_PROJECT_FILE = 8 * 1024 * 1024;

struct WorkspaceInfo {
    std::string path = {};
    bool is_git = false;
    std::string branch = {};
    std::string remote_url = {};
    bool has_changes = false;
    std::uint64_t file_count = 0;
    std::uint64_t config_file_count = 0;
};

struct KnownConfigFile {
    std::string_view relative_path = {};
    std::string_view file_type = {};
    std::string_view description = {};
};

inline constexpr KnownConfigFile KNOWN_CONFIG_FILES[] = {
    {"CLAUDE.md", "claude", "Claude Code — project instructions for Claude"},
    {".cursorrules", "cursor", "Cursor — editor AI rules and conventions"},
    {".github/copilot-instructions.md", "copilot", "GitHub Copilot — custom instructions"},
    {".windsurfrules", "windsurf", "Windsurf — editor AI rules"},
    {".clinerules", "cline", "Cline — AI assistant rules"},
    {"agents.md", "agents", "Agent framework — general agent context"},
    {"qir-rules.md", "qir", "QIR Desktop — project rules for QIR"},
};

struct ConfigFileInfo {
    std::string name = {};
    std::string relative_path = {};
    std::string file_type = {};
    std::string description = {};
    bool exists = false;
};

struct GitFileChange {
    std::string path = {};
    std::string status = {};  // "added", "untracked", "renamed", "deleted" or "modified"
    bool operator==(const GitFileChange&) const = default;
};

struct GitCommit {
    std::string hash = {};
    std::string short_hash = {};
    std::string author = {};
    std::string date = {};
    std::string message = {};
    bool operator==(const GitCommit&) const = default;
};

struct DiffFile {
    std::string file = {};
    std::uint32_t additions = 0;
    std::uint32_t deletions = 0;
    std::string patch = {};
};

// ---- the runner and the summary ----

// Git with `args` in `folder`, through the one runner of user folders (core/git_run). Standard output,
// untrimmed, on success; "Directory does not exist: {}" when the folder cannot be examined;
// "Failed to run git: {}" when git cannot start or outlives `limit`; git's standard error,
// untrimmed, when it fails.
Result<std::string> run_git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                            std::chrono::seconds limit = GIT_LIMIT);

// Never fails because of git: each git failure gives the field's fallback.
Result<WorkspaceInfo> workspace_info(const std::string& folder);
nlohmann::ordered_json workspace_info_json(const WorkspaceInfo& info);
// The seven rows of KNOWN_CONFIG_FILES in order, each telling whether something is there.
Result<std::vector<ConfigFileInfo>> config_files(const std::string& folder);
nlohmann::ordered_json config_file_json(const ConfigFileInfo& file);
// Makes the folder a repository unless it is inside one already; its summary after.
Result<WorkspaceInfo> git_init(const std::string& folder);

// ---- the git views ----

// One line of "git status --porcelain"; none for an empty line.
std::optional<GitFileChange> parse_status_line(std::string_view line);
Result<std::vector<GitFileChange>> changed_files(const std::filesystem::path& folder);
// One line of the log format "%H|||%h|||%an|||%aI|||%s"; none with fewer than five parts.
std::optional<GitCommit> parse_log_line(std::string_view line);
// The latest `count` commits (30 when none).
Result<std::vector<GitCommit>> recent_commits(const std::filesystem::path& folder, std::optional<std::uint32_t> count);
// The working tree against the index, or one commit against its first parent.
Result<std::vector<DiffFile>> diff(const std::filesystem::path& folder, const std::optional<std::string>& commit);
// Splits git's diff output into files with their counts and patches.
std::vector<DiffFile> parse_diff(std::string_view output);
Result<std::vector<std::string>> branches(const std::filesystem::path& folder);

nlohmann::ordered_json change_json(const GitFileChange& change);
nlohmann::ordered_json commit_json(const GitCommit& commit);
nlohmann::ordered_json diff_file_json(const DiffFile& file);

// ---- project files ----

// The workspace folder joined with `relative`, both normalised without touching the disk;
// "{} must be relative to the workspace" for a rooted path, "{} resolves outside the
// workspace" when the target is not the folder or below it.
Result<std::string> resolve_inside(std::string_view workspace, std::string_view relative);

// The file as UTF-8 text. Beyond the lexical check, the file must lie in the workspace's real
// folder once links are resolved (a repository may carry "CLAUDE.md" as a link to a private
// file elsewhere).
Result<std::string> read_project_file(std::string_view workspace, std::string_view relative);
// Saves through a temporary file renamed into place, so a failed save leaves the old content
// whole; an existing file keeps its mode. Missing folders are created, never through a link
// that leads out of the workspace.
Result<void> write_project_file(std::string_view workspace, std::string_view relative, std::string_view content);

// ---- the model's tool ----

// Installs the body of "qir_create_workspace": the folder resolved in the allowed folders and
// created, a repository made there unless "init_git" is false (and never inside another),
// then the owner asked to add it as a workspace.
void install_tools();

}  // namespace qir::workspace

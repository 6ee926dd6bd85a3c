#include "work/workspace.hpp"

#include "core/file_read.hpp"
#include "core/fs_atomic.hpp"
#include "core/fs_beneath.hpp"
#include "core/git_run.hpp"
#include "core/json_member.hpp"
#include "core/unicode.hpp"
#include "engines/tool_calls/cloud_llm_exec.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "core/util.hpp"
#include "protection/fs_scope.hpp"
#include "storage/workspace_list.hpp"
#include "work/workspaces.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace qir::workspace {
namespace {

namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;

constexpr std::string_view NESTED_REPOSITORY =
    "This folder is already inside a git repository. Initializing another one here would create a nested repo that shadows "
    "the real one.";
constexpr std::size_t DEFAULT_COMMITS = 30;
constexpr std::uintmax_t BYTES_PER_MB = 1024 * 1024;

bool can_examine(const fs::path& path) {
    std::error_code ec;
    [[maybe_unused]] auto status = fs::status(path, ec);
    return !ec;
}

std::string missing_folder(const fs::path& folder) { return fmt::format("Directory does not exist: {}", kestrum::repo::display_path(folder)); }

// Lines at line feeds, a carriage return before one dropped; empty lines kept.
std::vector<std::string_view> output_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// ---- project files ----

std::string system_error() { return std::strerror(errno); }

// The workspace's real folder, from which every project file is reached by descriptor.
Result<fs::path> real_workspace(std::string_view workspace, std::string_view relative, std::string_view failure) {
    std::error_code ec;
    fs::path real = fs::canonical(fs::path(fs_scope::normalize_lexically(workspace)), ec);
    if (ec) return fail(fmt::format(fmt::runtime(failure), relative, ec.message()));
    return real;
}

// The part of the (lexically inside) target below the workspace, "" for the workspace itself.
std::string below_workspace(std::string_view workspace, const fs::path& target) {
    fs::path below = target.lexically_relative(fs_scope::normalize_lexically(workspace));
    return below == "." ? std::string() : below.string();
}

// The walk to a project file: folders and links followed by descriptor from the workspace's
// real folder and only while they stay inside it, so a folder swapped for a link while a read
// or a save runs cannot take either outside.
Result<fs_beneath::Walked> walk_to(std::string_view workspace, std::string_view relative, const fs::path& target, bool create_folders,
                                   std::string_view failure) {
    fs::path real_base = TRY(real_workspace(workspace, relative, failure));
    auto walked = fs_beneath::walk(real_base, below_workspace(workspace, target), {.final_link = fs_beneath::FinalLink::Followed,
                                                                                  .create_folders = create_folders});
    if (walked) return std::move(*walked);
    if (walked.error().error == EXDEV) return fail(fmt::format("{} resolves outside the workspace", relative));
    if (walked.error().creating) return fail(fmt::format("Failed to create directory: {}", std::strerror(walked.error().error)));
    return fail(fmt::format(fmt::runtime(failure), relative, std::strerror(walked.error().error)));
}

cloud_llm::ToolRun create_workspace(shell::App& app, const nlohmann::json& args, const std::string&) {
    std::string requested = json_member::text(args, "path").value_or("");
    if (unicode::trim_white_space(requested).empty()) return cloud_llm::tool_failed("path is required");
    auto roots = fs_scope::allowed_roots(app);
    auto resolved = fs_scope::resolve_in_roots(requested, roots, roots.empty() ? std::string() : roots.front());
    if (!resolved) return cloud_llm::tool_failed(resolved.error());
    std::error_code ec;
    fs::create_directories(*resolved, ec);
    if (ec || !fs::is_directory(*resolved, ec))
        return cloud_llm::tool_failed(fmt::format("Could not create the folder '{}': {}", *resolved, ec ? ec.message() : "not a folder"));

    std::string git_part;
    auto init_git = args.find("init_git");
    if (init_git == args.end() || !init_git->is_boolean() || init_git->get<bool>()) {
        auto made = git_init(*resolved);
        if (made) git_part = " with a new git repository";
        else if (made.error() == NESTED_REPOSITORY) git_part = " inside an existing git repository (no second one was made)";
        else git_part = fmt::format(" (git init failed: {})", unicode::trim_white_space(made.error()));
    }
    std::string name = json_member::text(args, "name").value_or("");
    if (unicode::trim_white_space(name).empty()) name = fs::path(*resolved).filename().string();
    bool registered = workspaces::request_workspace_add(app, *resolved, name);
    return cloud_llm::tool_done(fmt::format("Created {}{}; {}.", *resolved, git_part,
                                            registered ? "it is already a registered workspace"
                                                       : "the owner decides in the app whether to add it as a workspace, which this tool cannot do itself"));
}

}  // namespace

void install_tools() { cloud_llm::set_builtin_handler("qir_create_workspace", create_workspace); }

// ---- the runner and the summary ----

namespace {

Result<std::string> git_text(Result<limited_run::ProcessResult> run) {
    if (!run) return fail(fmt::format("Failed to run git: {}", run.error()));
    if (!run->success) return fail(std::move(run->stderr_text));
    return std::move(run->stdout_text);
}

}  // namespace

Result<std::string> run_git(const fs::path& folder, const std::vector<std::string>& args, std::chrono::seconds limit) {
    if (!can_examine(folder)) return fail(missing_folder(folder));
    return git_text(git_run::run(folder, args, {.limit = limit}));
}

Result<WorkspaceInfo> workspace_info(const std::string& folder) {
    const fs::path path(folder);
    if (!can_examine(path)) return fail(missing_folder(path));
    WorkspaceInfo info;
    info.path = folder;
    // The repository's settings are read once for the four calls.
    auto session = git_run::Session::open(path, {.limit = GIT_LIMIT});
    auto git = [&](const std::vector<std::string>& args) -> Result<std::string> {
        return git_text(session ? session->run(args) : Result<limited_run::ProcessResult>(fail(session.error())));
    };
    info.is_git = git({"rev-parse", "--is-inside-work-tree"}).has_value();
    if (info.is_git) {
        if (auto branch = git({"rev-parse", "--abbrev-ref", "HEAD"})) info.branch = unicode::trim_white_space(*branch);
        if (auto remote = git({"remote", "get-url", "origin"})) info.remote_url = unicode::trim_white_space(*remote);
        auto status = git({"status", "--porcelain"});
        info.has_changes = status && !unicode::trim_white_space(*status).empty();
    }
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) ++info.file_count;
    for (const auto& row : KNOWN_CONFIG_FILES)
        if (can_examine(path / row.relative_path)) ++info.config_file_count;
    return info;
}

Ordered workspace_info_json(const WorkspaceInfo& info) {
    return Ordered{{"path", info.path},
                   {"is_git", info.is_git},
                   {"branch", info.branch},
                   {"remote_url", info.remote_url},
                   {"has_changes", info.has_changes},
                   {"file_count", info.file_count},
                   {"config_file_count", info.config_file_count}};
}

Result<std::vector<ConfigFileInfo>> config_files(const std::string& folder) {
    const fs::path path(folder);
    if (!can_examine(path)) return fail(missing_folder(path));
    std::vector<ConfigFileInfo> files;
    for (const auto& row : KNOWN_CONFIG_FILES)
        files.push_back({.name = std::string(row.relative_path),
                         .relative_path = std::string(row.relative_path),
                         .file_type = std::string(row.file_type),
                         .description = std::string(row.description),
                         .exists = can_examine(path / row.relative_path)});
    return files;
}

Ordered config_file_json(const ConfigFileInfo& file) {
    return Ordered{{"name", file.name},
                   {"relative_path", file.relative_path},
                   {"file_type", file.file_type},
                   {"description", file.description},
                   {"exists", file.exists}};
}

Result<WorkspaceInfo> git_init(const std::string& folder) {
    // A relative path would be read from wherever this process happens to run.
    if (!fs::path(folder).is_absolute()) return fail(fmt::format("{} is not a full path; name the folder from the root (/…)", folder));
    if (workspace_list::is_root_or_home_ancestor(folder, util::home_dir()))
        return fail(fmt::format("QIR does not make a git repository in {}: it is the machine's root or holds your home folder", folder));
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return fail(fmt::format("Not a directory: {}", folder));
    if (run_git(folder, {"rev-parse", "--is-inside-work-tree"})) return fail(std::string(NESTED_REPOSITORY));
    TRY(run_git(folder, {"init"}));
    return workspace_info(folder);
}

// ---- the git views ----

std::optional<GitFileChange> parse_status_line(std::string_view line) {
    if (line.empty()) return std::nullopt;
    std::string code(unicode::trim_white_space(line.substr(0, 2)));
    std::string path(line.size() > 3 ? line.substr(3) : std::string_view());
    std::string_view status = "modified";
    if (code == "??") status = "untracked";
    else if (code == "AM") status = "added";
    else if (code == "A") status = "added";
    else if (code == "D") status = "deleted";
    else if (code == "R") status = "renamed";
    return GitFileChange{std::move(path), std::string(status)};
}

Result<std::vector<GitFileChange>> changed_files(const fs::path& folder) {
    auto output = TRY(run_git(folder, {"status", "--porcelain"}));
    std::vector<GitFileChange> changes;
    for (auto line : output_lines(output))
        if (auto change = parse_status_line(line)) changes.push_back(std::move(*change));
    return changes;
}

std::optional<GitCommit> parse_log_line(std::string_view line) {
    constexpr std::string_view SEPARATOR = "|||";
    std::vector<std::string> parts;
    while (parts.size() < 4) {
        std::size_t at = line.find(SEPARATOR);
        if (at == std::string_view::npos) break;
        parts.emplace_back(line.substr(0, at));
        line.remove_prefix(at + SEPARATOR.size());
    }
    parts.emplace_back(line);
    if (parts.size() < 5) return std::nullopt;
    return GitCommit{parts[0], parts[1], parts[2], parts[3], parts[4]};
}

Result<std::vector<GitCommit>> recent_commits(const fs::path& folder, std::optional<std::uint32_t> count) {
    // --no-show-signature: with log.showSignature set, a signed commit would start the
    // repository's gpg.program.
    auto log = run_git(folder, {"log", fmt::format("-{}", count ? *count : DEFAULT_COMMITS), "--no-show-signature",
                                "--format=%H|||%h|||%an|||%aI|||%s"});
    auto output = TRY(std::move(log));
    std::vector<GitCommit> commits;
    for (auto line : output_lines(output))
        if (!line.empty())
            if (auto commit = parse_log_line(line)) commits.push_back(std::move(*commit));
    return commits;
}

std::vector<DiffFile> parse_diff(std::string_view output) {
    std::vector<DiffFile> files;
    DiffFile current;
    bool in_file = false;  // lines before the first file belong to none
    auto close = [&] {
        if (in_file && !current.file.empty()) files.push_back(std::move(current));
        current = DiffFile{};
    };
    for (auto line : output_lines(output)) {
        if (line.starts_with("diff --git")) {
            close();
            in_file = true;
            constexpr std::string_view MARK = " b/";
            if (auto at = line.find(MARK); at != std::string_view::npos) {
                std::string_view rest = line.substr(at + MARK.size());
                current.file = std::string(rest.substr(0, rest.find(MARK)));
            }
        }
        if (!in_file) continue;
        if (line.starts_with('+') && !line.starts_with("+++")) ++current.additions;
        if (line.starts_with('-') && !line.starts_with("---")) ++current.deletions;
        current.patch.append(line);
        current.patch += '\n';
    }
    close();
    return files;
}

Result<std::vector<DiffFile>> diff(const fs::path& folder, const std::optional<std::string>& commit) {
    // --no-ext-diff and --no-textconv: the repository's diff.external and textconv drivers
    // are programs of its own choosing. The range comes after --end-of-options, so a commit
    // text that looks like an option ("--output=...") stays a revision.
    std::vector<std::string> args{"diff", "--no-color", "--no-ext-diff", "--no-textconv"};
    if (commit) {
        args.emplace_back("--end-of-options");
        args.push_back(fmt::format("{}~1..{}", *commit, *commit));
    }
    return parse_diff(TRY(run_git(folder, args)));
}

Result<std::vector<std::string>> branches(const fs::path& folder) {
    auto output = TRY(run_git(folder, {"branch", "--format=%(refname:short)"}));
    std::vector<std::string> names;
    for (auto line : output_lines(output))
        if (!line.empty()) names.emplace_back(line);
    return names;
}

Ordered change_json(const GitFileChange& change) { return Ordered{{"path", change.path}, {"status", change.status}}; }

Ordered commit_json(const GitCommit& commit) {
    return Ordered{{"hash", commit.hash},
                   {"short_hash", commit.short_hash},
                   {"author", commit.author},
                   {"date", commit.date},
                   {"message", commit.message}};
}

Ordered diff_file_json(const DiffFile& file) {
    return Ordered{{"file", file.file}, {"additions", file.additions}, {"deletions", file.deletions}, {"patch", file.patch}};
}

// ---- project files ----

Result<std::string> resolve_inside(std::string_view workspace, std::string_view relative) {
    if (relative.starts_with('/')) return fail(fmt::format("{} must be relative to the workspace", relative));
    std::string base = fs_scope::normalize_lexically(workspace);
    std::string target = fs_scope::normalize_lexically(relative.empty() ? base : base + "/" + std::string(relative));
    if (!fs_scope::containing_root({base}, target)) return fail(fmt::format("{} resolves outside the workspace", relative));
    return target;
}

Result<std::string> read_project_file(std::string_view workspace, std::string_view relative) {
    constexpr std::string_view FAILED = "Failed to read {}: {}";
    fs::path target = TRY(resolve_inside(workspace, relative));
    fs_beneath::Walked walked = TRY(walk_to(workspace, relative, target, false, FAILED));
    if (walked.name.empty()) return fail(fmt::format(fmt::runtime(FAILED), relative, std::strerror(EISDIR)));

    // A FIFO or a device is refused at once (the system's "Invalid argument"), a folder fails
    // with the system's text, and a file that grew past the limit while it was read counts as
    // too large. The last name is opened from its folder without following a link: one
    // swapped in after the walk is refused, not read.
    auto read = file_read::read_all_detailed(walked.name, MAX_PROJECT_FILE, {.final_link = file_read::FinalLink::Refused, .folder = walked.folder.fd});
    if (!read && read.error().too_large) {
        struct stat info{};
        const bool sized = ::fstatat(walked.folder.fd, walked.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        std::uintmax_t size = sized ? static_cast<std::uintmax_t>(info.st_size) : MAX_PROJECT_FILE + 1;
        return fail(fmt::format("{} is {} MB — too large to open here", relative, size / BYTES_PER_MB));
    }
    if (!read) return fail(fmt::format(fmt::runtime(FAILED), relative, std::strerror(read.error().error != 0 ? read.error().error : EINVAL)));
    std::string bytes = std::move(*read);
    if (!unicode::valid_utf8(bytes)) return fail(fmt::format("Failed to read {}: stream did not contain valid UTF-8", relative));
    return bytes;
}

Result<void> write_project_file(std::string_view workspace, std::string_view relative, std::string_view content) {
    constexpr std::string_view FAILED = "Failed to write {}: {}";
    fs::path target = TRY(resolve_inside(workspace, relative));
    // git's own folder holds what git runs (hooks) and how (config): no project file goes there.
    auto into_git = [&](std::string_view path) {
        return std::ranges::any_of(fs::path(std::string(path)), [](const fs::path& name) { return name == ".git"; });
    };
    const std::string refused_git = fmt::format("{} is inside .git; project files are never written into git's own folder", relative);
    if (into_git(below_workspace(workspace, target))) return fail(refused_git);
    fs_beneath::Walked walked = TRY(walk_to(workspace, relative, target, true, FAILED));
    if (into_git(walked.beneath)) return fail(refused_git);
    if (walked.name.empty()) return fail(fmt::format(fmt::runtime(FAILED), relative, std::strerror(EISDIR)));
    // A new file gets what the usual file-creation mask gives (asking the mask means
    // changing it for every thread); an existing one keeps its own permissions, but never
    // setuid, setgid or sticky: a saved text is no program that runs as someone else.
    mode_t mode = 0644;
    struct stat info{};
    if (::fstatat(walked.folder.fd, walked.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(info.st_mode)) return fail(fmt::format(fmt::runtime(FAILED), relative, std::strerror(EISDIR)));
        mode = info.st_mode & 0777;
    }
    if (auto written = fs_atomic::write_file_at(walked.folder.fd, walked.name, content, mode); !written)
        return fail(fmt::format(fmt::runtime(FAILED), relative, system_error()));
    return {};
}

}  // namespace qir::workspace

// Git for queries and the worktrees of background tasks, and the facts of a repository that runs and background
// tasks rely on: a commit, a worktree of its own, the exclude line of the worktrees folder.
#include "kestrum/repo/repo_facts.hpp"

#include "core/file_read.hpp"
#include "core/fs_atomic.hpp"
#include "core/git_run.hpp"
#include "core/unicode.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "kestrum/repo/repo_reader.hpp"

#include <fmt/core.h>

#include <cerrno>

namespace qir::kestrum::repo {
namespace {

namespace fs = std::filesystem;

constexpr const char* GIT_START_FAILED = "Failed to run git: {}";
constexpr std::string_view EXCLUDE_LINE = ".qir-worktrees/";

std::optional<fs::path> canonical_or_none(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return resolved;
}

fs::path resolved_against(std::string_view text, const fs::path& base) {
    fs::path path{std::string(text)};
    return text.starts_with("/") ? path : base / path;
}

}  // namespace

Result<std::string> git_output(const fs::path& folder, const std::vector<std::string>& args) {
    auto run = git_run::run(folder, args);
    if (!run) return fail(fmt::format(GIT_START_FAILED, run.error()));
    if (!run->success) return fail(redact_urls(run->stderr_text));
    return std::move(run->stdout_text);
}

std::optional<std::string> resolve_commit(const fs::path& folder, std::string_view revision) {
    auto out = git_local(folder, {"rev-parse", "--verify", "--quiet", std::string(revision)});
    if (!out) return std::nullopt;
    std::string_view id = unicode::trim_white_space(*out);
    if (id.empty()) return std::nullopt;
    return std::string(id);
}

bool is_repo_or_own_worktree(const fs::path& folder, const fs::path& repository) {
    auto real_folder = canonical_or_none(folder);
    auto real_repository = canonical_or_none(repository);
    if (!real_folder || !real_repository) return false;
    if (*real_folder == *real_repository) return true;

    fs::path dot_git = *real_folder / ".git";
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(dot_git, ec))) return false;
    auto text = file_read::read_all(dot_git, REPO_FILE_LIMIT);
    if (!text) return false;
    std::optional<fs::path> admin;
    for (std::string_view rest = *text; !rest.empty();) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.starts_with("gitdir:")) {
            admin = resolved_against(unicode::trim_white_space(line.substr(7)), *real_folder);
            break;
        }
    }
    if (!admin) return false;
    auto real_admin = canonical_or_none(*admin);
    auto worktrees = canonical_or_none(*real_repository / ".git" / "worktrees");
    if (!real_admin || !worktrees || real_admin->parent_path() != *worktrees) return false;

    auto back = file_read::read_all(*real_admin / "gitdir", REPO_FILE_LIMIT);
    if (!back) return false;
    std::string_view back_text = unicode::trim_white_space(*back);
    if (back_text.empty()) return false;
    auto real_back = canonical_or_none(resolved_against(back_text, *real_admin));
    auto own_dot_git = canonical_or_none(dot_git);
    return real_back && own_dot_git && *real_back == *own_dot_git;
}

void exclude_worktrees(const fs::path& repository) {
    // Through the hardened layer: an inherited GIT_DIR must not aim the line at another repository.
    auto common_text = git_local(repository, {"rev-parse", "--git-common-dir"});
    if (!common_text) return;
    fs::path common = resolved_against(unicode::trim_white_space(*common_text), repository);
    fs::path info = common / "info";
    fs::path exclude = info / "exclude";
    // A file that is there but cannot be read (a link among them) is left as it is rather than
    // written over.
    auto read = file_read::read_all_detailed(exclude, REPO_FILE_LIMIT);
    if (!read && read.error().error != ENOENT) return;
    std::string text = read ? std::move(*read) : std::string();
    for (std::string_view rest = text; !rest.empty();) {
        std::size_t end = rest.find('\n');
        if (unicode::trim_white_space(rest.substr(0, end)) == EXCLUDE_LINE) return;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    std::error_code ec;
    fs::create_directories(info, ec);
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += EXCLUDE_LINE;
    text += '\n';
    // Replaced whole, so that a crash part way never loses the user's own lines; a failed
    // write leaves the repository's status noisier, nothing more.
    (void)fs_atomic::write_file(exclude, text, 0644);
}

}  // namespace qir::kestrum::repo

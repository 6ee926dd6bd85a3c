#include "kestrum/repo/workspace_reads.hpp"

#include "core/file_read.hpp"
#include "core/fs_beneath.hpp"
#include "core/git_run.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "kestrum/repo/repo_facts.hpp"
#include "protection/fs_scope.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qir::kestrum::repo {

namespace fs = std::filesystem;

std::string_view kind_word(ReadErrorKind kind) {
    switch (kind) {
        case ReadErrorKind::Refused: return "refused";
        case ReadErrorKind::Invalid: return "invalid";
        case ReadErrorKind::NotFound: return "not_found";
        case ReadErrorKind::Malformed: return "malformed";
        case ReadErrorKind::Io: return "io";
    }
    return "io";
}

namespace {

std::string shown(const fs::path& path) { return display_path(path); }

std::unexpected<KestrumReadError> os_failure(const fs::path& path, int error) {
    return read_error(ReadErrorKind::Io, fmt::format("{}: {}", shown(path), util::os_error_text(error)));
}

std::unexpected<KestrumReadError> link_refused(const fs::path& path) {
    return read_error(ReadErrorKind::Refused, fmt::format("{} is a symlink; kestrum files are read only as regular files", shown(path)));
}

// Where the first malformed sequence starts, for the message.
std::string utf8_fault(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        auto step = unicode::decode_at(bytes, at);
        if (!step.cp) return fmt::format("invalid UTF-8 sequence of {} bytes from index {}", step.length, at);
        at += step.length;
    }
    return "invalid UTF-8";
}

}  // namespace

ReadResult<fs::path> canonicalize_strict(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (!ec) return canonical;
    if (ec == std::errc::no_such_file_or_directory) return read_error(ReadErrorKind::NotFound, fmt::format("{} does not exist", shown(path)));
    return read_error(ReadErrorKind::Io, fmt::format("{}: {}", shown(path), ec.message()));
}

std::optional<fs::path> canonicalize_opt(const fs::path& path) {
    auto canonical = canonicalize_strict(path);
    if (!canonical) return std::nullopt;
    return *canonical;
}

ReadResult<fs::path> resolve_workspace(std::string_view workspace, const std::vector<std::string>& roots) {
    std::string_view text = unicode::trim_white_space(workspace);
    if (text.empty()) return read_error(ReadErrorKind::Invalid, "workspace is required");
    if (text.front() != '/') return read_error(ReadErrorKind::Invalid, "workspace must be an absolute path");
    if (roots.empty()) return read_error(ReadErrorKind::Refused, "no File Access roots are configured");
    auto inside = fs_scope::resolve_in_roots(text, roots, roots.front());
    if (!inside) return read_error(ReadErrorKind::Refused, inside.error());
    auto folder = canonicalize_strict(*inside);
    if (!folder) return std::unexpected(folder.error());
    // The lexical check above passed a link inside a granted folder; its target must pass too.
    std::vector<std::string> real_roots;
    for (const std::string& root : roots)
        if (auto real = canonicalize_opt(root)) real_roots.push_back(real->string());
    if (!fs_scope::containing_root(real_roots, folder->string()))
        return read_error(ReadErrorKind::Refused, fmt::format("{} resolves outside the File Access folders", shown(*folder)));
    std::error_code ec;
    if (!fs::is_directory(*folder, ec)) return read_error(ReadErrorKind::Invalid, fmt::format("{} is not a folder", shown(*folder)));
    return *folder;
}

ReadResult<std::optional<fs::path>> resolve_in_repo(const fs::path& folder, const fs::path& relative) {
    fs::path joined = folder / relative;
    auto inside = fs_scope::resolve_in_roots(joined.string(), {folder.string()}, folder.string());
    if (!inside) return read_error(ReadErrorKind::Refused, inside.error());
    fs::path path(*inside);
    struct ::stat status{};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<fs::path>();
        return os_failure(path, errno);
    }
    if (S_ISLNK(status.st_mode)) return link_refused(path);
    return std::optional<fs::path>(path);
}

namespace {

// `name` opened from `folder` (AT_FDCWD for a whole path); `path` is what messages show.
ReadResult<std::string> read_text_at(int folder, const fs::path& name, const fs::path& path, bool follow) {
    auto read = file_read::read_all_detailed(name, TEXT_FILE_LIMIT,
                                             {.final_link = follow ? file_read::FinalLink::Followed : file_read::FinalLink::Refused, .folder = folder});
    if (!read) {
        const file_read::Failure& failure = read.error();
        if (failure.error == ENOENT) return read_error(ReadErrorKind::NotFound, fmt::format("{} does not exist", shown(path)));
        if (failure.error == ELOOP) return link_refused(path);
        if (failure.error != 0) return os_failure(path, failure.error);
        if (failure.too_large) return read_error(ReadErrorKind::Malformed, fmt::format("{} is larger than {} bytes", shown(path), TEXT_FILE_LIMIT));
        return read_error(ReadErrorKind::Malformed, fmt::format("{} is not a regular file", shown(path)));
    }
    std::string bytes = std::move(*read);
    if (!unicode::valid_utf8(bytes))
        return read_error(ReadErrorKind::Malformed, fmt::format("{} is not UTF-8 text: {}", shown(path), utf8_fault(bytes)));
    return bytes;
}

}  // namespace

ReadResult<std::string> read_text_file(const fs::path& path, bool follow) { return read_text_at(AT_FDCWD, path, path, follow); }

namespace {

// `relative` inside `folder`, checked as resolve_in_repo checks it and then walked by
// descriptor (the last name handed back unfollowed); none when nothing is there. `path` is
// the checked path, for messages.
struct InRepo {
    fs_beneath::Walked walked;
    fs::path path;
};
ReadResult<std::optional<InRepo>> walk_in_repo(const fs::path& folder, const fs::path& relative) {
    auto checked = resolve_in_repo(folder, relative);
    if (!checked) return std::unexpected(checked.error());
    if (!*checked) return std::optional<InRepo>();
    const fs::path& path = **checked;
    auto real_folder = canonicalize_strict(folder);
    if (!real_folder) return std::unexpected(real_folder.error());
    auto walked = fs_beneath::walk(*real_folder, relative.string(), {.final_link = fs_beneath::FinalLink::Refused});
    if (!walked) {
        const int error = walked.error().error;
        if (error == ENOENT || error == ENOTDIR) return std::optional<InRepo>();
        if (error == EXDEV) return read_error(ReadErrorKind::Refused, fmt::format("{} resolves outside {}", shown(path), shown(folder)));
        return os_failure(path, error);
    }
    return std::optional<InRepo>(InRepo{std::move(*walked), path});
}

}  // namespace

ReadResult<std::optional<std::string>> read_in_repo(const fs::path& folder, const fs::path& relative) {
    auto found = walk_in_repo(folder, relative);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<std::string>();
    const auto& [walked, path] = **found;
    if (walked.name.empty()) return read_error(ReadErrorKind::Malformed, fmt::format("{} is not a regular file", shown(path)));
    auto text = read_text_at(walked.folder.fd, walked.name, path, false);
    if (!text) {
        if (text.error().kind == ReadErrorKind::NotFound) return std::optional<std::string>();
        return std::unexpected(text.error());
    }
    return std::optional<std::string>(std::move(*text));
}

ReadResult<std::optional<mode_t>> kind_in_repo(const fs::path& folder, const fs::path& relative) {
    auto found = walk_in_repo(folder, relative);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<mode_t>();
    const auto& [walked, path] = **found;
    if (walked.name.empty()) return std::optional<mode_t>(S_IFDIR);
    struct ::stat status{};
    if (::fstatat(walked.folder.fd, walked.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::optional<mode_t>();
        return os_failure(path, errno);
    }
    if (S_ISLNK(status.st_mode)) return link_refused(path);
    return std::optional<mode_t>(status.st_mode & S_IFMT);
}

ReadResult<std::optional<std::vector<std::string>>> list_in_repo(const fs::path& folder, const fs::path& relative) {
    auto found = walk_in_repo(folder, relative);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<std::vector<std::string>>();
    const auto& [walked, path] = **found;
    const char* name = walked.name.empty() ? "." : walked.name.c_str();
    // Listed from the descriptor opened here, so the names are those of the folder the walk reached.
    int descriptor = ::openat(walked.folder.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::vector<std::string>>();
        if (errno == ELOOP) return link_refused(path);
        return os_failure(path, errno);
    }
    DIR* listing = ::fdopendir(descriptor);
    if (!listing) {
        const int error = errno;
        ::close(descriptor);
        return os_failure(path, error);
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        std::string_view entry_name = entry->d_name;
        if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
        errno = 0;
    }
    const int error = errno;
    ::closedir(listing);
    if (error != 0) return os_failure(path, error);
    return std::optional<std::vector<std::string>>(std::move(names));
}

fs::path main_repo_root(const fs::path& folder) {
    auto canonical = canonicalize_opt(folder);
    if (!canonical) return folder;
    struct ::stat status{};
    fs::path dot_git = *canonical / ".git";
    if (::lstat(dot_git.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return *canonical;
    auto text = read_text_file(dot_git, false);
    if (!text) return *canonical;
    std::optional<std::string_view> value;
    for (std::string_view rest = *text; !rest.empty();) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.starts_with("gitdir:")) {
            value = unicode::trim_white_space(line.substr(7));
            break;
        }
    }
    if (!value || value->empty()) return *canonical;
    fs::path git_dir = fs::path(*value).is_absolute() ? fs::path(*value) : *canonical / *value;
    auto common_text = read_text_file(git_dir / "commondir", true);
    if (!common_text) return *canonical;
    fs::path common(std::string(unicode::trim_white_space(*common_text)));
    if (!common.is_absolute()) common = git_dir / common;
    auto common_real = canonicalize_opt(common);
    if (!common_real || common_real->filename() != ".git") return *canonical;
    fs::path candidate = common_real->parent_path();
    if (!is_repo_or_own_worktree(*canonical, candidate)) return *canonical;
    return candidate;
}

Result<void> check_repo_root(const fs::path& folder) {
    auto ran = git_run::run(folder, {"rev-parse", "--show-toplevel"}, {.limit = limited_run::PROBE_LIMIT});
    if (!ran || !ran->success) return {};
    std::string top(unicode::trim_white_space(ran->stdout_text));
    auto top_real = canonicalize_opt(top);
    auto folder_real = canonicalize_opt(folder);
    if (!top_real || !folder_real || *top_real != *folder_real)
        return fail(fmt::format("{} is inside the git repo {}; the kestrum CLI would act on that repo, which is not the granted folder.",
                                shown(folder), top));
    return {};
}

bool is_git_work_tree(const std::filesystem::path& folder) {
    auto out = git_output(folder, {"rev-parse", "--is-inside-work-tree"});
    return out && util::trim_ascii(*out) == "true";
}

}  // namespace qir::kestrum::repo

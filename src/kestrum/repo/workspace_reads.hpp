#pragma once
// The reads of a granted workspace: the folder resolved inside the File Access folders (with
// every link on the way followed and checked again), a path inside a repository that is not a
// link, the one text reader with its size limit, and the main checkout of a linked worktree.
// Everything here blocks; callers run it on the runtime's blocking pool.
#include "core/result.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace qir::kestrum::repo {

// Why a read of the pipeline's files failed; the bridge sends the kind as its lower-case word.
enum class ReadErrorKind { Refused, Invalid, NotFound, Malformed, Io };
std::string_view kind_word(ReadErrorKind kind);

// The failure of every reader here: one sentence for the user (paths in their display form)
// and what kind of failure it was, so that callers can tell a missing file from a broken one.
struct KestrumReadError {
    std::string message;
    ReadErrorKind kind = ReadErrorKind::Io;
    bool operator==(const KestrumReadError&) const = default;
};

template <class T>
using ReadResult = std::expected<T, KestrumReadError>;

inline std::unexpected<KestrumReadError> read_error(ReadErrorKind kind, std::string message) {
    return std::unexpected(KestrumReadError{std::move(message), kind});
}

// A text file of a pipeline is read to at most this many bytes; a larger one is refused, not cut.
inline constexpr std::size_t TEXT_FILE_LIMIT = 2097152;

// The canonical workspace folder named by a command's argument, which must lie inside one
// of the File Access folders also after every link on the way is followed.
ReadResult<std::filesystem::path> resolve_workspace(std::string_view workspace, const std::vector<std::string>& roots);
// The operating system's canonical form; a missing path is not_found, other failures io.
ReadResult<std::filesystem::path> canonicalize_strict(const std::filesystem::path& path);
std::optional<std::filesystem::path> canonicalize_opt(const std::filesystem::path& path);
// `relative` joined to `folder` when it stays inside it (links followed) and is not itself a
// link; none when nothing is there. A folder is returned as well as a file.
ReadResult<std::optional<std::filesystem::path>> resolve_in_repo(const std::filesystem::path& folder, const std::filesystem::path& relative);
// The text of `relative` inside `folder`, none when nothing is there: the path is checked as
// resolve_in_repo checks it and then walked by descriptor from the folder (links on the way
// followed only while they stay inside, the file itself never a link) and read from there as
// read_text_file reads, so a folder swapped for a link between the check and the read
// cannot hand over an outside file.
ReadResult<std::optional<std::string>> read_in_repo(const std::filesystem::path& folder, const std::filesystem::path& relative);
// What kind of entry (S_IFREG, S_IFDIR, ...) `relative` inside `folder` is, none when nothing
// is there: walked as read_in_repo walks, and a link as the last name refused.
ReadResult<std::optional<mode_t>> kind_in_repo(const std::filesystem::path& folder, const std::filesystem::path& relative);
// The names in the folder `relative` inside `folder` ("." and ".." left out), none when
// nothing or no folder is there: walked as read_in_repo walks and listed from the descriptor
// the walk opened, so a folder swapped for a link cannot hand over an outside listing.
ReadResult<std::optional<std::vector<std::string>>> list_in_repo(const std::filesystem::path& folder, const std::filesystem::path& relative);
// The whole file as UTF-8 text, at most TEXT_FILE_LIMIT bytes, never waiting on a named pipe.
// Unless `follow` is set, a link as the last component is refused at open time.
ReadResult<std::string> read_text_file(const std::filesystem::path& path, bool follow);
// The main checkout of a linked worktree, else the canonical folder (the folder unchanged
// when even that cannot be had). Never fails.
std::filesystem::path main_repo_root(const std::filesystem::path& folder);
// Refuses a folder that git reports as inside a repository whose top level is another folder,
// where the pipeline tool would act on that repository instead of the granted folder.
Result<void> check_repo_root(const std::filesystem::path& folder);

// True when git, run in the folder with "rev-parse --is-inside-work-tree", prints "true".
bool is_git_work_tree(const std::filesystem::path& folder);

}  // namespace qir::kestrum::repo

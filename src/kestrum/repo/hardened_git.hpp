#pragma once
// The hardened git layer of the pipeline: git in a user's repository, which the application
// does not control, through the one runner of core/git_run (which neutralises the programs the
// repository's own settings name). Its remote helpers may ask for passwords on a terminal
// nobody watches, and its messages may carry a token: a remote call runs non-interactive, and
// failure texts are redacted.
// Beside it, the one text form of a path used in messages and keys across the system.
//
// Everything here blocks; async callers run it on the runtime's blocking pool.
#include "core/limited_run.hpp"
#include "core/result.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::kestrum::repo {

// The time-limited runner of the back end, under the name the git layer's callers know.
using limited_run::Command;
using limited_run::ProcessResult;
using limited_run::run_with_limit;

// The limit of git commands that talk to a remote.
inline constexpr std::chrono::seconds GIT_LIMIT{120};

// For commands that talk to a remote (fetch, ls-remote, push), through the runner as a remote
// call: the non-interactive environment and the limit. Standard output on success; "git: {}" when git
// did not start or ran out of time; otherwise failure_text of its standard error.
Result<std::string> git(const std::filesystem::path& folder, const std::vector<std::string>& args);

// For commands that only touch the local repository, through the runner as a local call: no
// prompt settings and no limit. Standard output on success (untrimmed); "git: {}"
// when git did not start; otherwise its standard error, trimmed and passed through
// redact_urls.
Result<std::string> git_local(const std::filesystem::path& folder, const std::vector<std::string>& args);

// Sets the non-interactive environment on a prepared command (no terminal prompt, no
// credential-manager dialog, no askpass, and "ssh -o BatchMode=yes" unless the user chose an
// ssh command: GIT_SSH_COMMAND or GIT_SSH in this process's environment, or core.sshCommand in
// the global or system configuration as read in `folder`), and removes GIT_DIR, GIT_WORK_TREE
// and GIT_INDEX_FILE.
void apply_noninteractive_env(Command& command, const std::filesystem::path& folder);

// A one-line failure text from standard error: the last 6 non-blank lines, each trimmed at
// its end and redacted, joined by " | ", without control characters, cut to 600 characters
// followed by "…".
std::string failure_text(std::string_view stderr_text);

// The path as text: bytes that are not UTF-8 become U+FFFD; a verbatim UNC prefix "\\?\UNC\"
// becomes "\\" and a verbatim prefix "\\?\" is dropped. Never fails.
std::string display_path(const std::filesystem::path& path);

// Whether `branch` is a run branch ("feat/L-3-add-login" and the other kinds) of the run `id`.
bool is_run_branch(std::string_view branch, std::string_view id);

// The hosting and the repository path that a remote names.
struct RemoteRepo {
    std::string host;  // lower-cased; an https port stays, an ssh or git port is dropped
    std::string path;  // at least two segments, without a final ".git"
    bool operator==(const RemoteRepo&) const = default;
};
// None when the remote's host or path is not one a hosting tool can be given safely.
std::optional<RemoteRepo> parse_remote_repo(std::string_view remote);
// The first word of `text` that is a printable "https://{host}/…" link without "@", stripped
// of quotes, brackets and commas around it.
std::optional<std::string> find_request_link(std::string_view text, std::string_view host);

// The file-system probes that developer-tool discovery is given on this computer.
// A regular file, links followed; any error is false.
bool probe_is_file(const std::filesystem::path& path);
// The entries of `folder` that are folders (links followed), joined to it and sorted by path;
// empty when the folder cannot be read.
std::vector<std::filesystem::path> probe_sub_folders(const std::filesystem::path& folder);
// This process's environment value; none when unset or not UTF-8.
std::optional<std::string> probe_env(const std::string& name);

// One word with the credentials of a URL masked: before the last "@" of each part after
// "://" comes "***", and a query becomes "?***" (a closing quote of the word survives).
std::string redact_url(std::string_view word);
// Every run of non-white-space characters passed through redact_url: the user-info of a URL
// becomes "***" and its query "?***".
std::string redact_urls(std::string_view text);

}  // namespace qir::kestrum::repo

#pragma once
// The one way git runs in a folder the application does not own: a user's workspace, a
// repository of the pipeline, a background task's worktree. Such a repository's own settings
// (its .git/config, its worktree settings and what they include) can name programs that git
// would start (filter drivers, a file-system monitor, hooks, diff and text-conversion drivers,
// signature programs, transport programs and credential helpers) or move its work tree to a
// folder elsewhere. Before each call the runner reads those settings through git itself and
// neutralises each of them; what it cannot neutralise it refuses with a sentence naming the key.
//
// Everything here blocks; async callers run it on the runtime's blocking pool.
#include "core/limited_run.hpp"
#include "core/result.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qir::git_run {

// A local call never reaches a remote: every transport is switched off, so the repository's
// ssh command, proxy, credential helpers and pack programs never come into play. A remote call
// (fetch, push, ls-remote) runs only in a repository whose own settings pass the allow-list.
enum class Reach { Local, Remote };

struct Options {
    Reach reach = Reach::Local;
    std::optional<std::chrono::seconds> limit = {};
    // Set on the child on top of the runner's own (a remote call's non-interactive settings).
    std::vector<std::pair<std::string, std::string>> env = {};
};

// Runs git with `args` in `folder`. Options that come before git's subcommand in `args` (a
// "-c" setting, "--git-dir=", "--work-tree=") apply to the read of the settings as well.
// A log that asks for no signature (no "%G" format, no "--show-signature") skips the read: it
// reads commits alone, where none of those settings comes into play.
// A failed read of the settings is the run's result; a refusal is a failed run whose standard
// error is the refusal. An error is a git that could not start or ran out of time.
Result<limited_run::ProcessResult> run(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                       const Options& options = {});

// The settings of the repository around one folder read once, for calls made one after
// another in it (a folder's summary makes four). Its calls give no options before git's
// subcommand other than "-c" settings.
class Session {
public:
    // Reads the settings. A failed read or a refusal is the result of every call.
    static Result<Session> open(const std::filesystem::path& folder, const Options& options = {});
    Result<limited_run::ProcessResult> run(const std::vector<std::string>& args) const;

private:
    friend Result<limited_run::ProcessResult> run(const std::filesystem::path&, const std::vector<std::string>&, const Options&);
    Session(limited_run::Command base, std::optional<limited_run::ProcessResult> refused, std::optional<std::chrono::seconds> limit);
    static Result<Session> open_with(const std::filesystem::path& folder, std::span<const std::string> leading, const Options& options);

    limited_run::Command m_base;
    std::optional<limited_run::ProcessResult> m_refused;
    std::optional<std::chrono::seconds> m_limit;
};

// None when the repository around `folder` may be used for a call that talks to a remote;
// else the sentence that names the settings it refuses (at most eight, then how many more).
// An error is the failed read's standard error (or the system's text).
Result<std::optional<std::string>> remote_refusal(const std::filesystem::path& folder);

}  // namespace qir::git_run

// The contract's git policy as a run sees it, the checks that keep a repository from
// redirecting a push, pull or request (its remote, its own .git/config, a remote that shadows
// the contract's address), and the pull before a run, which only ever fast-forwards.
#include "kestrum/lite/git_policy.hpp"

#include "core/git_run.hpp"
#include "core/unicode.hpp"
#include "kestrum/repo/contract.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "kestrum/repo/repo_facts.hpp"
#include "kestrum/repo/workspace_reads.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>

namespace qir::kestrum::lite {
namespace {

namespace fs = std::filesystem;

constexpr const char* NO_PROJECT_FILE = "there is no .torvan/project.yml";
constexpr const char* INVALID_CONTRACT = "project.yml is not valid lite contract v1: {}";
constexpr const char* NO_REMOTE = "no git remote is recorded in project.yml";
constexpr const char* REMOTE_SECRET =
    "the remote in project.yml carries a password or token, so QIR refuses it. Record it without credentials (git@host:path or "
    "https://host/path); git signs in with your own credential helper or ssh key.";
constexpr const char* REMOTE_NOT_PLAIN = "the remote in project.yml is not a plain git address";
constexpr const char* REMOTE_HTTP =
    "the remote in project.yml is plain http, which would send your git sign-in unencrypted; QIR uses only https or ssh remotes for "
    "push, pull and requests.";
constexpr const char* CONFIG_UNREADABLE = "QIR could not read this repository's git config: {}";
constexpr const char* REMOTES_UNREADABLE = "QIR could not list this repository's git remotes: {}";
constexpr const char* GIT_FOLDER_UNKNOWN = "QIR could not find this repository's git folder: {}";
constexpr const char* REMOTE_SHADOWED =
    "this repository defines a git remote named exactly like the remote in project.yml, which git would use instead of that address; "
    "QIR does not push or pull with it. Remove or rename that remote, then try again.";
constexpr const char* PUSH_NEEDS_TICKET_BRANCH = "pushing needs branch_policy: ticket-branch (QIR never pushes the default branch)";
constexpr const char* REQUESTS_NEED_HOSTING = "requests need GitHub or GitLab hosting";
constexpr const char* REQUESTS_NEED_PUSH = "requests need pushing to be on";
constexpr const char* NO_LOCAL_BRANCH = "the default branch {} does not exist locally";
constexpr const char* DIRTY_CHECKOUT =
    "the main folder has uncommitted changes; QIR pulls only into a clean checkout. Commit or stash them, then start again.";
constexpr const char* FETCH_FAILED = "git fetch failed: {}";
constexpr const char* NOTHING_FETCHED = "git fetch returned no commit for the default branch";
constexpr const char* DIVERGED =
    "your local {0} and the remote's {0} have diverged; QIR only fast-forwards and never merges. Reconcile them yourself, then start "
    "again.";
constexpr const char* CHECKED_OUT_ELSEWHERE = "{} is checked out in another worktree ({}); QIR does not move it there.";
constexpr const char* FAST_FORWARD_FAILED = "could not fast-forward {}: {}";
constexpr const char* NOT_ON_FETCHED = "{} did not end on the fetched commit";
constexpr const char* REFLOG_MESSAGE = "kestrum lite: fast-forward to the remote";

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

fs::path canonical_or_same(const fs::path& path) {
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    return ec ? path : real;
}

bool exists_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

GitPolicy parse_policy(std::string_view text) {
    if (text == "auto") return GitPolicy::Auto;
    if (text == "ask") return GitPolicy::Ask;
    return GitPolicy::Never;
}

std::string_view policy_word(GitPolicy policy) {
    switch (policy) {
        case GitPolicy::Auto: return "auto";
        case GitPolicy::Ask: return "ask";
        case GitPolicy::Never: break;
    }
    return "never";
}

GitSettings git_settings(const repo::LiteContract& contract) {
    return {contract.hosting, contract.remote, contract.default_branch, contract.branch_policy,
            parse_policy(contract.push), parse_policy(contract.pull), parse_policy(contract.pr)};
}

Result<RepoGitSettings> read_git_settings(const fs::path& repository) {
    auto file = repo::read_in_repo(repository, ".torvan/project.yml");
    if (!file) return fail(file.error().message);
    if (!*file) return fail(NO_PROJECT_FILE);
    const std::string& text = **file;
    auto contract = repo::read_contract(text);
    if (!contract) {
        std::string codes;
        for (const std::string& code : contract.error()) codes += (codes.empty() ? "" : ", ") + code;
        return fail(fmt::format(INVALID_CONTRACT, codes));
    }
    return RepoGitSettings{git_settings(*contract), contract->evidence_dir};
}

GitView git_view(const GitSettings& settings) {
    GitView view;
    view.hosting = settings.hosting;
    view.default_branch = settings.default_branch;
    auto remote_refusal = check_git_remote(settings.remote);
    if (unicode::trim_white_space(settings.remote).empty()) view.remote = "";
    else view.remote = remote_refusal ? "refused" : repo::redact_urls(settings.remote);
    if (settings.hosting == "none") return view;

    view.pull = remote_refusal ? GitPolicy::Never : settings.pull;
    if (settings.push != GitPolicy::Never) {
        if (remote_refusal) view.note = *remote_refusal;
        else if (settings.branch_policy == "ticket-branch") view.push = settings.push;
        else view.note = PUSH_NEEDS_TICKET_BRANCH;
    }
    bool request_hosting = settings.hosting == "github" || settings.hosting == "gitlab";
    if (view.push != GitPolicy::Never && settings.pr != GitPolicy::Never && request_hosting) {
        view.pr = settings.pr;
    } else if (!view.note && settings.pr != GitPolicy::Never) {
        view.note = request_hosting ? REQUESTS_NEED_PUSH : REQUESTS_NEED_HOSTING;
    }
    if (view.pr != GitPolicy::Never) view.request_label = settings.hosting == "github" ? "pull request" : "merge request";
    return view;
}

std::optional<std::string> check_git_remote(std::string_view remote) {
    std::string_view text = unicode::trim_white_space(remote);
    if (text.empty()) return NO_REMOTE;
    if (repo::remote_has_secret(text)) return REMOTE_SECRET;
    if (text.starts_with("-")) return REMOTE_NOT_PLAIN;
    for (std::size_t at = 0; at < text.size();) {
        auto decoded = unicode::decode_at(text, at);
        if (decoded.cp) {
            char32_t c = *decoded.cp;
            if (unicode::is_white_space(c) || c < 0x20 || (c >= 0x7f && c <= 0x9f)) return REMOTE_NOT_PLAIN;
        }
        at += decoded.length;
    }
    if (text.substr(0, text.find('/')).find("::") != std::string_view::npos) return REMOTE_NOT_PLAIN;
    std::string lower = unicode::to_lower(text);
    if (lower.starts_with("http://")) return REMOTE_HTTP;
    return std::nullopt;
}

std::optional<std::string> check_local_config(const fs::path& folder) {
    auto refusal = git_run::remote_refusal(folder);
    if (!refusal) return fmt::format(CONFIG_UNREADABLE, repo::failure_text(refusal.error()));
    return *refusal;
}

std::optional<std::string> check_remote_not_shadowed(const fs::path& folder, std::string_view remote) {
    auto remotes = repo::git_local(folder, {"remote"});
    if (!remotes) return fmt::format(REMOTES_UNREADABLE, repo::failure_text(remotes.error()));
    bool shadowed = std::ranges::any_of(lines_of(*remotes), [&](std::string_view line) { return unicode::trim_white_space(line) == remote; });
    auto common_text = repo::git_local(folder, {"rev-parse", "--git-common-dir"});
    if (!common_text) return fmt::format(GIT_FOLDER_UNKNOWN, repo::failure_text(common_text.error()));
    std::string common_name(unicode::trim_white_space(*common_text));
    fs::path common = common_name.starts_with("/") ? fs::path(common_name) : folder / common_name;
    if (!shadowed && remote.find('/') == std::string_view::npos && remote.find('\\') == std::string_view::npos && !remote.empty()) {
        shadowed = exists_no_follow(common / "remotes" / std::string(remote)) || exists_no_follow(common / "branches" / std::string(remote));
    }
    if (shadowed) return REMOTE_SHADOWED;
    return std::nullopt;
}

std::vector<std::string> worktrees_with_branch(const fs::path& folder, std::string_view branch) {
    fs::path own = canonical_or_same(folder);
    std::string listing = repo::git_local(folder, {"worktree", "list", "--porcelain"}).value_or("");
    const std::string wanted = fmt::format("branch refs/heads/{}", branch);
    std::vector<std::string> others;
    std::string current;
    for (std::string_view line : lines_of(listing)) {
        if (line.starts_with("worktree ")) current = std::string(line.substr(9));
        else if (line == wanted && canonical_or_same(current) != own) others.push_back(repo::display_path(canonical_or_same(current)));
    }
    return others;
}

bool is_ancestor(const fs::path& folder, std::string_view a, std::string_view b) {
    return repo::git_local(folder, {"merge-base", "--is-ancestor", std::string(a), std::string(b)}).has_value();
}

std::string pull_outcome_text(const PullOutcome& outcome) {
    switch (outcome.kind) {
        case PullOutcome::Kind::Skipped: return fmt::format("Skipped {{ why: \"{}\" }}", outcome.why);
        case PullOutcome::Kind::UpToDate: return fmt::format("UpToDate {{ commit: \"{}\" }}", outcome.commit);
        case PullOutcome::Kind::Ahead: return fmt::format("Ahead {{ commit: \"{}\" }}", outcome.commit);
        case PullOutcome::Kind::FastForwarded: break;
    }
    return fmt::format("FastForwarded {{ from: \"{}\", to: \"{}\" }}", outcome.from, outcome.to);
}

Result<PullOutcome> pull_default_branch(const fs::path& folder, const GitSettings& settings) {
    if (git_view(settings).pull == GitPolicy::Never)
        return PullOutcome{.kind = PullOutcome::Kind::Skipped, .why = settings.hosting == "none" ? "git hosting is none" : "pull is never for this project"};
    if (auto refusal = check_git_remote(settings.remote)) return fail(*refusal);
    const std::string& branch = settings.default_branch;
    const std::string ref = "refs/heads/" + branch;
    auto local = repo::resolve_commit(folder, ref);
    if (!local) return fail(fmt::format(NO_LOCAL_BRANCH, branch));
    // The repository's settings are judged before any git call that reads its work tree.
    if (auto refusal = check_local_config(folder)) return fail(*refusal);
    auto status = TRY(repo::git_local(folder, {"status", "--porcelain", "--untracked-files=no"}));
    if (!unicode::trim_white_space(status).empty()) return fail(DIRTY_CHECKOUT);
    if (auto refusal = check_remote_not_shadowed(folder, settings.remote)) return fail(*refusal);

    const std::string remote(unicode::trim_white_space(settings.remote));
    auto fetched_out = repo::git(folder, {"fetch", "--quiet", "--no-tags", "--no-recurse-submodules", "--refmap=", "--", remote, ref});
    if (!fetched_out) return fail(fmt::format(FETCH_FAILED, fetched_out.error()));
    auto fetched = repo::resolve_commit(folder, "FETCH_HEAD^{commit}");
    if (!fetched) return fail(NOTHING_FETCHED);

    if (*fetched == *local) return PullOutcome{.kind = PullOutcome::Kind::UpToDate, .commit = *local};
    if (is_ancestor(folder, *fetched, *local)) return PullOutcome{.kind = PullOutcome::Kind::Ahead, .commit = *local};
    if (!is_ancestor(folder, *local, *fetched)) return fail(fmt::format(DIVERGED, branch));

    auto others = worktrees_with_branch(folder, branch);
    if (!others.empty()) {
        std::string joined;
        for (const std::string& other : others) joined += (joined.empty() ? "" : ", ") + other;
        return fail(fmt::format(CHECKED_OUT_ELSEWHERE, branch, joined));
    }
    std::string head(unicode::trim_white_space(repo::git_local(folder, {"symbolic-ref", "--quiet", "HEAD"}).value_or("")));
    auto moved = head == ref ? repo::git_local(folder, {"reset", "--quiet", "--keep", *fetched})
                             : repo::git_local(folder, {"update-ref", "-m", REFLOG_MESSAGE, ref, *fetched, *local});
    if (!moved) return fail(fmt::format(FAST_FORWARD_FAILED, branch, repo::failure_text(moved.error())));
    if (repo::resolve_commit(folder, ref) != fetched) return fail(fmt::format(NOT_ON_FETCHED, branch));
    return PullOutcome{.kind = PullOutcome::Kind::FastForwarded, .from = *local, .to = *fetched};
}

}  // namespace qir::kestrum::lite

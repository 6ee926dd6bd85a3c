// Pushing a run's commit and opening its pull or merge request. Both act only on a branch one
// of QIR's own runs committed, only after the device owner confirmed, and only with exactly
// what the run recorded: the recorded commit as an exact refspec, never a force, a tag, a
// submodule or a signature; the request through the hosting's own tool, signed in as the
// user, with every token of this process's environment kept from it.
#include "kestrum/lite/push.hpp"

#include "core/unicode.hpp"
#include "kestrum/lite/git_policy.hpp"
#include "kestrum/lite/records.hpp"
#include "kestrum/lite/registry.hpp"
#include "kestrum/pipeline/bridge.hpp"
#include "kestrum/pipeline/child.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "kestrum/repo/repo_facts.hpp"
#include "kestrum/setup/dev_tools.hpp"
#include "protection/security_settings.hpp"
#include "protection/security_settings_change.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "storage/audit.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace qir::kestrum::lite {
namespace {

namespace fs = std::filesystem;

constexpr const char* OTHER_FOLDER = "this run belongs to another project folder";
constexpr const char* DEFAULT_BRANCH_REFUSED = "QIR never pushes the default branch {}";
constexpr const char* NOT_RUN_BRANCH = "{} is not a Kestrum Lite run branch for {}";
constexpr const char* PUSH_OFF = "pushing is off for this project (environment.git push: never, or hosting none)";
constexpr const char* BRANCH_MOVED_SINCE = "{} moved since the run committed it (or is gone); QIR pushes only the commit it made.";
constexpr const char* LFS_REFUSED =
    "this repository stores files with Git LFS, and QIR pushes with git hooks off, so the LFS files would not upload. Push this branch "
    "yourself (git push), then open the request here.";
constexpr const char* REMOTE_HAS_OTHER_COMMITS =
    "the remote refused the push: {} already has other commits there, and QIR never force-pushes. ({})";
constexpr const char* PUSH_FAILED = "git push failed: {}";
constexpr const char* PUSH_PROMPT =
    "push the Kestrum Lite branch \"{}\" (commit {}) of \"{}\" to \"{}\". QIR never force-pushes, never pushes \"{}\" and never merges";
constexpr const char* PUSHED_UNSAVED = "Pushed, but QIR could not save the run record: {}";
constexpr const char* REQUESTS_OFF = "pull / merge requests are off for this project (environment.git pr: never)";
constexpr const char* PUSH_FIRST = "push {} first: a request opens only for a branch QIR pushed.";
constexpr const char* PUSHED_ELSEWHERE = "{} was pushed to another remote than the one project.yml names now; push it again first.";
constexpr const char* REMOTE_UNREADABLE = "QIR could not read the repository from the remote in project.yml";
constexpr const char* LS_REMOTE_FAILED = "git ls-remote failed: {}";
constexpr const char* REMOTE_MOVED = "{} on the remote is not the commit QIR pushed (it moved or is gone); push it again first.";
constexpr const char* NO_LINK = "{} did not print the request link: {}";
constexpr const char* TOOL_REFUSED = "{} could not open the request: {}";
constexpr const char* TOOL_MISSING =
    "Not opened: {0} is not installed. Install it and sign in (`{0} auth login`); QIR uses your own sign-in and stores no token.";
constexpr const char* REQUEST_PROMPT =
    "open a {} from \"{}\" (commit {}) into \"{}\" on \"{}\" with your {} sign-in. A person merges it; QIR never merges";
constexpr const char* OPENED_UNSAVED = "Opened {}, but QIR could not save the run record: {}";
constexpr std::size_t REQUEST_TITLE_CHARS = 200;


std::string without_heads(std::string_view branch) {
    if (branch.starts_with("refs/heads/")) branch.remove_prefix(11);
    return std::string(branch);
}

std::string tool_name(const GitSettings& settings) { return settings.hosting == "github" ? "gh" : "glab"; }
std::string request_kind(const GitSettings& settings) { return settings.hosting == "github" ? "GitHub pull request" : "GitLab merge request"; }

// Records what a push or request did in the registered run and announces the run.
void note_in_registry(shell::App& app, const std::string& run_id, const Result<RunRecord>& result, bool request) {
    {
        auto held = lock_registry();
        LiteRun* run = find_run(*held, run_id);
        if (!run) return;
        if (result) {
            if (request) run->request_url = result->request_url;
            else run->pushed = result->pushed;
            run->git_error.reset();
        } else {
            run->git_error = result.error();
        }
    }
    publish_run(app, run_id);
}

Result<void> save_record(shell::App& app, const RunRecord& record) {
    auto path = TRY(runs_file_path(app));
    return save_run_record(path, record);
}

Result<RunRecord> push_run_inner(shell::App& app, const std::string& run_id) {
    auto found = find_run_record(app, run_id);
    if (!found) return fail("Not pushed: " + found.error());
    auto& [folder, record, settings, evidence_dir] = *found;
    if (auto refusal = check_push(folder, settings, record)) return fail("Not pushed: " + *refusal);
    const std::string shown = repo::redact_urls(settings.remote);
    const std::string detail = fmt::format("push {} ({}) of {} to {}", record.branch, record.commit, record.workspace, shown);
    const std::string prompt = fmt::format(PUSH_PROMPT, record.branch, record.commit.substr(0, 12), record.workspace, shown, settings.default_branch);
    auto turn = TRY(security_settings::confirm_sensitive_action(app, prompt, "kestrum_lite_push", "Not pushed", detail));
    auto pushed = rt::on_blocking_pool([folder = folder, settings = settings, record = record] { return push_branch(folder, settings, record); });
    if (!pushed) return fail(pushed.error());
    if (!*pushed) {
        audit::record_deferred(app, "kestrum_lite", "push", detail + ": " + pushed->error(), "failed");
        return fail("Not pushed: " + pushed->error());
    }
    record.pushed = record.commit;
    record.pushed_remote = settings.remote;
    audit::record_deferred(app, "kestrum_lite", "push", detail + ": pushed", "pushed");
    if (auto saved = save_record(app, record); !saved) return fail(fmt::format(PUSHED_UNSAVED, saved.error()));
    return record;
}

Result<RunRecord> request_run_inner(shell::App& app, const std::string& run_id) {
    auto found = find_run_record(app, run_id);
    if (!found) return fail("Not opened: " + found.error());
    auto& [folder, record, settings, evidence_dir] = *found;
    if (auto checked = check_request(folder, settings, record); !checked) return fail("Not opened: " + checked.error());
    const std::string tool = tool_name(settings);
    const auto path = repo::probe_env("PATH");
    const std::vector<std::string> folders = path ? setup::split_search_path(*path) : std::vector<std::string>{};
    setup::ToolProbe probe{repo::probe_is_file, repo::probe_sub_folders, repo::probe_env};
    auto located = setup::locate_tool(tool, "linux", folders, pipeline::home_or_here(), probe);
    if (!located) return fail(fmt::format(TOOL_MISSING, tool));

    const std::string shown = repo::redact_urls(settings.remote);
    const std::string detail = fmt::format("open a request from {} ({}) into {} on {}", record.branch, record.commit, settings.default_branch, shown);
    const std::string prompt = fmt::format(REQUEST_PROMPT, request_kind(settings), record.branch, record.commit.substr(0, 12), settings.default_branch,
                                           shown, tool);
    auto turn = TRY(security_settings::confirm_sensitive_action(app, prompt, "kestrum_lite_request", "Not opened", detail));
    auto opened = rt::on_blocking_pool([folder = folder, settings = settings, record = record, tool = fs::path(*located), evidence = evidence_dir] {
        return open_request(folder, settings, record, tool, evidence);
    });
    if (!opened) return fail(opened.error());
    if (!*opened) {
        audit::record_deferred(app, "kestrum_lite", "request", detail + ": " + opened->error(), "failed");
        return fail("Not opened: " + opened->error());
    }
    record.request_url = **opened;
    audit::record_deferred(app, "kestrum_lite", "request", detail + ": " + **opened, "opened");
    if (auto saved = save_record(app, record); !saved) return fail(fmt::format(OPENED_UNSAVED, **opened, saved.error()));
    return record;
}

}  // namespace

// ---- push ----

std::optional<std::string> check_own_branch(const fs::path& folder, const GitSettings& settings, const RunRecord& record) {
    if (repo::display_path(folder) != record.workspace) return OTHER_FOLDER;
    if (record.branch == settings.default_branch || without_heads(record.branch) == settings.default_branch)
        return fmt::format(DEFAULT_BRANCH_REFUSED, settings.default_branch);
    if (!repo::is_run_branch(record.branch, record.id)) return fmt::format(NOT_RUN_BRANCH, record.branch, record.id);
    return std::nullopt;
}

std::optional<std::string> check_push(const fs::path& folder, const GitSettings& settings, const RunRecord& record) {
    GitView view = git_view(settings);
    if (view.push == GitPolicy::Never) return view.note.value_or(PUSH_OFF);
    if (auto refusal = check_own_branch(folder, settings, record)) return refusal;
    if (repo::resolve_commit(folder, "refs/heads/" + record.branch) != record.commit) return fmt::format(BRANCH_MOVED_SINCE, record.branch);
    if (auto refusal = check_git_remote(settings.remote)) return refusal;
    if (auto refusal = check_local_config(folder)) return refusal;
    if (auto refusal = check_remote_not_shadowed(folder, settings.remote)) return refusal;
    std::string attributes = repo::git_local(folder, {"show", record.commit + ":.gitattributes"}).value_or("");
    for (std::size_t start = 0; start < attributes.size();) {
        std::size_t end = std::min(attributes.find('\n', start), attributes.size());
        if (std::string_view(attributes).substr(start, end - start).find("filter=lfs") != std::string_view::npos) return LFS_REFUSED;
        start = end + 1;
    }
    return std::nullopt;
}

Result<Pushed> push_branch(const fs::path& folder, const GitSettings& settings, const RunRecord& record) {
    if (auto refusal = check_push(folder, settings, record)) return fail(*refusal);
    const std::string refspec = fmt::format("{}:refs/heads/{}", record.commit, record.branch);
    auto pushed = repo::git(folder, {"push", "--porcelain", "--no-verify", "--no-follow-tags", "--recurse-submodules=no", "--no-signed", "--",
                                         settings.remote, refspec});
    if (!pushed) {
        const std::string& text = pushed.error();
        if (text.find("rejected") != std::string::npos || text.find("non-fast-forward") != std::string::npos ||
            text.find("fetch first") != std::string::npos)
            return fail(fmt::format(REMOTE_HAS_OTHER_COMMITS, record.branch, text));
        return fail(fmt::format(PUSH_FAILED, text));
    }
    return Pushed{repo::redact_urls(settings.remote), record.branch, record.commit};
}

Result<RunRecord> push_run(shell::App& app, const std::string& run_id) {
    auto result = push_run_inner(app, run_id);
    note_in_registry(app, run_id, result, false);
    return result;
}

// ---- requests ----

Result<RemoteRepo> check_request(const fs::path& folder, const GitSettings& settings, const RunRecord& record) {
    GitView view = git_view(settings);
    if (view.pr == GitPolicy::Never) return fail(view.note.value_or(REQUESTS_OFF));
    if (auto refusal = check_own_branch(folder, settings, record)) return fail(*refusal);
    if (record.pushed != record.commit) return fail(fmt::format(PUSH_FIRST, record.branch));
    if (auto refusal = check_git_remote(settings.remote)) return fail(*refusal);
    if (record.pushed_remote && *record.pushed_remote != settings.remote) return fail(fmt::format(PUSHED_ELSEWHERE, record.branch));
    if (auto refusal = check_local_config(folder)) return fail(*refusal);
    if (auto refusal = check_remote_not_shadowed(folder, settings.remote)) return fail(*refusal);
    auto repo = repo::parse_remote_repo(settings.remote);
    if (!repo) return fail(REMOTE_UNREADABLE);
    return *repo;
}

std::string request_title(const RunRecord& record) {
    std::string title;
    const std::string text = record.id + " " + record.title;
    for (std::size_t at = 0; at < text.size();) {
        auto decoded = unicode::decode_at(text, at);
        bool control = decoded.cp && (*decoded.cp < 0x20 || (*decoded.cp >= 0x7f && *decoded.cp <= 0x9f));
        if (!control) title.append(text, at, decoded.length);
        at += decoded.length;
    }
    return std::string(unicode::first_chars(title, REQUEST_TITLE_CHARS));
}

std::string request_body(const RunRecord& record, std::string_view evidence_dir) {
    return fmt::format(
        "Kestrum Lite run {}: every acceptance criterion PASS, reviewed and verified.\n\nEvidence: {}/{}/SUMMARY.md\nCommit: {}\n\nOpened by QIR. "
        "QIR never merges: a person reviews and merges this request.",
        record.id, evidence_dir, record.id, record.commit);
}

std::vector<std::string> request_arguments(const GitSettings& settings, const RemoteRepo& repo, const RunRecord& record, std::string_view evidence_dir) {
    const std::string title = request_title(record);
    const std::string body = request_body(record, evidence_dir);
    if (settings.hosting == "github") {
        const std::string target = repo.host == "github.com" ? repo.path : repo.host + "/" + repo.path;
        return {"pr", "create", "--repo=" + target, "--base=" + settings.default_branch, "--head=" + record.branch, "--title=" + title, "--body=" + body};
    }
    return {"mr", "create", fmt::format("--repo=https://{}/{}", repo.host, repo.path), "--source-branch=" + record.branch,
            "--target-branch=" + settings.default_branch, "--title=" + title, "--description=" + body, "--yes"};
}

Result<std::string> open_request(const fs::path& folder, const GitSettings& settings, const RunRecord& record, const fs::path& tool,
                                 std::string_view evidence_dir, std::chrono::seconds limit) {
    const RemoteRepo repo = TRY(check_request(folder, settings, record));
    const std::string ref = "refs/heads/" + record.branch;
    auto listed = repo::git(folder, {"ls-remote", "--", settings.remote, ref});
    if (!listed) return fail(fmt::format(LS_REMOTE_FAILED, listed.error()));
    std::vector<std::string> ids;
    for (std::size_t start = 0; start < listed->size();) {
        std::size_t end = std::min(listed->find('\n', start), listed->size());
        std::string_view line = std::string_view(*listed).substr(start, end - start);
        start = end + 1;
        std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        if (unicode::trim_white_space(line.substr(tab + 1)) == ref) ids.emplace_back(unicode::trim_white_space(line.substr(0, tab)));
    }
    if (ids.size() != 1 || ids.front() != record.commit) return fail(fmt::format(REMOTE_MOVED, record.branch));

    const std::string name = tool_name(settings);
    repo::Command command{.program = tool.string(), .args = request_arguments(settings, repo, record, evidence_dir), .folder = folder};
    for (const char* variable : pipeline::TOKEN_VARIABLES) command.remove_env(variable);
    command.set_env("GH_PROMPT_DISABLED", "1").set_env("NO_PROMPT", "1").set_env("GH_NO_UPDATE_NOTIFIER", "1").set_env("GLAB_CHECK_UPDATE", "false");
    repo::apply_noninteractive_env(command, folder);
    auto ran = repo::run_with_limit(command, limit);
    if (!ran) return fail(fmt::format("{}: {}", name, ran.error()));

    const std::string bare_host = repo.host.substr(0, repo.host.find(':'));
    auto link_in = [&](std::string_view text) {
        auto link = repo::find_request_link(text, repo.host);
        return link ? link : repo::find_request_link(text, bare_host);
    };
    if (ran->success) {
        if (auto link = link_in(ran->stdout_text)) return *link;
        return fail(fmt::format(NO_LINK, name, repo::failure_text(ran->stdout_text)));
    }
    if (auto link = link_in(ran->stderr_text); link && ran->stderr_text.find("already exist") != std::string::npos) return *link;
    return fail(fmt::format(TOOL_REFUSED, name, repo::failure_text(ran->stderr_text)));
}

Result<RunRecord> request_run(shell::App& app, const std::string& run_id) {
    auto result = request_run_inner(app, run_id);
    note_in_registry(app, run_id, result, true);
    return result;
}

}  // namespace qir::kestrum::lite

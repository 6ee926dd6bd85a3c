#include "work/tasks_runner.hpp"

#include "core/log.hpp"
#include "core/file_read.hpp"
#include "core/fs_atomic.hpp"
#include "core/unicode.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "kestrum/repo/repo_facts.hpp"
#include "kestrum/repo/workspace_reads.hpp"
#include "shell/app.hpp"
#include "storage/db.hpp"
#include "work/tasks_lifecycle.hpp"
#include "workflows/automations.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>

namespace qir::tasks {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view RUNNER_LOG = "qir_desktop_lib::tasks";
constexpr const char* ISOLATION_UNAVAILABLE_LOG = "[tasks] {} isolation unavailable: {}";

constexpr const char* LABEL_STARTING = "Starting...";
constexpr const char* LABEL_ISOLATED = "Isolated on {}";
constexpr const char* LABEL_NOT_ISOLATED = "Isolation unavailable — running in workspace";

constexpr const char* NOTE_READ_ONLY = "[Isolation unavailable — ran read-only, no files changed: {}]";
constexpr const char* NOTE_IN_WORKSPACE = "[Isolation unavailable — ran directly in the workspace: {}]";
constexpr const char* NOTE_KEPT = "\n\n[Isolated run] Worktree kept ({}): branch {} at {}.";
constexpr const char* NOTE_WORK = "\n\n[Isolated run] Work is on branch {} (worktree: {}). Merge when ready.";

constexpr const char* REASON_CANCELLED = "run was cancelled";
constexpr const char* REASON_IN_USE = "subtasks are still running in it";
constexpr const char* REASON_NESTED = "refusing to nest a worktree inside another task's worktree";
constexpr const char* REASON_NO_HEAD = "no HEAD to branch from: {}";
constexpr const char* REASON_DIR_EXISTS = "worktree dir already exists: {}";
constexpr const char* REASON_ADD_FAILED = "git worktree add failed: {}";

constexpr const char* BRANCH_PREFIX = "qir/task-";
// Far above any rule file; a larger one is not copied into the worktree.
constexpr std::size_t RULE_FILE_LIMIT = 1024 * 1024;
constexpr std::string_view ISOLATING_ENGINES[] = {"claude", "gemini", "copilot", "codex"};

struct Worktree {
    fs::path repository;
    std::string folder;  // display form
    std::string branch;
    std::string base;
};

std::string worktree_key(const std::string& id) { return id.starts_with("task-") ? id.substr(5) : id; }

bool ends_mention(std::string_view rest) {
    if (rest.empty()) return true;
    constexpr std::string_view BOUNDARIES = "/\\\"'),.:;]`}";
    if (BOUNDARIES.find(rest.front()) != std::string_view::npos) return true;
    std::size_t at = 0;
    auto cp = unicode::next_code_point(rest, at);
    return cp && unicode::is_white_space(*cp);
}

Result<Worktree> make_worktree(shell::App& app, const std::string& id, const std::string& workspace) {
    fs::path repository(workspace);
    for (const auto& part : repository)
        if (part == kestrum::repo::WORKTREES_DIR) return fail(REASON_NESTED);
    auto head = kestrum::repo::git_output(repository, {"rev-parse", "HEAD"});
    if (!head) return fail(fmt::format(REASON_NO_HEAD, unicode::trim_white_space(head.error())));
    Worktree worktree{repository, {}, BRANCH_PREFIX + worktree_key(id), std::string(unicode::trim_white_space(*head))};
    // Any trouble with the exclude file shows up as worktree noise, never as a failed run.
    (void)kestrum::repo::exclude_worktrees(repository);
    fs::path folder = repository / kestrum::repo::WORKTREES_DIR / worktree_key(id);
    worktree.folder = kestrum::repo::display_path(folder);
    std::error_code ec;
    if (fs::exists(folder, ec)) return fail(fmt::format(REASON_DIR_EXISTS, worktree.folder));
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return fail(ec.message());
    auto added = kestrum::repo::git_output(repository, {"worktree", "add", worktree.folder, "-b", worktree.branch});
    if (!added) return fail(fmt::format(REASON_ADD_FAILED, unicode::trim_white_space(added.error())));
    for (auto name : RULE_FILES) {
        fs::path source = repository / name, target = folder / name;
        // Read as the repository's content: a link there would copy any file of the user's into
        // the worktree the agent reads, and a FIFO would hold the task.
        auto rules = file_read::read_all(source, RULE_FILE_LIMIT);
        if (rules && !fs::exists(fs::symlink_status(target, ec)))
            (void)fs_atomic::write_file(target, *rules, 0644);  // a rule file that cannot be copied is only missing
    }
    set_conversation_folder(conversation_key(id), worktree.folder);
    if (auto db_state = db::try_db_state(app)) {
        auto conn = db_state->lock();
        (void)set_worktree(conn, id, worktree.folder, worktree.branch);  // the live entry still shows it
    }
    if (auto manager = task_manager_state(app)) {
        auto live_tasks = manager->tasks.lock();
        if (auto it = live_tasks->find(id); it != live_tasks->end()) {
            it->second.worktree_path = worktree.folder;
            it->second.branch_name = worktree.branch;
        }
    }
    app.emit("bg-task-meta", nlohmann::json{{"id", id}, {"branch_name", worktree.branch}, {"worktree_path", worktree.folder}});
    return worktree;
}

enum class EngineEnd { Reply, Error, Cancelled };
struct EngineOutcome {
    EngineEnd end = EngineEnd::Cancelled;
    std::string text;
};

// The engine runs on the blocking pool; the task goes on as soon as either the engine
// answers or the token is cancelled. A cancellation wins when both have happened, so the
// user's request to stop is never reported as a normal end; the engine, told through the
// same token, stops on its own and its late answer is dropped.
EngineOutcome race_engine(shell::App& app, automations::EngineRequest request, const CancelToken& token) {
    struct Shared {
        std::mutex lock;  // guards answer
        std::condition_variable_any ready;
        std::optional<Result<std::string>> answer;
    };
    auto shared = std::make_shared<Shared>();
    std::stop_token stop = token.get_token();
    // The engine's late answer, after a cancellation, still comes through the App.
    shell::spawn_blocking_holding(app, [request = std::move(request), stop, shared](shell::App& app) {
        auto answer = automations::run_with_active_engine(app, request, stop);
        {
            std::lock_guard guard(shared->lock);
            shared->answer = std::move(answer);
        }
        shared->ready.notify_all();
    });
    std::unique_lock guard(shared->lock);
    shared->ready.wait(guard, stop, [&] { return shared->answer.has_value(); });
    if (stop.stop_requested()) return {EngineEnd::Cancelled, {}};
    if (*shared->answer) return {EngineEnd::Reply, **shared->answer};
    return {EngineEnd::Error, shared->answer->error()};
}

bool worktree_in_use(TaskManagerState& manager, const std::string& id, const std::optional<Worktree>& worktree) {
    auto live_tasks = manager.tasks.lock();
    for (const auto& [other_id, task] : *live_tasks) {
        if (other_id == id || (task.status != "running" && task.status != "pending")) continue;
        if (task.parent_id == id) return true;
        if (worktree && task.workspace_path && task.workspace_path->starts_with(worktree->folder)) return true;
    }
    return false;
}

// The note on what became of the worktree; removes it (with its branch) when it holds no work.
std::string settle_worktree(shell::App& app, const std::string& id, const Worktree& worktree, bool cancelled, bool in_use) {
    if (cancelled || in_use)
        return fmt::format(NOTE_KEPT, cancelled ? REASON_CANCELLED : REASON_IN_USE, worktree.branch, worktree.folder);
    fs::path folder(worktree.folder);
    bool work = false;
    std::vector<fs::path> own_copies;
    if (auto status = kestrum::repo::git_output(folder, {"status", "--porcelain", "--ignored=matching"}); !status) {
        work = true;
    } else {
        std::size_t start = 0;
        const std::string& text = *status;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string_view line(text.data() + start, end - start);
            start = end + 1;
            std::string code(line.substr(0, std::min<std::size_t>(2, line.size())));
            std::string path(line.size() > 3 ? unicode::trim_white_space(line.substr(3)) : std::string_view());
            if (path.empty()) continue;
            bool own_copy = false;
            if (code == "??" || code == "!!") {
                for (auto name : RULE_FILES) {
                    if (path != name) continue;
                    auto mine = file_read::read_all(folder / path, RULE_FILE_LIMIT);
                    auto theirs = file_read::read_all(worktree.repository / path, RULE_FILE_LIMIT);
                    own_copy = mine && theirs && *mine == *theirs;
                }
            }
            if (own_copy)
                own_copies.push_back(folder / path);
            else
                work = true;
        }
    }
    auto head = kestrum::repo::git_output(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
    std::string branch = head ? std::string(unicode::trim_white_space(*head)) : worktree.branch;
    auto ahead = kestrum::repo::git_output(folder, {"rev-list", "--count", worktree.base + "..HEAD"});
    if (!ahead || unicode::trim_white_space(*ahead) != "0") work = true;
    if (work) return fmt::format(NOTE_WORK, branch, worktree.folder);

    std::error_code ec;
    for (const auto& copy : own_copies) fs::remove(copy, ec);  // a copy left behind only makes the removal fail
    if (!kestrum::repo::git_output(worktree.repository, {"worktree", "remove", worktree.folder}))
        return fmt::format(NOTE_WORK, branch, worktree.folder);
    if (worktree.branch.size() > 8 && worktree.branch.starts_with(BRANCH_PREFIX))
        (void)kestrum::repo::git_output(worktree.repository, {"branch", "-d", worktree.branch});  // a kept branch holds no work
    if (auto manager = task_manager_state(app)) {
        auto live_tasks = manager->tasks.lock();
        if (auto it = live_tasks->find(id); it != live_tasks->end()) {
            it->second.worktree_path.reset();
            it->second.branch_name.reset();
        }
    }
    if (auto db_state = db::try_db_state(app)) {
        auto conn = db_state->lock();
        (void)set_worktree(conn, id, "", "");  // the live entry and the event already say it is gone
    }
    app.emit("bg-task-meta", nlohmann::json{{"id", id}, {"branch_name", nullptr}, {"worktree_path", nullptr}});
    return {};
}

}  // namespace

std::string rewrite_prompt(const std::string& prompt, const std::string& workspace, const std::string& worktree) {
    if (workspace.empty()) return prompt;
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = prompt.find(workspace); at != std::string::npos; at = prompt.find(workspace, from)) {
        std::size_t after = at + workspace.size();
        out.append(prompt, from, at - from);
        out += ends_mention(std::string_view(prompt).substr(after)) ? worktree : workspace;
        from = after;
    }
    out.append(prompt, from);
    return out;
}

void spawn_task_run(shell::App& app, const std::string& id, const std::string& prompt, const std::string& task_type,
                    CancelToken token) {
    shell::spawn_holding(app, token, [id, prompt, task_type, token](shell::App& app) { run_task(app, id, prompt, task_type, token); });
}

void run_task(shell::App& app, const std::string& id, const std::string& prompt, const std::string& task_type, CancelToken token) {
    update_progress(app, id, "running", 5, LABEL_STARTING);
    auto manager = task_manager_state(app);
    std::optional<std::string> engine, workspace;
    if (manager) {
        auto live_tasks = manager->tasks.lock();
        if (auto it = live_tasks->find(id); it != live_tasks->end()) {
            engine = it->second.engine;
            workspace = it->second.workspace_path;
        }
    }
    engine = automations::engine_name(app, engine);

    std::optional<Worktree> worktree;
    std::optional<std::string> unavailable_note;
    bool isolating_engine = std::find(std::begin(ISOLATING_ENGINES), std::end(ISOLATING_ENGINES), *engine) != std::end(ISOLATING_ENGINES);
    if (workspace && isolating_engine && (*engine == "claude" || task_type == "ai_farm") &&
        kestrum::repo::is_git_work_tree(*workspace)) {
        if (auto made = make_worktree(app, id, *workspace)) {
            worktree = std::move(*made);
            update_progress(app, id, "running", 8, fmt::format(LABEL_ISOLATED, worktree->branch));
        } else {
            log::warn(RUNNER_LOG, ISOLATION_UNAVAILABLE_LOG, id, made.error());
            unavailable_note = fmt::format(fmt::runtime(*engine == "claude" ? NOTE_READ_ONLY : NOTE_IN_WORKSPACE), made.error());
            update_progress(app, id, "running", 8, LABEL_NOT_ISOLATED);
        }
    }

    automations::EngineRequest request;
    request.engine = engine;
    request.system = fmt::format(fmt::runtime(RUN_INSTRUCTIONS), task_type);
    request.prompt = worktree && workspace ? rewrite_prompt(prompt, *workspace, worktree->folder) : prompt;
    request.origin = conversation_key(id);
    request.may_change_files = *engine == "claude" ? worktree.has_value() : task_type == "ai_farm";
    EngineOutcome outcome = race_engine(app, std::move(request), token);

    bool in_use = manager && worktree_in_use(*manager, id, worktree);
    std::string suffix;
    if (worktree) suffix = settle_worktree(app, id, *worktree, outcome.end == EngineEnd::Cancelled, in_use);
    if (unavailable_note) suffix += "\n\n" + *unavailable_note;

    switch (outcome.end) {
        case EngineEnd::Reply: complete_task(app, id, "completed", outcome.text + suffix, ""); break;
        case EngineEnd::Error: complete_task(app, id, "failed", std::string(unicode::trim_white_space(suffix)), outcome.text); break;
        case EngineEnd::Cancelled: complete_task(app, id, "cancelled", std::string(unicode::trim_white_space(suffix)), std::string(CANCELLED_BY_USER)); break;
    }
    if (manager) (void)remove_cancel_token(*manager, id);  // dropped: the run is over
}

}  // namespace qir::tasks

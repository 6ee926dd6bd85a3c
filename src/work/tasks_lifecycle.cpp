#include "work/tasks_lifecycle.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "shell/app.hpp"
#include "shell/notifications.hpp"
#include "storage/db.hpp"
#include "storage/interaction_log.hpp"
#include "storage/settings.hpp"
#include "turns/run_scope.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

namespace qir::tasks {
namespace {

constexpr std::string_view LIFECYCLE_LOG = "qir_desktop_lib::tasks";
constexpr const char* STARTED_LOG = "[tasks] Started background task {}: {}";
constexpr const char* QUEUED_LOG = "[tasks] Queued background task {} (at capacity): {}";
constexpr const char* ENDED_LOG = "[tasks] Task {} {}: {}";
constexpr const char* DEQUEUED_LOG = "[tasks] Dequeued and started pending task {}";
constexpr const char* REPAIR_FAILED_LOG = "[tasks] could not end the tasks left unfinished: {}";
constexpr const char* NO_STARTER = "Not started: the task runner is not installed.";

constexpr std::string_view CHAT_TASK_TYPES[] = {"site_build", "report", "research", "document", "general"};
constexpr const char* TYPE_REFUSED = "task_type must be one of: {}";
constexpr const char* NOT_READY = "Background tasks are not available until start-up has finished.";

constexpr const char* BODY_FINISHED = "\"{}\" finished successfully";
constexpr const char* BODY_ENDED = "\"{}\" {}";
constexpr const char* UNKNOWN_TITLE = "Task";

constexpr const char* ROLLUP_ALL_DONE = "All subtasks completed";
constexpr const char* ROLLUP_SOME_FAILED = "Completed (some subtasks failed)";
constexpr const char* ROLLUP_OVERALL = "Subtasks: {}% overall";

struct RunningCount {
    std::size_t running = 0;
    std::size_t top = 0;  // of them without a parent
};

RunningCount count_running(const std::map<std::string, BackgroundTask>& tasks) {
    RunningCount count;
    for (const auto& [id, task] : tasks) {
        if (task.status != "running") continue;
        ++count.running;
        if (!task.parent_id) ++count.top;
    }
    return count;
}

// Completions are applied one at a time. Two subtasks that end together would otherwise both
// find every sibling ended and complete their parent twice, and a late average could set a
// completed parent back to "running". Recursive: a parent's completion runs inside its
// last subtask's.
std::recursive_mutex& completion_order() {
    static auto* lock = new std::recursive_mutex;
    return *lock;
}

bool is_ended(const std::string& status) { return status == "completed" || status == "cancelled" || status == "failed"; }

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
    if (text && !text->empty()) return text;
    return std::nullopt;
}

void end_task(shell::App& app, const std::shared_ptr<TaskManagerState>& manager, const std::string& id, const std::string& status,
              const std::string& result_text, const std::string& error_message);

// One pass of the roll-up of a parent whose subtask has just ended.
void roll_up(shell::App& app, TaskManagerState& manager, const std::string& parent_id) {
    std::size_t siblings = 0, total = 0;
    bool all_ended = true, some_failed = false;
    std::string own_result, own_error;
    {
        auto live_tasks = manager.tasks.lock();
        for (const auto& [id, task] : *live_tasks) {
            if (task.parent_id != parent_id) continue;
            ++siblings;
            total += task.progress;
            all_ended = all_ended && is_ended(task.status);
            some_failed = some_failed || task.status == "failed";
        }
        if (auto parent = live_tasks->find(parent_id); parent != live_tasks->end()) {
            own_result = parent->second.result_text;
            own_error = parent->second.error_message;
        }
    }
    if (siblings == 0) return;  // the subtask that ended was dismissed, and no other is known
    if (!all_ended) {
        auto average = static_cast<std::uint8_t>(total / siblings);
        update_progress(app, parent_id, "running", average, fmt::format(ROLLUP_OVERALL, average));
        return;
    }
    std::string label = some_failed ? ROLLUP_SOME_FAILED : ROLLUP_ALL_DONE;
    update_progress(app, parent_id, "running", 100, label);
    // The parent's own result stays, and no failure (its own or a subtask's) turns into success.
    std::string result = own_result.empty() ? label : own_result + "\n\n" + label;
    if (some_failed)
        complete_task(app, parent_id, "failed", result, label);
    else if (!own_error.empty())
        complete_task(app, parent_id, "failed", result, own_error);
    else
        complete_task(app, parent_id, "completed", result, "");
}

std::atomic<TaskStarter> TASK_STARTER{nullptr};

// Hands a task that now counts as running to its runner; without one the task ends as failed
// rather than running forever.
void start_run(shell::App& app, const std::string& id, const std::string& prompt, const std::string& task_type, CancelToken token) {
    if (auto start = TASK_STARTER.load()) return start(app, id, prompt, task_type, std::move(token));
    complete_task(app, id, "failed", "", NO_STARTER);
}

// Starts pending tasks while capacity allows: subtasks first, then the oldest.
void start_waiting_tasks(shell::App& app, TaskManagerState& manager) {
    for (;;) {
        std::size_t capacity = max_live_agents(app);
        std::string id, prompt, task_type;
        {
            auto live_tasks = manager.tasks.lock();
            auto count = count_running(*live_tasks);
            if (count.running >= capacity) return;
            const BackgroundTask* chosen = nullptr;
            for (const auto& [key, task] : *live_tasks) {
                if (task.status != "pending") continue;
                if (!task.parent_id && count.top >= TOP_LEVEL_LIMIT) continue;
                bool better = !chosen || (task.parent_id && !chosen->parent_id) ||
                              (task.parent_id.has_value() == chosen->parent_id.has_value() && task.created_at < chosen->created_at);
                if (better) chosen = &task;
            }
            if (!chosen) return;
            auto& entry = live_tasks->at(chosen->id);
            entry.status = "running";
            id = entry.id;
            prompt = entry.prompt;
            task_type = entry.task_type;
        }
        CancelToken token;
        {
            auto cancel_tokens = manager.tokens.lock();
            auto [it, inserted] = cancel_tokens->try_emplace(id, CancelToken{});
            token = it->second;
        }
        start_run(app, id, prompt, task_type, token);
        log::info(LIFECYCLE_LOG, DEQUEUED_LOG, id);
    }
}

}  // namespace

void set_task_starter(TaskStarter starter) { TASK_STARTER = starter; }

Result<std::string> validate_task_type(const std::optional<std::string>& task_type) {
    if (!task_type) return std::string("general");
    std::string_view trimmed = unicode::trim_white_space(*task_type);
    if (trimmed.empty()) return std::string("general");
    for (auto known : CHAT_TASK_TYPES)
        if (trimmed == known) return std::string(trimmed);
    std::string names;
    for (auto known : CHAT_TASK_TYPES) names += (names.empty() ? "" : ", ") + std::string(known);
    return fail(fmt::format(TYPE_REFUSED, names));
}

std::size_t max_live_agents(shell::App& app) {
    auto settings = settings::read_qir_settings(app);
    if (!settings.is_object()) return DEFAULT_CAPACITY;
    auto member = settings.find("maxLiveAgents");
    if (member == settings.end()) return DEFAULT_CAPACITY;
    std::uint64_t n = 0;
    if (member->is_number_unsigned())
        n = member->get<std::uint64_t>();
    else if (member->is_number_integer() && member->get<std::int64_t>() >= 0)
        n = static_cast<std::uint64_t>(member->get<std::int64_t>());
    else
        return DEFAULT_CAPACITY;
    if (n == 0) return 1;
    return static_cast<std::size_t>(std::min<std::uint64_t>(n, MAX_CAPACITY));
}

Result<std::string> create_task(shell::App& app, const NewTask& spec) {
    std::string id = "task-" + util::uuid_v4();
    if (spec.unattended) run_scope::mark_unattended_task(id);
    std::string created_at = now_rfc3339();
    auto manager = task_manager_state(app);
    auto db_state = db::try_db_state(app);
    if (!manager || !db_state) return fail(NOT_READY);

    std::optional<TaskWorkspace> workspace = spec.workspace;
    if (!workspace && spec.parent_id) {
        auto live_tasks = manager->tasks.lock();
        if (auto parent = live_tasks->find(*spec.parent_id); parent != live_tasks->end()) {
            auto path = non_empty(parent->second.worktree_path);
            if (!path) path = non_empty(parent->second.workspace_path);
            if (path) workspace = TaskWorkspace{*path, parent->second.workspace_id};
        }
    }
    if (workspace && !workspace->path.empty()) set_conversation_folder(conversation_key(id), workspace->path);

    BackgroundTask task;
    task.id = id;
    task.title = spec.title;
    task.task_type = spec.task_type;
    task.prompt = spec.prompt;
    task.status = "pending";
    task.progress_label = "Queued";
    task.created_at = created_at;
    task.parent_id = spec.parent_id;
    if (workspace) {
        task.workspace_id = workspace->id;
        task.workspace_path = workspace->path;
    }
    if (spec.engine && !unicode::trim_white_space(*spec.engine).empty()) task.engine = spec.engine;

    {
        auto conn = db_state->lock();
        TRY_VOID(insert_task_row(conn, id, task.title, "", task.task_type, task.prompt, task.parent_id, task.workspace_id,
                                 task.workspace_path, task.engine));
    }
    {
        auto live_tasks = manager->tasks.lock();
        live_tasks->insert_or_assign(id, task);
    }
    CancelToken token;
    {
        auto cancel_tokens = manager->tokens.lock();
        cancel_tokens->insert_or_assign(id, token);
    }
    emit_task_created(app, task);

    std::size_t capacity = max_live_agents(app);
    bool start = false;
    {
        auto live_tasks = manager->tasks.lock();
        auto count = count_running(*live_tasks);
        start = count.running < capacity && (task.parent_id || count.top < TOP_LEVEL_LIMIT);
        if (start) live_tasks->at(id).status = "running";
    }
    if (start) {
        start_run(app, id, task.prompt, task.task_type, token);
        log::info(LIFECYCLE_LOG, STARTED_LOG, id, task.title);
    } else {
        log::info(LIFECYCLE_LOG, QUEUED_LOG, id, task.title);
    }
    return id;
}

void update_progress(shell::App& app, const std::string& id, const std::string& status, std::uint8_t progress,
                     const std::string& label) {
    if (auto manager = task_manager_state(app)) {
        auto live_tasks = manager->tasks.lock();
        if (auto it = live_tasks->find(id); it != live_tasks->end()) {
            it->second.status = status;
            it->second.progress = progress;
            it->second.progress_label = label;
            if (status == "running" && !it->second.started_at) it->second.started_at = now_rfc3339();
        }
    }
    if (auto db_state = db::try_db_state(app)) {
        auto conn = db_state->lock();
        (void)update_progress_row(conn, id, status, progress, label);  // the live list and the event go ahead
    }
    emit_task_progress(app, id, status, progress, label);
}

void report_progress(shell::App& app, const std::string& id, std::uint8_t progress, const std::string& label) {
    std::lock_guard order(completion_order());
    if (auto manager = task_manager_state(app)) {
        auto live_tasks = manager->tasks.lock();
        if (auto it = live_tasks->find(id); it != live_tasks->end() && is_ended(it->second.status)) return;
    }
    update_progress(app, id, "running", progress, label);
}

void complete_task(shell::App& app, const std::string& id, const std::string& status, const std::string& result_text,
                   const std::string& error_message) {
    auto manager = task_manager_state(app);
    {
        std::lock_guard order(completion_order());
        end_task(app, manager, id, status, result_text, error_message);
    }
    if (manager) start_waiting_tasks(app, *manager);
}

namespace {

void end_task(shell::App& app, const std::shared_ptr<TaskManagerState>& manager, const std::string& id, const std::string& status,
              const std::string& result_text, const std::string& error_message) {
    clear_conversation_folder(conversation_key(id));
    std::string title = UNKNOWN_TITLE;
    std::optional<std::string> parent_id;
    if (manager) {
        auto live_tasks = manager->tasks.lock();
        if (auto it = live_tasks->find(id); it != live_tasks->end()) {
            auto& task = it->second;
            task.status = status;
            task.result_text = result_text;
            task.error_message = error_message;
            task.completed_at = now_rfc3339();
            if (status == "completed") task.progress = 100;
            title = task.title;
            parent_id = task.parent_id;
        }
    }
    if (auto db_state = db::try_db_state(app)) {
        auto conn = db_state->lock();
        (void)finish_task_row(conn, id, status, result_text, error_message);  // the event and notification go ahead
    }
    app.emit("bg-task-completed",
             nlohmann::json{{"id", id}, {"status", status}, {"result_text", result_text}, {"error_message", error_message}});

    if (!parent_id)
        shell::notify(app, std::string(NOTIFICATION_TITLE),
                      status == "completed" ? fmt::format(BODY_FINISHED, title) : fmt::format(BODY_ENDED, title, status));
    else if (status == "failed")
        shell::notify(app, std::string(NOTIFICATION_TITLE), fmt::format(BODY_ENDED, title, status));

    interaction_log::log_interaction(app, "task_completed", "task", id, title, nlohmann::json{{"status", status}});
    log::info(LIFECYCLE_LOG, ENDED_LOG, id, status, title);

    if (manager && parent_id) roll_up(app, *manager, *parent_id);
}

}  // namespace

Result<void> cancel_task(shell::App& app, const std::string& id) {
    auto manager = task_manager_state(app);
    if (!manager) return fail(std::string(NOT_FOUND_OR_DONE));
    bool pending = false;
    {
        auto live_tasks = manager->tasks.lock();
        if (auto it = live_tasks->find(id); it != live_tasks->end() && it->second.status == "pending") {
            pending = true;
            // Taken out of the queue at once, so a start of waiting tasks cannot pick it up
            // while its cancellation completes it.
            it->second.status = "cancelled";
        }
    }
    if (pending) {
        if (auto token = find_cancel_token(*manager, id)) token->request_stop();
        complete_task(app, id, "cancelled", "", std::string(CANCELLED_BEFORE_START));
        return {};
    }
    auto cancel_tokens = manager->tokens.lock();
    auto it = cancel_tokens->find(id);
    if (it == cancel_tokens->end()) return fail(std::string(NOT_FOUND_OR_DONE));
    it->second.request_stop();  // the run takes the token out when it ends
    return {};
}

std::optional<CancelToken> find_cancel_token(TaskManagerState& state, const std::string& id) {
    return remove_cancel_token(state, id);
}

std::optional<CancelToken> remove_cancel_token(TaskManagerState& state, const std::string& id) {
    auto cancel_tokens = state.tokens.lock();
    auto node = cancel_tokens->extract(id);
    if (!node) return std::nullopt;
    return std::move(node.mapped());
}

void recover_after_restart(shell::App& app) {
    auto db_state = db::try_db_state(app);
    auto manager = task_manager_state(app);
    if (!db_state || !manager) return;
    std::vector<BackgroundTask> listed;
    {
        auto conn = db_state->lock();
        if (auto failed = fail_unfinished_rows(conn); !failed)
            log::warn(LIFECYCLE_LOG, REPAIR_FAILED_LOG, failed.error());
        listed = list_tasks(conn).value_or(std::vector<BackgroundTask>{});
    }
    auto live_tasks = manager->tasks.lock();
    for (auto& task : listed) live_tasks->insert_or_assign(task.id, std::move(task));
}

}  // namespace qir::tasks

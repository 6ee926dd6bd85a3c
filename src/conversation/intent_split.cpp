#include "conversation/intent_split.hpp"

#include "core/log.hpp"
#include "core/structured.hpp"
#include "core/unicode.hpp"
#include "engines/hosted/cloud_llm_chat.hpp"
#include "engines/hosted/cloud_llm_providers.hpp"
#include "engines/hosted/ollama.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "work/tasks.hpp"
#include "work/tasks_lifecycle.hpp"
#include "work/workspaces.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace qir::intent_split {
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::intent_split";

constexpr std::string_view SPLIT_PROMPT =
    "Split the request below into independent jobs that can run in parallel as background tasks, at most {}. Each job must make "
    "sense on its own, without the others' results. A request that is one job stays one job. Answer with only a JSON array of "
    "objects {{\"title\": a short title, \"prompt\": the complete instruction for that job}}.\n\nRequest:\n{}";

// A model's jobs for the request: the local engine's when it runs, else a hosted one's; none
// when neither answers with a readable list.
std::vector<Job> model_jobs(shell::App& app, const std::string& prompt) {
    const std::string ask = fmt::format(fmt::runtime(SPLIT_PROMPT), MAX_JOBS, prompt);
    if (ollama::is_running()) {
        auto answer = ollama::generate(ollama::selected_model(app), ask);
        if (answer) {
            if (auto jobs = read_jobs(*answer); !jobs.empty()) return jobs;
        } else {
            log::info(LOG, "the local split failed: {}", answer.error());
        }
    }
    if (auto provider = cloud_llm::resolve_provider_id("anthropic")) {
        auto answer = cloud_llm::complete_once(app, *provider, "", ask);
        if (answer) return read_jobs(*answer);
        log::info(LOG, "the hosted split failed: {}", answer.error());
    }
    return {};
}

}  // namespace

std::vector<Job> read_jobs(std::string_view answer) {
    std::vector<Job> jobs;
    for (const nlohmann::json& entry : structured::parse_json_list(answer)) {
        if (jobs.size() == MAX_JOBS) break;
        std::string title;
        std::string prompt;
        if (entry.is_string()) {
            prompt = entry.get<std::string>();
        } else if (entry.is_object()) {
            if (auto it = entry.find("prompt"); it != entry.end() && it->is_string()) prompt = it->get<std::string>();
            if (auto it = entry.find("title"); it != entry.end() && it->is_string()) title = it->get<std::string>();
        }
        prompt = std::string(unicode::trim_white_space(prompt));
        if (prompt.empty()) continue;
        jobs.push_back({title_for(title, prompt), std::move(prompt)});
    }
    return jobs;
}

std::string title_for(std::string_view title, std::string_view prompt) {
    std::string_view trimmed = unicode::trim_white_space(title);
    if (!trimmed.empty()) return std::string(trimmed);
    return std::string(unicode::trim_white_space(unicode::first_chars(unicode::trim_white_space(prompt), TITLE_CHARS)));
}

Result<nlohmann::ordered_json> queue_background_task(shell::App& app, const shell::Args& args) {
    auto title = TRY(args.text("title"));
    auto prompt = TRY(args.text("prompt"));
    auto workspace_id = TRY(args.opt<std::string>("workspaceId"));
    auto engine = TRY(args.opt<std::string>("engine"));
    auto split = TRY(args.opt<bool>("split")).value_or(false);
    if (unicode::trim_white_space(prompt).empty()) return fail(std::string(EMPTY_PROMPT));

    std::optional<tasks::TaskWorkspace> workspace;
    if (workspace_id) {
        auto found = workspaces::workspace_by_id(app, *workspace_id);
        if (!found) return fail(fmt::format(fmt::runtime(UNKNOWN_WORKSPACE), *workspace_id));
        workspace = tasks::TaskWorkspace{found->path, found->id};
    }

    std::vector<Job> jobs;
    if (split) jobs = model_jobs(app, prompt);
    if (jobs.empty()) jobs.push_back({title_for(title, prompt), prompt});

    nlohmann::ordered_json queued = nlohmann::ordered_json::array();
    auto state = tasks::task_manager_state(app);
    for (const Job& job : jobs) {
        auto id = TRY(tasks::create_task(app, tasks::NewTask{.title = job.title,
                                                             .prompt = job.prompt,
                                                             .task_type = "general",
                                                             .parent_id = std::nullopt,
                                                             .workspace = workspace,
                                                             .engine = engine,
                                                             .unattended = false}));
        bool started = false;
        if (state) {
            auto live = state->tasks.lock();
            auto it = live->find(id);
            started = it != live->end() && it->second.status == "running";
        }
        nlohmann::ordered_json entry;
        entry["title"] = job.title;
        entry["started"] = started;
        entry["task_id"] = id;
        queued.push_back(std::move(entry));
    }
    return queued;
}

}  // namespace qir::intent_split

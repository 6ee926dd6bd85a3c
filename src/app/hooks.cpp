#include "app/hooks.hpp"

#include "account/auth.hpp"
#include "account/auth_sign_in.hpp"
#include "conversation/context_tools.hpp"
#include "conversation/system_prompt.hpp"
#include "desktop/macos_operator.hpp"
#include "desktop/macos_operator_tools.hpp"
#include "desktop/operator.hpp"
#include "desktop/operator_tools.hpp"
#include "desktop/rewind.hpp"
#include "desktop/rewind_queries.hpp"
#include "engines/cli/cli_llm.hpp"
#include "engines/hosted/cloud_llm_chat.hpp"
#include "engines/tool_calls/cloud_llm_approval.hpp"
#include "engines/tool_calls/cloud_llm_pipeline.hpp"
#include "integrations/ableton.hpp"
#include "integrations/retired_integrations.hpp"
#include "integrations/webhook_delivery.hpp"
#include "integrations/webhooks.hpp"
#include "intelligence/cognitive.hpp"
#include "intelligence/intelligence.hpp"
#include "intelligence/pattern_mining.hpp"
#include "intelligence/patterns.hpp"
#include "kestrum/lite/start.hpp"
#include "kestrum/pipeline/bridge.hpp"
#include "kestrum/pipeline/server_config.hpp"
#include "kestrum/preset/preset_commands.hpp"
#include "kestrum/preset/reader.hpp"
#include "mcp/mcp_config.hpp"
#include "packs/pack_tools.hpp"
#include "packs/skill_capture.hpp"
#include "packs/skills.hpp"
#include "packs/skills_cdn.hpp"
#include "packs/skills_format.hpp"
#include "packs/skills_store.hpp"
#include "packs/team_registry.hpp"
#include "phone/phone_push.hpp"
#include "phone/relay_dispatch.hpp"
#include "sync/sync.hpp"
#include "tools/approval_gate.hpp"
#include "tools/tool_list.hpp"
#include "work/jobs.hpp"
#include "work/jobs_platform.hpp"
#include "work/pipeline_tools.hpp"
#include "work/tasks.hpp"
#include "work/tasks_lifecycle.hpp"
#include "work/tasks_runner.hpp"
#include "work/tasks_tools.hpp"
#include "work/tasks_tracking.hpp"
#include "work/workspace.hpp"
#include "work/workspaces.hpp"
#include "workflows/automations.hpp"
#include "workflows/composer.hpp"

namespace qir::app {

void install_hooks() {
    context_tools::install();
    pack_tools::install();
    workspace::install_tools();
    operator_::install_tools();
    macos_operator::install_tools();
    ableton::install_tools();
    pattern_mining::install_tools();
    patterns::install_tools();
    rewind::install_tools();
    pipeline_tools::install();
    intelligence::set_platform_calls(
        {.get = auth::api_get, .get_text = auth::api_get_text, .path_segment = auth::path_segment, .query_value = auth::query_value});
    skills::set_retired_pack_ids({std::string(retired_integrations::SPONSOR_PACK_ID)});
    team_registry::set_platform_calls({.get = auth::api_get, .post = auth::api_post, .path_segment = auth::path_segment, .auth_user = auth::auth_user_value});
    // The skill trace first, then the demonstration, as the calls were recorded before.
    cloud_llm::add_tool_call_observer(skill_capture::observe_tool_call);
    cloud_llm::add_tool_call_observer(composer::observe_tool_call);
    cloud_llm::set_cognitive_state_reader([](shell::App& app) -> std::optional<cloud_llm::CognitiveStateReading> {
        auto reading = cognitive::current_reading(app);
        if (!reading) return std::nullopt;
        return cloud_llm::CognitiveStateReading{reading->state, reading->confidence};
    });
    // The approval flow's risk audit asks a hosted model, and the hosted engines sit above it.
    cloud_llm::set_audit_completion(cloud_llm::audit_completion);
    // The snapshots read the task list and the cognitive reading, which live above the desktop.
    rewind::set_sources({
        .background_tasks = [](shell::App& app) {
            std::vector<rewind::TaskSummary> summaries;
            auto state = tasks::task_manager_state(app);
            if (!state) return summaries;
            auto held = state->tasks.lock();
            for (const auto& [id, task] : *held) summaries.push_back({task.id, task.title, task.status, task.progress});
            return summaries;
        },
        .cognitive_reading = [](shell::App& app) -> std::optional<rewind::StateReading> {
            auto reading = cognitive::current_reading(app);
            if (!reading) return std::nullopt;
            return rewind::StateReading{reading->state, reading->confidence};
        },
    });
    mcp::set_pipeline_server_source(kestrum::pipeline::server_config);
    // The presets are read from the installed packs, which use the preset check themselves.
    kestrum::preset::set_manifest_reader([](std::string_view text) -> Result<kestrum::preset::ManifestPreset> {
        auto manifest = TRY(skills::parse_manifest(text));
        return kestrum::preset::ManifestPreset{manifest.name, manifest.kestrum_preset};
    });
    kestrum::preset::set_packs_folder(skills::packs_dir);
    tool_list::set_pipeline_probe(kestrum::pipeline::pipeline_available);
    cli_llm::set_working_dir_sources({.task_folder = tasks::conversation_folder,
                                      .active_workspace = [](shell::App& app) -> std::optional<std::string> {
                                          auto active = workspaces::active_workspace(app);
                                          if (!active) return std::nullopt;
                                          return active->path;
                                      }});
    // The approval flow reaches the paired phones through the phone link.
    approval_gate::set_phone_link({.route = phone_push::approval_phone_route, .send = phone_push::send_first, .forget = phone_push::forget});
    phone_push::set_remote_job_reader([] {
        return phone_push::RemoteJobFacts{*jobs::PHONE_STARTED_JOBS.lock(), jobs::PHONE_JOB_RUNS.load()};
    });
    relay::set_webhook_forwarder(webhooks::fire_event);
    // The first full sync after a sign-in; the sync fills tables of features above the account.
    auth::set_full_sync(sync::full_sync);
    jobs::install_platform_tools();
    tasks::install_task_tools();
    // A task's run reports back to the lifecycle that starts it.
    tasks::set_task_starter(tasks::spawn_task_run);
    // A Kestrum Lite run is one background task of the task list, which lives above it.
    kestrum::lite::set_task_calls({
        .register_task = [](shell::App& app, const std::string& title, const std::string& text, const std::filesystem::path& repository)
            -> Result<std::pair<std::string, std::stop_source>> {
            auto task = TRY(tasks::register_kestrum_lite_task(app, title, text, repository));
            return std::pair{task.id, task.token};
        },
        .record_worktree = tasks::record_worktree,
        .status = [](shell::App& app, const std::string& id) -> std::optional<std::string> {
            auto state = tasks::task_manager_state(app);
            if (!state) return std::nullopt;
            auto held = state->tasks.lock();
            auto found = held->find(id);
            if (found == held->end()) return std::nullopt;
            return found->second.status;
        },
        .update_progress = [](shell::App& app, const std::string& id, int progress, const std::string& label) {
            tasks::report_progress(app, id, static_cast<std::uint8_t>(progress), label);
        },
        .finish = tasks::finish_tracked_task,
        .cancel = tasks::cancel_task,
    });
    automations::set_hooks({.platform_post = auth::api_post,
                            .system_prompt = [](shell::App& app, std::string_view message) {
                                return system_prompt::build_system_prompt(app, "", {}, message);
                            }});
}

}  // namespace qir::app

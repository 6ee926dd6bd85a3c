#include "app/setup.hpp"

#include "account/auth.hpp"
#include "account/auth_session.hpp"
#include "account/site_stats.hpp"
#include "account/telemetry.hpp"
#include "app/context.hpp"
#include "app/hooks.hpp"
#include "app/kill_switch.hpp"
#include "app/menu.hpp"
#include "app/options.hpp"
#include "app/packs.hpp"
#include "app/speaker_model.hpp"
#include "app/startup_tasks.hpp"
#include "conversation/planner.hpp"
#include "core/fs_atomic.hpp"
#include "core/log.hpp"
#include "desktop/operator_commands.hpp"
#include "desktop/rewind.hpp"
#include "desktop/screen_awareness.hpp"
#include "engines/cli/cli_llm.hpp"
#include "engines/cli/mcp_host_listener.hpp"
#include "engines/hosted/cost.hpp"
#include "integrations/google_oauth.hpp"
#include "integrations/retired_integrations.hpp"
#include "integrations/webhooks.hpp"
#include "intelligence/cognitive.hpp"
#include "intelligence/monitoring.hpp"
#include "intelligence/pattern_mining.hpp"
#include "intelligence/patterns.hpp"
#include "intelligence/radar.hpp"
#include "intelligence/relationships.hpp"
#include "mcp/mcp.hpp"
#include "mcp/node_runtime.hpp"
#include "packs/skill_capture.hpp"
#include "packs/skills_store.hpp"
#include "packs/team_registry.hpp"
#include "phone/e2e_sessions.hpp"
#include "phone/relay.hpp"
#include "phone/relay_connection.hpp"
#include "protection/app_lock.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/notices.hpp"
#include "shell/resources.hpp"
#include "storage/chat_store.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/db_retention.hpp"
#include "storage/db_unlock.hpp"
#include "storage/keystore.hpp"
#include "storage/settings.hpp"
#include "sync/sync.hpp"
#include "tools/approval_gate.hpp"
#include "tools/delegation.hpp"
#include "update/app_update.hpp"
#include "voice/kokoro.hpp"
#include "voice/macos_speech.hpp"
#include "voice/profile_folder.hpp"
#include "voice/speaker_id.hpp"
#include "voice/stt.hpp"
#include "voice/voice_auth.hpp"
#include "voice/voice_profile.hpp"
#include "work/job_workspace.hpp"
#include "work/job_workspace_publish.hpp"
#include "work/jobs.hpp"
#include "work/jobs_worker.hpp"
#include "work/tasks.hpp"
#include "work/tasks_lifecycle.hpp"
#include "workflows/automation_commands.hpp"
#include "workflows/automations.hpp"
#include "workflows/composer.hpp"
#include "workflows/pack_scheduler.hpp"
#include "workflows/recorder.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>

namespace qir::app {
namespace {

constexpr const char* MENU_FAILED_LOG = "[menu] failed to install native menu: {}";
constexpr const char* STALE_TEMPORARIES_LOG = "[startup] removed {} temporary files left by an interrupted save";
constexpr const char* DB_IN_USE_LOG = "[db] {}";
constexpr const char* NO_DATA_DIR = "The application data folder could not be resolved";

// A failure is set-up's error; a database held by another copy ends the process here.
Result<void> open_database(shell::App& app) {
    auto opened = db::open_and_manage(app);
    if (opened) return {};
    if (opened.error().kind == db::OpenFailure::Kind::InUse) {
        log::error(db::LOG, DB_IN_USE_LOG, opened.error().message);
        show_db_in_use_dialog(app);
        std::fflush(stdout);
        std::_Exit(1);  // nothing is saved: the other copy owns the files
    }
    return fail(opened.error().message);
}

// A keyring that answers at once is not worth a word on the page.
constexpr std::chrono::milliseconds KEYRING_PATIENCE{700};

// The vault is read before the database asks it for its key, on a thread of its own: an
// unlock prompt may keep the read waiting up to the keyring's answer limit, and meanwhile the
// window draws, the page says what it waits for and a quit signal is heard. A failed read is
// remembered and told once; the database step meets it again and takes the temporary database.
void read_vault_first(shell::App& app) {
    struct Read {
        std::promise<void> promise;
        std::mutex lock;  // guards wake
        shell::Ui* wake = nullptr;  // set while the main thread waits in its loop
    };
    auto read = std::make_shared<Read>();
    const std::shared_future<void> done = read->promise.get_future().share();
    rt::spawn_thread([read] {
        (void)keystore::load_vault();  // remembered, see above
        std::lock_guard guard(read->lock);
        read->promise.set_value();
        if (read->wake) read->wake->post([] {});  // wakes the loop that waits for it
    });
    if (done.wait_for(KEYRING_PATIENCE) == std::future_status::ready) return;
    auto waits = app.state().try_get<StartupWaits>();
    if (waits) waits->show(KEYRING_WAIT_TEXT);
    {
        std::lock_guard guard(read->lock);
        read->wake = &app.ui();
    }
    app.ui().wait_for(done);
    if (waits) waits->show(std::nullopt);
}

template <class T>
void register_new(shell::App& app) {
    app.state().try_manage(std::make_shared<T>());
}

}  // namespace

void on_database_ready(shell::App& app) {
    keystore::migrate_plain_secrets(app);
    retired_integrations::run_cleanup_from(app, shipped_pack_dirs(shell::resource_dir(), shell::dev_source_dir()));
}

Result<void> setup(shell::App& app) {
    std::vector<rt::Timer> started;
    return setup(app, started);
}

Result<void> setup(shell::App& app, std::vector<rt::Timer>& started) {
    install_hooks();

    // Copies that writes left half-done when an earlier run was killed, in the data folder and
    // the folders of the stores kept beside it; nothing writes there yet (and no other copy of
    // the application can).
    if (!app.paths().data_dir.empty()) {
        std::size_t removed = 0;
        for (const auto& folder : {app.paths().data_dir, automation_commands::custom_automations_dir(app), voice_profile::profile_path(app)})
            removed += fs_atomic::remove_stale_temporaries(folder);
        removed += skills::remove_stale_temporaries(app);
        if (removed > 0) log::info(log::APP, STALE_TEMPORARIES_LOG, removed);
    }

    // 1. Notices reach the interface from here on; then where the vault is kept (before
    // anything reads a secret), then the chat store.
    notices::set_app_handle(&app);
    auto options = app.state().try_get<Options>();
    keystore::choose_store(app, options ? options->password_store : std::nullopt);
    chat_store::setup(app);

    // 2. The menu bar and its handler.
    if (auto installed = app.ui().install_menu(menu_bar(), [&app](const std::string& id) { on_menu_event(app, id); }); !installed)
        log::warn(log::APP, MENU_FAILED_LOG, installed.error());

    // 3. The Gmail connector's files, then their permissions on a thread of their own.
    google_oauth::prepare_gmail_files();

    // 4. The kill-switch shortcut, and the operator's state as events for the banner.
    register_kill_switch(app);
    started.push_back(operator_commands::publish_state(app));

    // 5. The idle auto-lock.
    started.push_back(app_lock::spawn_auto_lock(app));

    settings::set_publication_hook(job_workspace::schedule_publish);

    // 6. The data folder is needed from here on.
    const std::filesystem::path data_dir = app.paths().data_dir;
    if (data_dir.empty()) return fail(NO_DATA_DIR);

    // 7. The database, with its retention run before anyone else can reach it. A later
    // successful db_retry_unlock runs the same "database ready" work.
    db::set_ready_hook(on_database_ready);
    read_vault_first(app);
    TRY_VOID(open_database(app));

    // 8 to 10. Update hold, secrets kept the old way, the retired integration's leftovers.
    app_update::apply_hold_at_startup(app);
    on_database_ready(app);

    // 11. Stale attachments, on a thread nobody waits for.
    cli_llm::remove_stale_attachments(data_dir);

    // 12. State objects.
    register_new<mcp::McpState>(app);
    register_new<automations::AutomationEngineState>(app);
    register_new<approval_gate::ApprovalQueueState>(app);
    register_new<webhooks::WebhookState>(app);
    register_new<stt::SttState>(app);
    register_new<voice_profile::VoiceProfileState>(app);
    register_new<sync::SyncModeState>(app);
    register_new<planner::PlannerState>(app);
    register_new<kokoro::KokoroState>(app);

    // 13 to 15. Speaker identification, the relay, the end-to-end replay state. Audio left
    // from an earlier run's listening is never checked as the speaker's.
    app.state().try_manage(load_speaker_state(data_dir));
    macos_speech::remove_live_audio(app);
    register_new<relay::RelayState>(app);
    app.state().try_manage(e2e_sessions::load_replay_state(data_dir));

    // 16.
    register_new<tasks::TaskManagerState>(app);
    register_new<screen_awareness::ScreenAwarenessState>(app);
    register_new<recorder::RecorderState>(app);
    register_new<voice_auth::VoiceAuthState>(app);
    app.state().try_manage(std::make_shared<cognitive::CognitiveStateEngine>(rt::now_text()));
    register_new<rewind::RewindState>(app);
    register_new<delegation::DelegationState>(app);
    register_new<composer::ComposerState>(app);

    // 17 and 18. The monthly budget, rolled over in a new month.
    app.state().try_manage(cost::load_budget(app));
    register_new<skill_capture::SkillCaptureState>(app);

    // 19. The local MCP gateway: waited for, also when its start throws; it reports its
    // own failures.
    (void)rt::spawn_and_wait([&app] { (void)mcp_host::start_gateway(app); });

    // 20.
    started.push_back(voice_profile_upgrade(app));

    // 21 and 22. Work left over from the last run.
    tasks::recover_after_restart(app);
    automations::close_interrupted_runs(app);
    planner::restore_plans(app);
    delegation::expire_stale_sessions(app);

    // 23.
    started.push_back(pack_scheduler::spawn_scheduler(app));
    started.push_back(team_registry::spawn_sync_loop(app));
    started.push_back(mcp_health_task(app));
    started.push_back(sync::spawn_background_sync(app));
    started.push_back(auth::spawn_token_keepalive(app));
    started.push_back(automations::spawn_scheduler(app));

    // 24. Shipped skill packs, then the pack index.
    seed_shipped_packs(app);
    rebuild_pack_index(app);

    // 25.
    started.push_back(cdn_sync_task(app));
    job_workspace::schedule_publish(app);
    started.push_back(site_stats::spawn_refresh_loop(app));
    started.push_back(jobs::spawn_job_worker(app));
    started.push_back(relay::start_relay(app));
    started.push_back(mcp_autostart_task(app));
    // Connector servers need Node on PATH: a missing or old one is told once, off the main thread.
    rt::spawn_blocking([] { node_runtime::announce_if_missing(); });
    started.push_back(monitoring::spawn_monitor_loop(app));

    // 26 and 27.
    screen_awareness::apply_settings(app);
    started.push_back(screen_awareness::spawn_awareness_loop(app));
    started.push_back(patterns::spawn_pattern_loop(app));
    started.push_back(pattern_mining::spawn_mining_loop(app));
    started.push_back(relationships::spawn_relationship_loop(app));
    relationships::install_mention_hook();
    started.push_back(radar::spawn_radar_loop(app));
    started.push_back(cognitive::spawn_cognitive_loop(app));
    started.push_back(rewind::spawn_rewind_loop(app));

    // 29 to 31.
    db::trim_history_rows(app);
    telemetry::set_context(app, ApplicationContext{}.version);
    started.push_back(ollama_status_task(app));
    return {};
}


void show_db_in_use_dialog(shell::App& app) { app.ui().show_message_dialog(shell::DialogKind::Error, "QIR Desktop", DB_IN_USE_TEXT); }

}  // namespace qir::app

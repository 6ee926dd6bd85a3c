// The start-up step: everything that commands and background work rely on, prepared once on
// the main thread when the event loop is ready, strictly in this order.
#include "app/app.hpp"

#include "account/auth.hpp"
#include "account/site_stats.hpp"
#include "account/sync.hpp"
#include "account/telemetry.hpp"
#include "app/context.hpp"
#include "app/kill_switch.hpp"
#include "app/packs.hpp"
#include "app/speaker_model.hpp"
#include "app/startup_tasks.hpp"
#include "conversation/cost.hpp"
#include "conversation/planner.hpp"
#include "core/fs_atomic.hpp"
#include "core/json_depth.hpp"
#include "shell/notices.hpp"
#include "update/app_update.hpp"
#include "core/util.hpp"
#include "desktop/rewind.hpp"
#include "desktop/screen_awareness.hpp"
#include "engines/cli_llm.hpp"
#include "engines/cloud_llm.hpp"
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
#include "mcp/mcp_host.hpp"
#include "packs/skill_capture.hpp"
#include "packs/team_registry.hpp"
#include "phone/e2e_sessions.hpp"
#include "phone/relay.hpp"
#include "protection/guarded_settings.hpp"
#include "storage/settings.hpp"
#include "shell/app.hpp"
#include "core/log.hpp"
#include "shell/private_temp.hpp"
#include "protection/app_lock.hpp"
#include "storage/chat_store.hpp"
#include "storage/db.hpp"
#include "storage/keystore.hpp"
#include "tools/approval_gate.hpp"
#include "tools/delegation.hpp"
#include "voice/kokoro.hpp"
#include "voice/speaker_id.hpp"
#include "voice/stt.hpp"
#include "voice/voice_auth.hpp"
#include "voice/voice_profile.hpp"
#include "work/job_workspace.hpp"
#include "work/jobs.hpp"
#include "work/tasks.hpp"
#include "workflows/automations.hpp"
#include "workflows/composer.hpp"
#include "workflows/pack_scheduler.hpp"
#include "workflows/recorder.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace qir::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG_GOOGLE = "qir_desktop_lib::google_oauth";
constexpr std::string_view LOG_SPEAKER = "qir_desktop_lib::speaker_id";
constexpr std::string_view LOG_E2E = "qir_desktop_lib::e2e_sessions";

constexpr const char* MENU_FAILED_LOG = "[menu] failed to install native menu: {}";
constexpr const char* GMAIL_FAILED_LOG = "[google_oauth] gmail file migration failed: {}";
constexpr const char* GMAIL_MIGRATED_LOG = "[google_oauth] migrated ~/.gmail-mcp files to the working Gmail server's layout";
constexpr const char* DB_IN_USE_LOG = "[db] {}";
constexpr const char* ENROLLED_LOG = "Loaded enrolled voice embedding ({} dims)";
constexpr const char* MODEL_FAILED_LOG = "Failed to load speaker embedding model: {}";
constexpr const char* EXTRACTOR_LOADED_LOG = "Speaker embedding extractor loaded (dim={})";
constexpr const char* REPLAY_UNREADABLE_LOG = "[e2e] replay state unreadable; inbound frames are refused until each session re-keys";

constexpr const char* STALE_TEMPORARIES_LOG = "[startup] removed {} temporary files left by an interrupted save";
constexpr const char* NO_DATA_DIR = "The application data folder could not be resolved";

// Google's endpoints for the installed-application sign-in, and its loopback redirect.
constexpr std::string_view GOOGLE_AUTH_URI = "https://accounts.google.com/o/oauth2/auth";
constexpr std::string_view GOOGLE_TOKEN_URI = "https://oauth2.googleapis.com/token";
constexpr std::string_view GOOGLE_REDIRECT_URI = "http://127.0.0.1";
// The desktop sign-in client is a build setting, never a value in the source: a build made
// without it carries none, and an older sign-in without its own client is then not migrated.
#ifdef QIR_GOOGLE_CLIENT_ID
constexpr std::string_view GOOGLE_CLIENT_ID = QIR_GOOGLE_CLIENT_ID;
#else
constexpr std::string_view GOOGLE_CLIENT_ID = "";
#endif
#ifdef QIR_GOOGLE_CLIENT_SECRET
constexpr std::string_view GOOGLE_CLIENT_SECRET = QIR_GOOGLE_CLIENT_SECRET;
#else
constexpr std::string_view GOOGLE_CLIENT_SECRET = "";
#endif

constexpr std::string_view DEVICE_ID_FILE = "qir-settings.json";
constexpr std::string_view CAPTURE_PREFIX = "qir_screen_";
constexpr std::string_view PERMISSION_TEST_FILE = "qir_permission_test.png";

constexpr const char* ROW_RETENTION_SQL[] = {
    "DELETE FROM activity_samples WHERE timestamp < datetime('now', '-30 days')",
    "DELETE FROM monitor_history WHERE timestamp < datetime('now', '-90 days')",
    "DELETE FROM interaction_log WHERE timestamp < datetime('now', '-90 days')",
};

[[noreturn]] void stop_process(const std::string& message) {
    log::error(log::APP, "{}", message);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
}

// A short-lived operating-system thread that nobody waits for. Not being able to start one
// means the process is out of resources, which nothing here can repair.
template <class F>
void spawn_os_thread(F&& body) {
    try {
        std::thread(std::forward<F>(body)).detach();
    } catch (const std::system_error& error) {
        stop_process(fmt::format("failed to spawn thread: {}", error.what()));
    }
}

bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// ---- step 3: the Gmail connector's files ----

// True when the files must be written in the connector's layout: no keys file yet, or the
// keys document was stored as "credentials.json" by an older build.
bool gmail_needs_migration(const fs::path& folder) {
    if (!path_exists(folder / "gcp-oauth.keys.json")) return true;
    auto text = util::read_text(folder / "credentials.json");
    if (!text) return true;
    auto credentials = json_depth::parse(*text);
    if (credentials.is_discarded()) return true;
    return credentials.is_object() && credentials.contains("installed");
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void migrate_gmail_files() {
    auto folder = google_oauth::gmail_mcp_dir();
    if (!folder) return;
    auto text = util::read_text(*folder / "token.json");
    if (!text) return;
    auto token = json_depth::parse(*text);
    if (token.is_discarded() || !gmail_needs_migration(*folder)) return;
    if (!token.is_object()) return;
    auto access = string_member(token, "token");
    auto refresh = string_member(token, "refresh_token");
    if (!access || !refresh) return;
    std::string scope;
    if (auto scopes = token.find("scopes"); scopes != token.end() && scopes->is_array()) {
        for (const auto& entry : *scopes) {
            if (!entry.is_string()) continue;
            if (!scope.empty()) scope.push_back(' ');
            scope += entry.get<std::string>();
        }
    }
    auto client_id = string_member(token, "client_id").value_or(std::string(GOOGLE_CLIENT_ID));
    auto client_secret = string_member(token, "client_secret").value_or(std::string(GOOGLE_CLIENT_SECRET));
    if (client_id.empty() || client_secret.empty()) {
        log::warn(LOG_GOOGLE, GMAIL_FAILED_LOG, "the saved sign-in names no Google client and this build has none");
        return;
    }
    nlohmann::json keys{{"installed",
                         {{"client_id", client_id},
                          {"auth_uri", GOOGLE_AUTH_URI},
                          {"token_uri", GOOGLE_TOKEN_URI},
                          {"client_secret", client_secret},
                          {"redirect_uris", nlohmann::json::array({GOOGLE_REDIRECT_URI})}}}};
    if (auto written = google_oauth::write_gmail_mcp_files(*folder, keys, *access, *refresh, scope); !written)
        log::warn(LOG_GOOGLE, GMAIL_FAILED_LOG, written.error());
    else
        log::info(LOG_GOOGLE, GMAIL_MIGRATED_LOG);
}

void restrict_gmail_folder() {
    auto folder = google_oauth::gmail_mcp_dir();
    if (!folder || !path_exists(*folder)) return;
    spawn_os_thread([dir = *folder] { google_oauth::restrict_gmail_dir(dir); });
}

// ---- step 7: the database ----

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

// ---- steps 11 and 28: temporary files ----

// Stale attachments are looked for only in the private folder: names in the shared
// temporary folder may belong to anyone.
void remove_stale_attachments(const fs::path& data_dir) {
    spawn_os_thread([data_dir] {
        auto folder = shell::private_temp_dir(data_dir);
        if (folder) cli_llm::remove_stale_attachments_in(*folder, rt::clock().now());
    });
}

void remove_capture_files(const fs::path& data_dir) {
    auto folder = shell::private_temp_dir(data_dir);
    if (!folder) return;
    int dir_fd = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return;
    std::error_code ec;
    std::vector<std::string> names;
    fs::directory_iterator it(*folder, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if ((name.size() > 10 && name.starts_with(CAPTURE_PREFIX)) || name == PERMISSION_TEST_FILE)
            names.push_back(std::move(name));
    }
    // Removed as files, relative to the folder that was checked: a link goes, never its
    // target, and a folder of the same name stays.
    for (const auto& name : names) (void)::unlinkat(dir_fd, name.c_str(), 0);
    ::close(dir_fd);
}

// ---- step 13: speaker identification ----

std::shared_ptr<speaker_id::SpeakerIdState> speaker_state(const fs::path& data_dir) {
    std::optional<std::vector<float>> enrolled;
    if (!data_dir.empty()) {
        enrolled = read_enrolled_embedding(data_dir / "voice-profile" / "voiceprint.bin");
        if (enrolled) log::info(LOG_SPEAKER, ENROLLED_LOG, enrolled->size());
    }
    std::shared_ptr<speaker_id::EmbeddingExtractor> extractor;
    if (auto model = find_speaker_model(resource_dir(), dev_source_dir(), data_dir)) {
        if (!path_exists(*model)) {
            log::warn(LOG_SPEAKER, MODEL_FAILED_LOG, fmt::format("model not found at {}", model->string()));
        } else if (auto loaded = load_speaker_extractor(*model); !loaded) {
            log::warn(LOG_SPEAKER, MODEL_FAILED_LOG, loaded.error());
        } else {
            extractor = std::move(*loaded);
            log::info(LOG_SPEAKER, EXTRACTOR_LOADED_LOG, extractor->dim());
        }
    }
    return std::make_shared<speaker_id::SpeakerIdState>(std::move(extractor), std::move(enrolled));
}

// ---- step 15: the replay state ----

std::shared_ptr<e2e_sessions::E2eReplayState> replay_state(const fs::path& data_dir) {
    std::optional<fs::path> path;
    std::optional<e2e_sessions::ReplayFile> records;
    if (!data_dir.empty()) {
        path = data_dir / e2e_sessions::REPLAY_FILE_NAME;
        if (auto text = util::read_text(*path)) {
            auto parsed = e2e_sessions::parse_replay_file(*text);
            if (parsed)
                records = std::move(*parsed);
            else
                log::warn(LOG_E2E, REPLAY_UNREADABLE_LOG);
        }
    }
    return std::make_shared<e2e_sessions::E2eReplayState>(std::move(path), std::move(records), e2e_sessions::vault_adapter());
}

// ---- step 17: the monthly budget ----

std::shared_ptr<cost::BudgetState> budget_state(shell::App& app) {
    auto state = std::make_shared<cost::BudgetState>();
    if (auto cap_text = settings::get_string(app, "monthly_budget_cap_usd")) {
        auto cap = cost::parse_amount(*cap_text);
        if (cap && *cap > 0) cost::set_cap(*state, *cap);
    }
    std::string month = cloud_llm::current_month_key();
    auto stored_month = settings::get_string(app, "budget_spent_month");
    if (!stored_month || *stored_month != month) {
        // A new month starts from nothing; a write that fails is retried at the next start.
        (void)settings::set_string(app, "budget_spent_usd", "0");
        (void)settings::set_string(app, "budget_spent_month", month);
    } else if (auto spent_text = settings::get_string(app, "budget_spent_usd")) {
        if (auto spent = cost::parse_amount(*spent_text)) state->spent_usd = *spent;
    }
    state->month = month;
    return state;
}

// ---- step 26: screen awareness settings ----

// An unsigned decimal with an optional "+"; nothing for any other text or an overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void apply_screen_awareness_settings(shell::App& app) {
    auto state = screen_awareness::screen_awareness_state(app);
    if (!state) return;
    if (settings::get_string(app, "screen_awareness_enabled") == "true") {
        std::lock_guard guard(state->lock);
        state->enabled = true;
    }
    if (auto text = settings::get_string(app, "screen_awareness_interval")) {
        if (auto seconds = parse_unsigned(*text)) {
            std::lock_guard guard(state->lock);
            state->interval_secs = std::clamp(*seconds, screen_awareness::MIN_INTERVAL_SECS, screen_awareness::MAX_INTERVAL_SECS);
        }
    }
}

// ---- step 29: rows that the database retention does not trim ----

void trim_rows(shell::App& app) {
    auto db_state = db::try_db_state(app);
    if (!db_state) return;
    auto conn = db_state->lock();
    for (const char* sql : ROW_RETENTION_SQL) (void)db::exec(conn, sql);
}

// ---- step 30: the telemetry context ----

std::string device_id(shell::App& app) {
    auto store = app.stores().open(std::string(DEVICE_ID_FILE));
    if (store) {
        if (auto stored = (*store)->get("device_id"); stored && stored->is_string()) return stored->get<std::string>();
    }
    std::string id = util::uuid_v4();
    if (store) {
        (*store)->set("device_id", id);
        (void)(*store)->save();
    }
    return id;
}

void set_telemetry_context(shell::App& app) {
    std::string version = ApplicationContext{}.version;
    telemetry::set_app_version(version.empty() ? "unknown" : version);
    telemetry::set_os_name("linux");
    telemetry::set_device_id(device_id(app));
}

template <class T>
void register_new(shell::App& app) {
    app.state().try_manage(std::make_shared<T>());
}

}  // namespace

void on_database_ready(shell::App& app) {
    keystore::migrate_plain_secrets(app);
    retired_integrations::run_cleanup(app);
}

Result<void> setup(shell::App& app) {
    std::vector<rt::Timer> started;
    return setup(app, started);
}

Result<void> setup(shell::App& app, std::vector<rt::Timer>& started) {
    // Copies that writes left half-done when an earlier run was killed; nothing writes
    // into the data folder yet (and no other copy of the application can).
    if (!app.paths().data_dir.empty()) {
        if (auto removed = fs_atomic::remove_stale_temporaries(app.paths().data_dir); removed > 0)
            log::info(log::APP, STALE_TEMPORARIES_LOG, removed);
    }

    // 1. Notices reach the interface from here on; then the chat store.
    notices::set_app_handle(&app);
    chat_store::setup(app);

    // 2. The menu bar and its handler.
    if (auto installed = app.ui().install_menu(menu_bar(), [&app](const std::string& id) { on_menu_event(app, id); }); !installed)
        log::warn(log::APP, MENU_FAILED_LOG, installed.error());

    // 3. The Gmail connector's files, then their permissions on a thread of their own.
    migrate_gmail_files();
    restrict_gmail_folder();

    // 4. The kill-switch shortcut.
    register_kill_switch(app);

    // 5. The idle auto-lock.
    started.push_back(app_lock::spawn_auto_lock(app));

    settings::set_publication_hook(job_workspace::schedule_publish);

    // 6. The data folder is needed from here on.
    const fs::path data_dir = app.paths().data_dir;
    if (data_dir.empty()) return fail(NO_DATA_DIR);

    // 7. The database, with its retention run before anyone else can reach it. A later
    // successful db_retry_unlock runs the same "database ready" work.
    db::set_ready_hook(on_database_ready);
    TRY_VOID(open_database(app));

    // 8 to 10. Update hold, secrets kept the old way, the retired integration's leftovers.
    app_update::apply_hold_at_startup(app);
    on_database_ready(app);

    // 11. Stale attachments, on a thread nobody waits for.
    remove_stale_attachments(data_dir);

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

    // 13 to 15. Speaker identification, the relay, the end-to-end replay state.
    app.state().try_manage(speaker_state(data_dir));
    register_new<relay::RelayState>(app);
    app.state().try_manage(replay_state(data_dir));

    // 16.
    register_new<tasks::TaskManagerState>(app);
    register_new<screen_awareness::ScreenAwarenessState>(app);
    register_new<recorder::RecorderState>(app);
    register_new<voice_auth::VoiceAuthState>(app);
    app.state().try_manage(std::make_shared<cognitive::CognitiveStateEngine>(db::rfc3339_utc(rt::clock().now())));
    register_new<rewind::RewindState>(app);
    register_new<delegation::DelegationState>(app);
    register_new<composer::ComposerState>(app);

    // 17 and 18.
    app.state().try_manage(budget_state(app));
    register_new<skill_capture::SkillCaptureState>(app);

    // 19. The local MCP gateway: waited for, also when its start throws; it reports its
    // own failures.
    (void)rt::spawn_and_wait([&app] { (void)mcp_host::start_gateway(app); });

    // 20.
    started.push_back(voice_profile_upgrade(app));

    // 21 and 22. Work left over from the last run.
    tasks::recover_after_restart(app);
    planner::restore_plans(app);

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
    started.push_back(monitoring::spawn_monitor_loop(app));

    // 26 and 27.
    apply_screen_awareness_settings(app);
    started.push_back(screen_awareness::spawn_awareness_loop(app));
    started.push_back(patterns::spawn_pattern_loop(app));
    started.push_back(pattern_mining::spawn_mining_loop(app));
    started.push_back(relationships::spawn_relationship_loop(app));
    started.push_back(radar::spawn_radar_loop(app));
    started.push_back(cognitive::spawn_cognitive_loop(app));
    started.push_back(rewind::spawn_rewind_loop(app));

    // 28 to 31.
    remove_capture_files(data_dir);
    trim_rows(app);
    set_telemetry_context(app);
    started.push_back(ollama_status_task(app));
    return {};
}

}  // namespace qir::app

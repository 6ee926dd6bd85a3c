#include "app/startup_tasks.hpp"

#include "core/file_read.hpp"
#include "core/fs_atomic.hpp"
#include "core/json_depth.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/util.hpp"
#include "engines/hosted/ollama.hpp"
#include "engines/hosted/ollama_setup.hpp"
#include "mcp/mcp_supervision.hpp"
#include "packs/skills.hpp"
#include "packs/skills_cdn.hpp"
#include "packs/skills_store.hpp"
#include "shell/app.hpp"
#include "shell/app_loop.hpp"
#include "voice/speaker_id.hpp"
#include "voice/voice_profile.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace qir::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* PRE_V4_LOG = "Voiceprint is pre-v4 (version {}) — rebuilding with speech-trimmed embeddings";
constexpr const char* NO_EMBEDDING_LOG = "Voice profile exists without neural embedding — creating now";
constexpr const char* REBUILD_FAILED_LOG = "Failed to create neural embedding: {}";
constexpr const char* REBUILT_LOG = "Neural voiceprint embedding created";
constexpr const char* VOICEPRINT_NOT_MARKED_LOG = "Could not mark the rebuilt voiceprint: {}";
constexpr const char* CDN_FAILED_LOG = "CDN sync failed (non-fatal): {}";
constexpr const char* CDN_UPDATED_LOG = "CDN sync: updated {} skill packs";
constexpr const char* AUTOSTART_FAILED_LOG = "MCP autostart: {} server(s) did not start: {}";


fs::path profile_folder(shell::App& app) {
    // Without a data folder the base is empty and none of the checks finds anything.
    const auto& data = app.paths().data_dir;
    return data.empty() ? fs::path() : data / "voice-profile";
}

bool has_wav_sample(const fs::path& samples) {
    if (samples.empty()) return false;
    std::error_code ec;
    fs::directory_iterator it(samples, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".wav") return true;
    return false;
}

std::int64_t stored_version(const fs::path& json_file) {
    auto text = file_read::read_own(json_file);
    if (!text) return 0;
    auto document = json_depth::parse(*text);
    if (!document.is_object()) return 0;
    auto member = document.find("version");
    if (member == document.end()) return 0;
    if (member->is_number_unsigned()) {
        auto value = member->get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(value);
    }
    if (member->is_number_integer()) return member->get<std::int64_t>();
    return 0;
}

// Each failure was logged as it came; the start-up says once which servers it runs without.
void log_autostart_failures(const std::vector<mcp::ServerFailure>& failures) {
    if (failures.empty()) return;
    std::vector<std::string> names;
    for (const mcp::ServerFailure& failure : failures) names.push_back(failure.name);
    log::warn(log::APP, AUTOSTART_FAILED_LOG, failures.size(), text::join(names, ", "));
}

}  // namespace

VoiceprintUpgrade decide_voiceprint_upgrade(const VoiceprintFacts& facts) {
    if (!facts.has_samples || !facts.has_json) return VoiceprintUpgrade::None;
    if (!facts.has_bin) return VoiceprintUpgrade::MissingEmbedding;
    return facts.version < voice_profile::VOICEPRINT_VERSION ? VoiceprintUpgrade::PreV4 : VoiceprintUpgrade::None;
}

VoiceprintFacts read_voiceprint_facts(shell::App& app) {
    fs::path folder = profile_folder(app);
    if (folder.empty()) return {};
    VoiceprintFacts facts;
    facts.has_samples = has_wav_sample(folder / "samples");
    facts.has_json = util::path_exists(folder / "voiceprint.json");
    facts.has_bin = util::path_exists(folder / "voiceprint.bin");
    facts.version = stored_version(folder / "voiceprint.json");
    return facts;
}

void run_voice_profile_upgrade(shell::App& app, const VoiceprintBuilder& build) {
    auto facts = read_voiceprint_facts(app);
    switch (decide_voiceprint_upgrade(facts)) {
        case VoiceprintUpgrade::None: return;
        case VoiceprintUpgrade::PreV4: log::info(log::APP, PRE_V4_LOG, facts.version); break;
        case VoiceprintUpgrade::MissingEmbedding: log::info(log::APP, NO_EMBEDDING_LOG); break;
    }
    if (auto built = build(app); !built) {
        log::warn(log::APP, REBUILD_FAILED_LOG, built.error());
        return;
    }
    log::info(log::APP, REBUILT_LOG);
    fs::path json_file = profile_folder(app) / "voiceprint.json";
    auto text = file_read::read_own(json_file);
    if (!text) return;
    auto document = json_depth::parse(*text);
    if (!document.is_object()) return;
    document["version"] = voice_profile::VOICEPRINT_VERSION;
    document["method"] = voice_profile::VOICEPRINT_METHOD;
    // Written beside and renamed over, so a failed write (a full disk) leaves the older
    // document whole; the next start simply tries again.
    if (auto written = fs_atomic::write_file(json_file, document.dump(2)); !written)
        log::warn(log::APP, VOICEPRINT_NOT_MARKED_LOG, written.error());
}

void run_cdn_sync(shell::App& app, const CatalogueSync& sync) {
    auto updated = sync(app);
    if (!updated) {
        log::warn(log::APP, CDN_FAILED_LOG, updated.error());
        return;
    }
    if (*updated == 0) return;
    log::info(log::APP, CDN_UPDATED_LOG, *updated);
    (void)skills::emit_packs_updated(app, *updated);  // the interface re-reads the packs when it next asks
}

rt::Timer voice_profile_upgrade(shell::App& app) { return voice_profile_upgrade(app, speaker_id::create_neural_voiceprint); }

rt::Timer voice_profile_upgrade(shell::App& app, VoiceprintBuilder build) {
    return shell::run_after(app, rt::Duration::zero(), [build = std::move(build)](shell::App& app) { run_voice_profile_upgrade(app, build); });
}

rt::Timer mcp_health_task(shell::App& app) {
    // A restart that fails is logged and announced by the check itself; the statuses are the command's.
    return mcp_health_task(app, [](shell::App& on) { (void)mcp::health_check(on); });
}

rt::Timer mcp_health_task(shell::App& app, McpPass check) {
    return shell::run_every(app, MCP_HEALTH_DELAY, MCP_HEALTH_DELAY, std::move(check));
}

rt::Timer cdn_sync_task(shell::App& app) { return cdn_sync_task(app, skills::sync_from_cdn); }

rt::Timer cdn_sync_task(shell::App& app, CatalogueSync sync) {
    return shell::run_after(app, CDN_SYNC_DELAY, [sync = std::move(sync)](shell::App& app) { run_cdn_sync(app, sync); });
}

rt::Timer mcp_autostart_task(shell::App& app) {
    return mcp_autostart_task(app, [](shell::App& on) { log_autostart_failures(mcp::reconcile_servers(on)); });
}

rt::Timer mcp_autostart_task(shell::App& app, McpPass reconcile) {
    return shell::run_after(app, MCP_AUTOSTART_DELAY, std::move(reconcile));
}

rt::Timer ollama_status_task(shell::App& app) {
    return shell::run_after(app, rt::Duration::zero(), [](shell::App& app) {
        bool running = ollama::is_running();
        bool installed = ollama::is_installed();
        ollama::emit_status(app, running, installed);
    });
}

}  // namespace qir::app

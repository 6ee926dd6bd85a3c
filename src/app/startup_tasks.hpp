#pragma once
// The one-shot tasks that the start-up step starts beside the background loops. Each
// starter spawns one detached run on the async runtime and answers its handle (which the
// application drops: nothing stops these tasks, they end by themselves).
#include "core/result.hpp"
#include "rt/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <functional>

namespace qir::shell {
class App;
}

namespace qir::app {

inline constexpr std::chrono::seconds MCP_HEALTH_DELAY{30};
inline constexpr std::chrono::seconds CDN_SYNC_DELAY{5};
inline constexpr std::chrono::seconds MCP_AUTOSTART_DELAY{3};

// What the voice-profile upgrade found in the profile folder.
struct VoiceprintFacts {
    bool has_bin = false;      // voiceprint.bin exists
    bool has_samples = false;  // samples/ holds an entry with the extension "wav"
    bool has_json = false;     // voiceprint.json exists
    std::int64_t version = 0;  // voiceprint.json's `version`, 0 when it is not an integer
};
enum class VoiceprintUpgrade { None, PreV4, MissingEmbedding };
VoiceprintUpgrade decide_voiceprint_upgrade(const VoiceprintFacts& facts);
// Reads the facts from the "voice-profile" folder of the data folder (nothing is created).
VoiceprintFacts read_voiceprint_facts(shell::App& app);

using VoiceprintBuilder = std::function<Result<void>(shell::App&)>;
// One MCP supervision pass (the health pass, the launch reconcile); each reports what it finds itself.
using McpPass = std::function<void(shell::App&)>;
using CatalogueSync = std::function<Result<std::uint64_t>(shell::App&)>;

// Rebuilds the neural voiceprint when the profile predates it; at once.
rt::Timer voice_profile_upgrade(shell::App& app);
rt::Timer voice_profile_upgrade(shell::App& app, VoiceprintBuilder build);
// The MCP health pass 30 s after the start, then 30 s after each pass ends.
rt::Timer mcp_health_task(shell::App& app);
rt::Timer mcp_health_task(shell::App& app, McpPass check);
// The skill-pack catalogue download 5 s after the start.
rt::Timer cdn_sync_task(shell::App& app);
rt::Timer cdn_sync_task(shell::App& app, CatalogueSync sync);
// Starts the configured MCP servers 3 s after the start.
rt::Timer mcp_autostart_task(shell::App& app);
rt::Timer mcp_autostart_task(shell::App& app, McpPass reconcile);
// Tells the interface once whether Ollama runs and is installed; at once.
rt::Timer ollama_status_task(shell::App& app);

// The bodies, run on the caller's thread.
void run_voice_profile_upgrade(shell::App& app, const VoiceprintBuilder& build);
void run_cdn_sync(shell::App& app, const CatalogueSync& sync);

}  // namespace qir::app

#pragma once
// The hosted providers: their records, default models, where their requests go, which one a
// call uses, and the three commands of the Cloud LLM settings.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::cloud_llm {

// The provider of one hosted call. `endpoint` is the full request address; empty (or the
// provider's public address) means "wherever the settings send this provider".
struct CloudProvider {
    std::string id;
    std::string name;
    std::string endpoint;
    std::string model;
};

CloudProvider anthropic_provider(std::string model);
CloudProvider provider_config(std::string id, std::string name, std::string endpoint, std::string model);
// "anthropic": the API default of the Claude model catalogue (claude_models); "gemini": "gemini-flash-latest"; others "gpt-4o".
std::string default_model(std::string_view provider_id);
// The name shown for a provider id.
std::string provider_name(std::string_view provider_id);

// The provider's public request address; none for "custom" and ids that are not providers.
std::optional<std::string_view> public_endpoint(std::string_view provider_id);
// Where a provider's requests go: its setting "cloud_{id}_base_url" when set, else its public
// address. A custom provider without an address, and an address that is neither https nor
// plain http to this computer, are refused: a key never goes to another vendor or in clear.
Result<std::string> provider_endpoint(shell::App& app, std::string_view provider_id);
// The address of one call: the record's own endpoint, unless it is empty or the provider's
// public address, which stand for provider_endpoint. The same https rule applies.
Result<std::string> effective_endpoint(shell::App& app, const CloudProvider& provider);

// The preferred id when the vault holds its key, else the first of anthropic, openai, gemini,
// custom that has one; none when no key is held. Never fails.
std::optional<std::string> resolve_provider_id(std::string_view preferred);
// The same as a record: model from "cloud_{id}_model" when set, else the default; endpoint
// left empty (resolved per call).
std::optional<CloudProvider> resolve_provider(shell::App& app, std::string_view preferred);

// The provider, model and key of a hosted background analysis (the monitor, the radar, the
// business patterns, relationships, screen awareness and the app-usage routines): the
// provider from "cloud_provider" (else "anthropic"), the model from "cloud_{id}_model" when
// set, else the provider's default, and the key the vault holds for it. None without a key.
struct AnalysisModel {
    CloudProvider provider;
    std::string api_key;
};
std::optional<AnalysisModel> analysis_model(shell::App& app);

// Where a background analysis that may run on this computer (screen awareness, the app-usage
// routines) goes, by "ambient_processing" ("cloud" when absent): "local" and "hybrid" take the
// local engine while its server answers; "local" without it fails with LOCAL_NOT_RUNNING;
// anything else, and "hybrid" without the server, goes to the hosted model.
enum class AnalysisRoute { Local, Hosted };
inline constexpr std::string_view LOCAL_NOT_RUNNING = "Local LLM (Ollama) not running";
Result<AnalysisRoute> ambient_route(shell::App& app);

// Front-end commands.
// cloud_key_available: whether any provider key is stored.
Result<nlohmann::json> cloud_key_available(shell::App& app, const shell::Args& args);
// get_cloud_providers: [{id, configured, model, default_base_url, base_url}] for the four
// providers (model and base_url null when unset, default_base_url null for "custom").
Result<nlohmann::ordered_json> get_cloud_providers(shell::App& app, const shell::Args& args);
// save_cloud_provider {providerId, apiKey, model, baseUrl}: the address and model first (the
// address through the protected-settings guard), the key last, so a refused change stores no key.
Result<nlohmann::json> save_cloud_provider(shell::App& app, const shell::Args& args);

}  // namespace qir::cloud_llm

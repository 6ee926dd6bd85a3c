#include "engines/hosted/cloud_llm_providers.hpp"

#include "core/unicode.hpp"
#include "engines/hosted/claude_models.hpp"
#include "engines/hosted/cloud_keys.hpp"
#include "engines/hosted/ollama.hpp"
#include "protection/guarded_settings.hpp"
#include "protection/security_settings.hpp"
#include "shell/ipc.hpp"
#include "storage/keystore.hpp"
#include "storage/settings.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace qir::cloud_llm {
namespace {

constexpr const char* NO_CUSTOM_ADDRESS = "The custom provider has no address yet. Add its base URL in Settings → Cloud LLM.";
constexpr const char* NOT_A_PROVIDER = "unknown cloud provider: {}";
constexpr const char* INSECURE_ADDRESS =
    "Not sent: the address set for '{}' must use https (plain http only for this computer). Change it in Settings → Cloud LLM.";
constexpr const char* BAD_PROVIDER_ID = "A cloud provider id may only use letters, digits, '.', '_' and '-'.";
constexpr const char* SAVE_NOT_HTTPS = "Not saved: a cloud provider address must use https (plain http only for this computer).";
constexpr const char* SAVE_BAD_KEY = "Not saved: an API key can't contain spaces, line breaks or other hidden characters.";
constexpr std::string_view GEMINI_DEFAULT_MODEL = "gemini-flash-latest";
constexpr std::string_view OPENAI_DEFAULT_MODEL = "gpt-4o";

std::string base_url_key(std::string_view id) { return fmt::format("cloud_{}_base_url", id); }
std::string model_key(std::string_view id) { return fmt::format("cloud_{}_model", id); }

// A key goes into a request header as it is, so it may hold only visible ASCII.
bool is_header_safe(std::string_view key) {
    for (char c : key)
        if (c <= ' ' || c == 0x7f) return false;
    return true;
}

Result<std::string> secure(std::string_view provider_id, std::string address) {
    if (!security_settings::is_secure_provider_address(address)) return fail(fmt::format(INSECURE_ADDRESS, provider_id));
    return address;
}

}  // namespace

CloudProvider anthropic_provider(std::string model) {
    return CloudProvider{"anthropic", provider_name("anthropic"), std::string(security_settings::ANTHROPIC_MESSAGES_URL), std::move(model)};
}

CloudProvider provider_config(std::string id, std::string name, std::string endpoint, std::string model) {
    return CloudProvider{std::move(id), std::move(name), std::move(endpoint), std::move(model)};
}

std::string default_model(std::string_view provider_id) {
    if (provider_id == "anthropic") return claude_models::api_default();
    if (provider_id == "gemini") return std::string(GEMINI_DEFAULT_MODEL);
    return std::string(OPENAI_DEFAULT_MODEL);
}

std::string provider_name(std::string_view provider_id) {
    if (provider_id == "anthropic") return "Claude (Anthropic)";
    if (provider_id == "openai") return "OpenAI";
    if (provider_id == "gemini") return "Google Gemini";
    if (provider_id == "custom") return "Custom endpoint";
    return std::string(provider_id);
}

std::optional<std::string_view> public_endpoint(std::string_view provider_id) {
    if (provider_id == "anthropic") return security_settings::ANTHROPIC_MESSAGES_URL;
    if (provider_id == "openai") return security_settings::OPENAI_CHAT_URL;
    if (provider_id == "gemini") return security_settings::GEMINI_CHAT_URL;
    return std::nullopt;
}

Result<std::string> provider_endpoint(shell::App& app, std::string_view provider_id) {
    if (!cloud_keys::is_provider_id(provider_id)) return fail(fmt::format(NOT_A_PROVIDER, provider_id));
    if (auto set = settings::get_string(app, base_url_key(provider_id))) {
        std::string address(unicode::trim_white_space(*set));
        if (!address.empty()) return secure(provider_id, std::move(address));
    }
    auto address = public_endpoint(provider_id);
    if (!address) return fail(NO_CUSTOM_ADDRESS);
    return std::string(*address);
}

Result<std::string> effective_endpoint(shell::App& app, const CloudProvider& provider) {
    auto fixed = public_endpoint(provider.id);
    if (provider.endpoint.empty() || (fixed && provider.endpoint == *fixed)) return provider_endpoint(app, provider.id);
    return secure(provider.id, provider.endpoint);
}

std::optional<std::string> resolve_provider_id(std::string_view preferred) {
    if (cloud_keys::is_provider_id(preferred) && has_api_key(preferred)) return std::string(preferred);
    for (std::string_view id : cloud_keys::PROVIDER_IDS)
        if (has_api_key(id)) return std::string(id);
    return std::nullopt;
}

std::optional<CloudProvider> resolve_provider(shell::App& app, std::string_view preferred) {
    auto id = resolve_provider_id(preferred);
    if (!id) return std::nullopt;
    std::string model = settings::get_string(app, model_key(*id)).value_or("");
    model = std::string(unicode::trim_white_space(model));
    return CloudProvider{*id, provider_name(*id), "", model.empty() ? default_model(*id) : model};
}

std::optional<AnalysisModel> analysis_model(shell::App& app) {
    std::string id = settings::get_string(app, "cloud_provider").value_or("");
    if (id.empty()) id = "anthropic";
    auto key = provider_api_key(id);
    if (!key || key->empty()) return std::nullopt;
    std::string model(unicode::trim_white_space(settings::get_string(app, model_key(id)).value_or("")));
    if (model.empty()) model = default_model(id);
    CloudProvider provider = id == "anthropic" ? anthropic_provider(model) : provider_config(id, id, "", model);
    return AnalysisModel{std::move(provider), std::move(*key)};
}

Result<AnalysisRoute> ambient_route(shell::App& app) {
    const std::string mode = settings::get_string(app, "ambient_processing").value_or("cloud");
    if (mode != "local" && mode != "hybrid") return AnalysisRoute::Hosted;
    if (ollama::is_running()) return AnalysisRoute::Local;
    if (mode == "local") return fail(std::string(LOCAL_NOT_RUNNING));
    return AnalysisRoute::Hosted;
}

Result<nlohmann::json> cloud_key_available(shell::App&, const shell::Args&) { return any_cloud_key(); }

Result<nlohmann::ordered_json> get_cloud_providers(shell::App& app, const shell::Args&) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (std::string_view id : cloud_keys::PROVIDER_IDS) {
        auto model = settings::get_string(app, model_key(id));
        nlohmann::ordered_json entry;
        entry["id"] = id;
        entry["configured"] = has_api_key(id);
        entry["model"] = model && !model->empty() ? nlohmann::ordered_json(*model) : nlohmann::ordered_json(nullptr);
        // The page saves the default address when its field is empty, so it learns it here
        // rather than keeping a copy of its own; the saved address fills the custom form, whose
        // save would otherwise replace it with an empty one.
        auto fixed = public_endpoint(id);
        entry["default_base_url"] = fixed ? nlohmann::ordered_json(std::string(*fixed)) : nlohmann::ordered_json(nullptr);
        auto address = settings::get_string(app, base_url_key(id));
        entry["base_url"] = address && !address->empty() ? nlohmann::ordered_json(*address) : nlohmann::ordered_json(nullptr);
        out.push_back(std::move(entry));
    }
    return out;
}

Result<nlohmann::json> save_cloud_provider(shell::App& app, const shell::Args& args) {
    auto provider_id = TRY(args.text("providerId"));
    auto api_key = TRY(args.text("apiKey"));
    auto model = TRY(args.text("model"));
    auto base_url = TRY(args.text("baseUrl"));
    if (!security_settings::is_valid_identifier(provider_id) || provider_id.find('@') != std::string::npos)
        return fail(BAD_PROVIDER_ID);
    // Keys under any other id could never be listed, used or removed again.
    if (!cloud_keys::is_provider_id(provider_id)) return fail(fmt::format(NOT_A_PROVIDER, provider_id));
    std::string key(unicode::trim_white_space(api_key));
    if (!is_header_safe(key)) return fail(SAVE_BAD_KEY);
    std::string address(unicode::trim_white_space(base_url));
    if (!address.empty() && !security_settings::is_secure_provider_address(address)) return fail(SAVE_NOT_HTTPS);

    // An empty address keeps the stored one, as an empty key keeps the stored key: a form that
    // never showed the address (the first-run wizard) must not undo an owner-approved one.
    if (!address.empty()) TRY_VOID(settings::set_string(app, base_url_key(provider_id), address));
    TRY_VOID(settings::set_string(app, model_key(provider_id), std::string(unicode::trim_white_space(model))));
    if (!key.empty()) TRY_VOID(keystore::set_secret(cloud_keys::api_key_entry(provider_id), key));
    return nullptr;
}

}  // namespace qir::cloud_llm

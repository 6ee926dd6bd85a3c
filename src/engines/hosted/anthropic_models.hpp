#pragma once
// The live list of the models that the saved Anthropic API key may use (anthropic_list_models),
// of which the Claude model catalogue's API list (claude_models) is the offline fallback.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::anthropic_models {

inline constexpr std::string_view NO_KEY = "No Anthropic API key saved.";
inline constexpr std::string_view CLIENT_FAILED = "Could not set up the model request: {}";
inline constexpr std::string_view UNREACHABLE = "Could not reach Anthropic: {}";
inline constexpr std::string_view UNREADABLE_BODY = "Could not read the model list: {}";
inline constexpr std::string_view KEY_REJECTED = "Anthropic rejected the saved API key.";
inline constexpr std::string_view HTTP_STATUS = "Anthropic returned HTTP {} for the model list.";
inline constexpr std::string_view UNEXPECTED_PAGE = "unexpected models response: {}";
inline constexpr std::size_t MAX_PAGES = 5;
inline constexpr std::chrono::seconds PAGE_LIMIT{15};

struct AnthropicModelEntry {
    std::string id;
    std::string display_name;
    std::string created_at;
};

struct AnthropicModelList {
    std::optional<std::string> key_fingerprint;
    std::vector<AnthropicModelEntry> models;  // empty whenever error is set
    std::optional<std::string> error;
};
// {keyFingerprint, models [{id, displayName, createdAt}], error}, in that order.
nlohmann::ordered_json to_json(const AnthropicModelList& list);

// The first 8 bytes of the key's SHA-256, as 16 lower-case hexadecimal digits.
std::string key_fingerprint(std::string_view key);

// Pages through "{models_url}?limit=1000[&after_id=…]" (at most MAX_PAGES) with the key.
// No key, or an empty one: no request.
AnthropicModelList list_models_at(const std::string& models_url, const std::optional<std::string>& key);
// The same for the key saved for "anthropic", at the Anthropic provider's address (its
// "cloud_anthropic_base_url" when one is set: https, or plain http to this computer).
AnthropicModelList list_anthropic_models(shell::App& app);

// Front-end command anthropic_list_models: always an AnthropicModelList; failures in its error.
Result<nlohmann::ordered_json> anthropic_list_models(shell::App& app, const shell::Args& args);

}  // namespace qir::anthropic_models

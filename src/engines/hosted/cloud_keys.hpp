#pragma once
// The hosted providers' API keys, kept in the secret vault as "cloud.{id}.api_key".
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::cloud_keys {

// The provider ids, compared exactly (case-sensitive).
inline constexpr std::array<std::string_view, 4> PROVIDER_IDS{"anthropic", "openai", "gemini", "custom"};

bool is_provider_id(std::string_view id);
// The vault entry that holds a provider's key.
std::string api_key_entry(std::string_view provider_id);

// Command body of `remove_cloud_api_key` (argument providerId): removes the provider's key and
// answers null, also when nothing was stored or the removal failed (that is only logged).
Result<nlohmann::json> remove_cloud_api_key(shell::App& app, const shell::Args& args);

}  // namespace qir::cloud_keys

namespace qir::cloud_llm {

// The one way to a provider's API key: the vault entry "cloud.{id}.api_key" as stored, or none
// (also when the vault cannot be read). Keys never come from the plain settings.
std::optional<std::string> provider_api_key(std::string_view provider_id);
// Whether the vault holds the provider's key; false when it cannot be read.
bool has_api_key(std::string_view provider_id);
// Whether the vault holds an entry of that name; never fails.
bool secret_exists(const std::string& name);
// Whether any of the four providers has a key.
bool any_cloud_key();

}  // namespace qir::cloud_llm

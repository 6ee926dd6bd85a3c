#include "engines/hosted/cloud_keys.hpp"

#include "shell/ipc.hpp"
#include "storage/keystore.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace qir::cloud_keys {

bool is_provider_id(std::string_view id) { return std::ranges::find(PROVIDER_IDS, id) != PROVIDER_IDS.end(); }

std::string api_key_entry(std::string_view provider_id) { return fmt::format("cloud.{}.api_key", provider_id); }

Result<nlohmann::json> remove_cloud_api_key(shell::App&, const shell::Args& args) {
    auto provider_id = TRY(args.text("providerId"));
    if (!is_provider_id(provider_id)) return fail(fmt::format("unknown cloud provider: {}", provider_id));
    keystore::remove_secret_logged(api_key_entry(provider_id));
    return nullptr;
}

}  // namespace qir::cloud_keys

namespace qir::cloud_llm {

std::optional<std::string> provider_api_key(std::string_view provider_id) {
    return keystore::get_secret(cloud_keys::api_key_entry(provider_id));
}

bool has_api_key(std::string_view provider_id) { return secret_exists(cloud_keys::api_key_entry(provider_id)); }

bool secret_exists(const std::string& name) {
    auto value = keystore::lookup_secret(name);
    return value && value->has_value();
}

bool any_cloud_key() { return std::ranges::any_of(cloud_keys::PROVIDER_IDS, [](std::string_view id) { return has_api_key(id); }); }

}  // namespace qir::cloud_llm

#include "mcp/mcp_credentials.hpp"

#include "core/util.hpp"
#include "mcp/known_sites.hpp"
#include "storage/keystore.hpp"
#include "storage/settings.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace qir::mcp {
namespace {

using nlohmann::json;

constexpr const char* BAD_VARIABLE =
    "\"{}\" can't be a credential name: use letters, digits and \"_\" only, not starting with a digit.";
constexpr const char* DIFFERENT_ADDRESS = "That site already has a WordPress connection to a different address.";
constexpr const char* NOT_YOUR_SITE = "That site isn't one of your sites.";
constexpr const char* CANNOT_COPY = "This credential can't be copied.";
constexpr const char* ALREADY_STORED = "That site already has a stored WordPress token.";
constexpr const char* NO_SAVED_TOKEN = "No saved token to copy.";
constexpr const char* NOT_VERIFIED = "The copied token could not be verified.";
constexpr std::string_view UNASSIGNED_WORDPRESS = "wordpress-site";
constexpr std::string_view SITE_SERVER_PREFIX = "wordpress-site@";

}  // namespace

bool is_valid_variable_name(std::string_view name) {
    if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

Result<std::string> server_secret_entry(std::string_view server_id, std::string_view variable) {
    if (!is_valid_variable_name(variable)) return fail(fmt::format(BAD_VARIABLE, variable));
    return fmt::format("mcp.{}.{}", server_id, variable);
}

Result<void> store_credential(const std::string& server_id, const std::string& variable, const std::string& value) {
    std::string entry = TRY(server_secret_entry(server_id, variable));
    return keystore::set_secret(entry, value);
}

std::optional<std::string> read_server_secret(const std::string& server_id, const std::string& variable) {
    auto entry = server_secret_entry(server_id, variable);
    if (!entry) return std::nullopt;
    return keystore::get_secret(*entry);
}

bool has_server_secret(const std::string& server_id, const std::string& variable) {
    auto entry = server_secret_entry(server_id, variable);
    if (!entry) return false;
    auto value = keystore::lookup_secret(*entry);
    return value && value->has_value();
}

void delete_server_secret(const std::string& server_id, const std::string& variable) {
    if (auto entry = server_secret_entry(server_id, variable)) keystore::remove_secret_logged(*entry);
}

std::optional<std::string> server_url_in_settings(const json& servers, std::string_view server_id) {
    if (!servers.is_array()) return std::nullopt;
    for (const json& entry : servers) {
        if (!entry.is_object()) continue;
        auto id = entry.find("id");
        if (id == entry.end() || !id->is_string() || id->get_ref<const std::string&>() != server_id) continue;
        auto url = entry.find("url");
        if (url == entry.end() || !url->is_string()) return std::string();
        return std::string(util::trim_ascii(url->get_ref<const std::string&>()));
    }
    return std::nullopt;
}

Result<std::string> require_saved_token(const std::optional<std::string>& token) {
    if (!token) return fail(NO_SAVED_TOKEN);
    return *token;
}

bool same_site_domain(std::string_view a, std::string_view b) {
    auto first = clients::normalize_site_domain(a);
    auto second = clients::normalize_site_domain(b);
    return first && second && *first == *second;
}

Result<void> copy_credential(const CopyContext& context, const std::string& from_server, const std::string& to_server, const std::string& key) {
    // 1.
    auto target_url = server_url_in_settings(context.servers, to_server);
    if (target_url && !target_url->empty() && server_url_in_settings(context.servers, UNASSIGNED_WORDPRESS) != *target_url)
        return fail(DIFFERENT_ADDRESS);
    // 2.
    if (!to_server.starts_with(SITE_SERVER_PREFIX)) return fail(NOT_YOUR_SITE);
    std::string domain = to_server.substr(SITE_SERVER_PREFIX.size());
    if (clients::normalize_site_domain(domain) != domain || !is_known_site(context.clients, context.connected, context.client_id, domain))
        return fail(NOT_YOUR_SITE);
    // 3.
    if (from_server != UNASSIGNED_WORDPRESS || key != WORDPRESS_TOKEN_VARIABLE) return fail(CANNOT_COPY);
    const std::string target = TRY(server_secret_entry(to_server, key));
    const std::string source = TRY(server_secret_entry(from_server, key));
    // 4.
    auto existing = TRY(keystore::read_secret(target));
    if (existing) return fail(ALREADY_STORED);
    // 5.
    std::string token = TRY(require_saved_token(TRY(keystore::read_secret(source))));
    // 6.
    TRY_VOID(keystore::set_secret(target, token));
    // 7. The vault takes other writers meanwhile: reading back is what confirms the copy.
    auto written = TRY(keystore::read_secret(target));
    if (written != token) return fail(NOT_VERIFIED);
    return {};
}

std::vector<std::string> check_credentials(const std::string& server_id, const std::vector<std::string>& keys) {
    std::vector<std::string> present;
    for (const std::string& key : keys)
        if (has_server_secret(server_id, key)) present.push_back(key);
    return present;
}

void delete_server_credentials(const std::string& server_id, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) delete_server_secret(server_id, key);
}

CopyContext copy_context(shell::App& app) {
    CopyContext context;
    json document = settings::read_qir_settings(app);
    if (document.is_object())
        if (auto servers = document.find("mcpServers"); servers != document.end()) context.servers = *servers;
    context.clients = clients::clients_or_empty(app);
    context.connected = clients::connected_sites(app);
    context.client_id = settings::active_client_id(app);
    return context;
}

}  // namespace qir::mcp

// The security review of the MCP servers in the interface's settings document: which
// servers a new version of the document turns on or changes (a weakening change, since
// tools then reach new programs, addresses and secrets) and which it turns off or changes.
#include "protection/security_settings_mcp.hpp"

#include "core/json_depth.hpp"
#include "core/json_member.hpp"
#include "core/url.hpp"
#include "storage/clients.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

namespace qir::security_settings {
namespace {

using nlohmann::json;

constexpr std::string_view SITE_SERVER_PREFIX = "wordpress-site@";

const std::vector<KnownMcpServer>& catalogue() {
    // The maker's product-catalogue connector would stand third; its entry is not known
    // here, so that server is reviewed like any server the user added.
    static const std::vector<KnownMcpServer> entries = [] {
        auto bundled = [](std::string_view id, std::string_view script, std::vector<std::string_view> keys, bool core) {
            KnownMcpServer entry{id, "stdio", "node", {script}, std::nullopt, std::move(keys), {}};
            entry.core = core;
            return entry;
        };
        auto npx = [](std::string_view id, std::vector<std::string_view> args, std::vector<std::string_view> keys, bool user_arguments) {
            KnownMcpServer entry{id, "stdio", "npx", std::move(args), std::nullopt, std::move(keys), {}};
            entry.user_arguments = user_arguments;
            return entry;
        };
        std::vector<KnownMcpServer> list;
        list.push_back(bundled("web-search", "__BUNDLED__/mcp-servers/dist/web-search.mjs", {}, true));
        list.push_back(bundled("system-automation", "__BUNDLED__/mcp-servers/dist/system-automation.mjs", {}, true));
        list.push_back(bundled("google-insights", "__BUNDLED__/mcp-servers/dist/google-insights.mjs", {"PAGESPEED_API_KEY"}, false));
        list.push_back(bundled("google-ads", "__BUNDLED__/mcp-servers/dist/google-ads.mjs",
                               {"GOOGLE_ADS_DEVELOPER_TOKEN", "GOOGLE_ADS_CLIENT_SECRET", "GOOGLE_ADS_REFRESH_TOKEN"}, false));
        list.push_back(bundled("linkedin-ads", "__BUNDLED__/mcp-servers/dist/linkedin-ads.mjs",
                               {"LINKEDIN_CLIENT_SECRET", "LINKEDIN_ACCESS_TOKEN"}, false));
        list.push_back(bundled("meta-ads", "__BUNDLED__/mcp-servers/dist/meta-ads.mjs", {"META_ACCESS_TOKEN"}, false));
        list.push_back(bundled("adobe-cc", "__BUNDLED__/mcp-servers/dist/adobe-creative-cloud.mjs", {}, false));
        list.push_back(KnownMcpServer{"ableton-live", "http", "", {}, "http://127.0.0.1:3350/mcp", {}, {}});
        KnownMcpServer site{"wordpress-site", "http", "", {}, std::nullopt, {"MCP_AUTH_TOKEN"}, {}};
        site.site_bridge = true;
        list.push_back(site);
        list.push_back(npx("filesystem", {"-y", "@modelcontextprotocol/server-filesystem@2026.8.31", "/Users"}, {}, true));
        list.push_back(npx("github", {"-y", "@modelcontextprotocol/server-github@2025.4.8"}, {"GITHUB_PERSONAL_ACCESS_TOKEN"}, false));
        list.push_back(npx("slack", {"-y", "@modelcontextprotocol/server-slack@2025.4.25"}, {"SLACK_BOT_TOKEN"}, false));
        list.push_back(npx("postgres", {"-y", "@modelcontextprotocol/server-postgres@0.6.2", "postgresql://localhost/mydb"}, {}, true));
        list.push_back(npx("brave-search", {"-y", "@modelcontextprotocol/server-brave-search@0.6.2"}, {"BRAVE_API_KEY"}, false));
        list.push_back(npx("memory", {"-y", "@modelcontextprotocol/server-memory@2026.8.31"}, {}, false));
        return list;
    }();
    return entries;
}

// The domain of a per-site WordPress server id when it is in canonical form.
std::optional<std::string> site_domain_of(std::string_view id) {
    if (!id.starts_with(SITE_SERVER_PREFIX)) return std::nullopt;
    auto domain = id.substr(SITE_SERVER_PREFIX.size());
    auto canonical = clients::normalize_site_domain(domain);
    if (!canonical || *canonical != domain) return std::nullopt;
    return std::string(domain);
}

McpServerReview review_form(const json& entry) {
    McpServerReview form;
    form.id = json_member::text(entry, "id").value_or("");
    if (auto it = entry.find("enabled"); it != entry.end() && it->is_boolean()) form.enabled = it->get<bool>();
    form.transport = json_member::text(entry, "transport").value_or("stdio");
    form.command = json_member::text(entry, "command").value_or("");
    form.url = json_member::text(entry, "url").value_or("");
    if (auto it = entry.find("args"); it != entry.end() && it->is_array())
        for (const auto& arg : *it)
            if (arg.is_string()) form.args.push_back(arg.get<std::string>());
    const KnownMcpServer* known = known_mcp_server(form.id);
    if (auto it = entry.find("envVars"); it != entry.end() && it->is_object())
        for (const auto& [name, value] : it->items()) {
            if (!value.is_string() || value.get_ref<const std::string&>().empty()) continue;
            if (known && std::find(known->app_env.begin(), known->app_env.end(), name) != known->app_env.end()) continue;
            form.envVars.emplace(name, value.get<std::string>());
        }
    if (auto it = entry.find("secureKeys"); it != entry.end() && it->is_array())
        for (const auto& key : *it)
            if (key.is_string()) form.secureKeys.insert(key.get<std::string>());
    return form;
}

std::vector<const McpServerReview*> enabled_with_id(const std::vector<McpServerReview>& servers, std::string_view id) {
    std::vector<const McpServerReview*> found;
    for (const auto& server : servers)
        if (server.enabled && server.id == id) found.push_back(&server);
    return found;
}

// F may have dropped environment variables, never added or changed one.
bool env_within(const McpServerReview& form, const McpServerReview& old_form) {
    return std::all_of(form.envVars.begin(), form.envVars.end(), [&](const auto& variable) {
        auto it = old_form.envVars.find(variable.first);
        return it != old_form.envVars.end() && it->second == variable.second;
    });
}

// True when the address's host (with its port when one is named) is the site `domain`.
bool url_names_domain(std::string_view address, std::string_view domain) {
    auto parsed = url::parse(address, url::Schemes::Any);
    if (!parsed || !parsed->host || parsed->host->empty()) return false;
    const std::string& host = *parsed->host;
    auto canonical = clients::normalize_site_domain(parsed->port ? host + ":" + *parsed->port : host);
    return canonical && *canonical == domain;
}

}  // namespace

bool identical(const McpServerReview& a, const McpServerReview& b) {
    return a.transport == b.transport && a.command == b.command && a.args == b.args && a.url == b.url &&
           a.envVars == b.envVars && a.secureKeys == b.secureKeys;
}

const KnownMcpServer* known_mcp_server(std::string_view id) {
    std::string_view lookup = site_domain_of(id) ? std::string_view("wordpress-site") : id;
    for (const auto& entry : catalogue())
        if (entry.id == lookup) return &entry;
    return nullptr;
}

bool matches_catalogue(const KnownMcpServer& entry, const McpServerReview& form) {
    if (form.transport != entry.transport || form.command != entry.command) return false;
    if (!std::equal(form.args.begin(), form.args.end(), entry.args.begin(), entry.args.end())) return false;
    if (!entry.site_bridge && form.url != entry.url.value_or("")) return false;
    std::set<std::string> keys(entry.secure_keys.begin(), entry.secure_keys.end());
    return form.secureKeys == keys;
}

std::vector<McpServerReview> mcp_servers(std::optional<std::string_view> document) {
    std::vector<McpServerReview> servers;
    if (!document) return servers;
    auto doc = json_depth::parse(*document);
    if (!doc.is_object()) return servers;
    auto list = doc.find("mcpServers");
    if (list == doc.end() || !list->is_array()) return servers;
    for (const auto& entry : *list)
        if (entry.is_object()) servers.push_back(review_form(entry));
    return servers;
}

std::vector<std::size_t> mcp_positions_on_or_changed(std::optional<std::string_view> old_doc, std::optional<std::string_view> new_doc) {
    auto old_servers = mcp_servers(old_doc);
    auto new_servers = mcp_servers(new_doc);
    std::vector<std::size_t> positions;
    for (std::size_t position = 0; position < new_servers.size(); ++position) {
        const McpServerReview& form = new_servers[position];
        if (!form.enabled) continue;
        auto old_forms = enabled_with_id(old_servers, form.id);
        if (std::any_of(old_forms.begin(), old_forms.end(), [&](auto* old) { return identical(*old, form); })) continue;

        const KnownMcpServer* known = known_mcp_server(form.id);
        // A catalogue server in its catalogue form that only dropped variables is the same server.
        if (known && !known->user_arguments && matches_catalogue(*known, form) && !old_forms.empty() &&
            std::any_of(old_forms.begin(), old_forms.end(), [&](auto* old) {
                return env_within(form, *old) && (!known->site_bridge || old->url == form.url);
            }))
            continue;
        // Servers the application itself offers in their catalogue form.
        if (known && (known->catalogue_form_allowed || (known->core && !old_doc)) && matches_catalogue(*known, form) &&
            form.envVars.empty() && form.url == known->url.value_or(""))
            continue;
        // A per-site WordPress server that takes over the generic one for the same site.
        if (auto domain = site_domain_of(form.id)) {
            auto generic = enabled_with_id(old_servers, "wordpress-site");
            if (std::any_of(generic.begin(), generic.end(),
                            [&](auto* old) { return identical(*old, form) && url_names_domain(old->url, *domain); }))
                continue;
        }
        positions.push_back(position);
    }
    return positions;
}

std::vector<std::string> mcp_servers_on_or_changed(std::optional<std::string_view> old_doc, std::optional<std::string_view> new_doc) {
    auto new_servers = mcp_servers(new_doc);
    std::vector<std::string> ids;
    for (std::size_t position : mcp_positions_on_or_changed(old_doc, new_doc)) ids.push_back(new_servers[position].id);
    return ids;
}

std::vector<std::string> mcp_servers_off_or_changed(std::optional<std::string_view> old_doc, std::optional<std::string_view> new_doc) {
    auto old_servers = mcp_servers(old_doc);
    auto new_servers = mcp_servers(new_doc);
    std::vector<std::string> ids;
    for (const auto& old : old_servers) {
        if (!old.enabled) continue;
        auto kept = enabled_with_id(new_servers, old.id);
        if (std::none_of(kept.begin(), kept.end(), [&](auto* form) { return identical(*form, old); })) ids.push_back(old.id);
    }
    return ids;
}

}  // namespace qir::security_settings

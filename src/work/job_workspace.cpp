#include "work/job_workspace.hpp"

#include "core/json_depth.hpp"
#include "core/json_member.hpp"
#include "core/unicode.hpp"
#include "mcp/known_sites.hpp"
#include "packs/skills_text.hpp"
#include "storage/settings.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

namespace qir::job_workspace {

std::optional<std::string> store_string(shell::App& app, const std::string& key) { return settings::get_string(app, key); }

std::string squash_name(std::string_view text) {
    const std::string lower = unicode::to_lower(text);
    std::string kept;
    for (std::size_t at = 0; at < lower.size();) {
        const std::size_t start = at;
        auto cp = unicode::next_code_point(lower, at);
        if (cp && skills::text::is_alphanumeric(*cp)) kept.append(lower, start, at - start);
    }
    return kept;
}

std::optional<std::string> site_key(std::string_view word) {
    std::string host = unicode::to_lower(word);
    if (auto scheme = host.find("://"); scheme != std::string::npos) host.erase(0, scheme + 3);
    if (auto slash = host.find('/'); slash != std::string::npos) host.resize(slash);
    if (host.starts_with("www.")) host.erase(0, 4);
    // Trailing punctuation of the sentence ("acme.com,") is not part of the address.
    std::size_t end = 0;
    for (std::size_t at = 0; at < host.size();) {
        auto cp = unicode::next_code_point(host, at);
        if (cp && skills::text::is_alphanumeric(*cp)) end = at;
    }
    host.resize(end);
    auto last_dot = host.rfind('.');
    if (last_dot == std::string::npos) return std::nullopt;
    return squash_name(std::string_view(host).substr(0, last_dot));
}

std::optional<workspaces::WorkspaceEntry> read_workspace_entry(const nlohmann::json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
    auto text = [&](const char* name) { return json_member::text(entry, name).value_or(""); };
    auto hidden = entry.find("hidden");
    return workspaces::WorkspaceEntry{id->get<std::string>(), text("name"), text("path"),
                               hidden != entry.end() && hidden->is_boolean() && hidden->get<bool>()};
}

std::vector<workspaces::WorkspaceEntry> visible_workspaces(shell::App& app) {
    std::vector<workspaces::WorkspaceEntry> visible;
    auto text = settings::get_string(app, "qir_workspaces");
    if (!text) return visible;
    auto doc = json_depth::parse(*text);
    if (!doc.is_object()) return visible;
    auto list = doc.find("workspaces");
    if (list == doc.end() || !list->is_array()) return visible;
    for (const auto& raw : *list) {
        auto entry = read_workspace_entry(raw);
        std::error_code ec;
        if (entry && !entry->hidden && !entry->path.empty() && std::filesystem::is_directory(entry->path, ec))
            visible.push_back(std::move(*entry));
    }
    return visible;
}

SiteScope site_scope(shell::App& app) { return {clients::clients_or_empty(app), clients::connected_sites(app)}; }

bool in_site_scope(const SiteScope& scope, std::string_view domain) {
    return mcp::is_known_site(scope.clients, scope.connected, std::nullopt, domain);
}

std::string site_label(std::string_view name, std::string_view domain) {
    std::string kept;
    std::size_t at = 0;
    while (at < name.size()) {
        const std::size_t start = at;
        auto c = unicode::next_code_point(name, at);
        if (!c) continue;  // a malformed byte is dropped
        bool control = *c <= 0x1F || (*c >= 0x7F && *c <= 0x9F);
        if (!control) kept.append(name.substr(start, at - start));
    }
    std::string label(unicode::first_chars(unicode::trim_white_space(kept), MAX_LABEL_CHARS));
    return label.empty() ? std::string(domain) : label;
}

}  // namespace qir::job_workspace

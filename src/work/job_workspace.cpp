#include "work/job_workspace.hpp"

#include "core/json_depth.hpp"
#include "core/json_member.hpp"
#include "storage/settings.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

namespace qir::job_workspace {

std::optional<std::string> store_string(shell::App& app, const std::string& key) { return settings::get_string(app, key); }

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

}  // namespace qir::job_workspace

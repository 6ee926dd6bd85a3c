#include "work/workspaces.hpp"

#include "core/json_depth.hpp"
#include "core/json_member.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "protection/fs_scope.hpp"
#include "shell/app.hpp"
#include "storage/settings.hpp"
#include "storage/workspace_list.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace qir::workspaces {
namespace {

namespace fs = std::filesystem;

constexpr const char* ADD_REQUESTED_LOG = "[workspaces] asked the owner to add {} as a workspace";
constexpr const char* ADD_REFUSED_LOG = "[workspaces] refused a model-proposed workspace at {}: a sensitive folder";

// Folders a model may never propose, compared lower-cased with "/" separators: exactly these...
constexpr std::string_view SENSITIVE_FOLDERS[] = {
    "", "/users", "/home", "/var", "/private", "/opt", "c:", "c:/users",
    "/root", "/mnt", "/media", "/srv",
};
// ...and these with everything below them.
constexpr std::string_view SENSITIVE_TREES[] = {
    "/etc", "/system", "/usr", "/bin", "/sbin", "/private/etc", "/library", "c:/windows", "c:/program files", "c:/programdata",
    "/proc", "/sys", "/dev", "/boot", "/run", "/lib", "/lib64", "/snap",
};
// First components below the home folder that hold the user's settings and secrets.
constexpr std::string_view SENSITIVE_HOME_FOLDERS[] = {"library", "appdata"};

// The path's components without the empty one that a trailing separator leaves.
std::vector<fs::path> components(const fs::path& path) {
    std::vector<fs::path> parts;
    for (const auto& part : path)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

// `path` is `base` or lies below it, compared by whole components.
bool within(const fs::path& path, const fs::path& base) {
    auto p = components(path), b = components(base);
    return b.size() <= p.size() && std::equal(b.begin(), b.end(), p.begin());
}

// The comparison text of the deny lists.
std::string comparison_text(const fs::path& path) {
    std::string text = text::ascii_lower(unicode::lossy_utf8(path.native()));
    std::replace(text.begin(), text.end(), '\\', '/');
    while (text.starts_with("//?/")) text.erase(0, 4);
    while (text.ends_with('/')) text.pop_back();
    return text;
}

bool is_sensitive(const fs::path& requested, const fs::path& data_dir, const std::optional<fs::path>& home) {
    fs::path resolved = workspace_list::resolve_path(requested);
    if (workspace_list::is_root_or_home_ancestor(resolved, home)) return true;
    if (!data_dir.empty()) {
        fs::path data = workspace_list::resolve_path(data_dir);
        if (within(resolved, data) || within(data, resolved)) return true;
    }
    if (home) {
        fs::path real_home = workspace_list::resolve_path(*home);
        auto below = components(resolved), base = components(real_home);
        if (below.size() > base.size() && within(resolved, real_home)) {
            std::string first = text::ascii_lower(unicode::lossy_utf8(below[base.size()].native()));
            if (first.starts_with('.')) return true;
            for (auto name : SENSITIVE_HOME_FOLDERS)
                if (first == name) return true;
        }
    }
    std::string text = comparison_text(resolved);
    for (auto folder : SENSITIVE_FOLDERS)
        if (text == folder) return true;
    for (auto tree : SENSITIVE_TREES)
        if (text == tree || (text.starts_with(tree) && text.size() > tree.size() && text[tree.size()] == '/')) return true;
    return false;
}

}  // namespace

std::optional<ActiveWorkspace> workspace_from_entry(const nlohmann::json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto path = json_member::text(entry, "path");
    std::error_code ec;
    if (!path || !fs::is_directory(*path, ec)) return std::nullopt;
    return ActiveWorkspace{*path, json_member::text(entry, "id"), json_member::text(entry, "name").value_or("")};
}

namespace {

// The stored registry {"workspaces": [...], "activeWorkspaceId": ...} when it holds a list.
std::optional<nlohmann::json> stored_registry(shell::App& app) {
    auto text = settings::get_string(app, "qir_workspaces");
    if (!text) return std::nullopt;
    auto doc = json_depth::parse(*text);
    if (!doc.is_object()) return std::nullopt;
    auto list = doc.find("workspaces");
    if (list == doc.end() || !list->is_array()) return std::nullopt;
    return doc;
}

}  // namespace

std::optional<ActiveWorkspace> workspace_by_id(shell::App& app, std::string_view id) {
    auto doc = stored_registry(app);
    if (!doc) return std::nullopt;
    for (const nlohmann::json& entry : (*doc)["workspaces"])
        if (entry.is_object() && json_member::text(entry, "id") == id) return workspace_from_entry(entry);
    return std::nullopt;
}

std::optional<ActiveWorkspace> active_workspace(shell::App& app) {
    auto registry = stored_registry(app);
    if (!registry) return std::nullopt;
    const nlohmann::json& doc = *registry;
    auto list = doc.find("workspaces");
    if (auto active = json_member::text(doc, "activeWorkspaceId")) {
        if (list->empty()) return std::nullopt;
        auto named = std::find_if(list->begin(), list->end(), [&](const nlohmann::json& entry) {
            return entry.is_object() && json_member::text(entry, "id") == *active;
        });
        if (named != list->end())
            if (auto found = workspace_from_entry(*named)) return found;
    }
    for (auto it = list->rbegin(); it != list->rend(); ++it)
        if (auto found = workspace_from_entry(*it)) return found;
    return std::nullopt;
}

bool is_registered(shell::App& app, std::string_view path) {
    const std::string wanted = fs_scope::normalize_lexically(path);
    return std::ranges::any_of(workspace_list::registered_paths(settings::get_string(app, "qir_workspaces")),
                               [&](const std::string& registered) { return fs_scope::normalize_lexically(registered) == wanted; });
}

bool request_workspace_add(shell::App& app, const std::string& path, const std::string& name) {
    auto registered = workspace_list::registered_paths(settings::get_string(app, "qir_workspaces"));
    if (std::find(registered.begin(), registered.end(), path) != registered.end()) return true;
    if (is_sensitive(path, app.paths().data_dir, util::home_dir())) {
        log::warn(log::APP, ADD_REFUSED_LOG, path);
        return false;
    }
    app.emit("workspace-add-requested", nlohmann::json{{"path", path}, {"name", name}});
    log::info(log::APP, ADD_REQUESTED_LOG, path);
    return false;
}

}  // namespace qir::workspaces

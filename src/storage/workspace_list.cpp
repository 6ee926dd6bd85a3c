#include "storage/workspace_list.hpp"

#include "core/json_depth.hpp"
#include "core/util.hpp"
#include "shell/app.hpp"
#include "storage/settings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace qir::workspace_list {
namespace {

namespace fs = std::filesystem;

fs::path canonical_or_literal(const fs::path& path) {
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    return ec ? path : real;
}

}  // namespace

std::vector<std::string> registered_paths(std::optional<std::string_view> registered_json) {
    std::vector<std::string> paths;
    if (!registered_json) return paths;
    auto doc = json_depth::parse(*registered_json);
    if (!doc.is_object()) return paths;
    auto list = doc.find("workspaces");
    if (list == doc.end() || !list->is_array()) return paths;
    for (const auto& entry : *list) {
        if (!entry.is_object()) continue;
        auto path = entry.find("path");
        if (path != entry.end() && path->is_string() && !path->get_ref<const std::string&>().empty())
            paths.push_back(path->get<std::string>());
    }
    return paths;
}

std::string workspace_root(shell::App& app) {
    if (auto configured = settings::get_string(app, "workspace_path"); configured && !configured->empty()) return *configured;
    if (auto home = util::home_dir()) return home->string() + "/Torvan";
    return "~/Torvan";
}

bool is_root_or_home_ancestor(const fs::path& path, const std::optional<fs::path>& home) {
    fs::path real = canonical_or_literal(path);
    if (real.empty() || !real.has_relative_path()) return true;  // no parent: "/" or nothing
    if (!home) return false;
    fs::path real_home = canonical_or_literal(*home);
    // Whole components: the home folder starts with the path.
    auto h = real_home.begin();
    for (auto p = real.begin(); p != real.end(); ++p, ++h) {
        if (p->empty() && std::next(p) == real.end()) break;  // a trailing separator
        if (h == real_home.end() || *h != *p) return false;
    }
    return true;
}

fs::path resolve_path(const fs::path& path) {
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (!ec) return real;
    fs::path normal = path.root_path();
    std::vector<fs::path> kept;
    for (const auto& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    for (const auto& part : kept) normal /= part;
    std::vector<fs::path> stripped;
    for (fs::path at = normal; !at.empty();) {
        if (fs::exists(at, ec)) {
            fs::path base = canonical_or_literal(at);
            for (auto it = stripped.rbegin(); it != stripped.rend(); ++it) base /= *it;
            return base;
        }
        if (!at.has_relative_path()) break;  // the root itself is missing
        stripped.push_back(at.filename());
        at = at.parent_path();
    }
    return normal;
}

}  // namespace qir::workspace_list

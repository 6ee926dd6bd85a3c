#include "work/workspaces.hpp"

#include "core/json_depth.hpp"
#include "storage/settings.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace qir::app {
namespace {

namespace fs = std::filesystem;

fs::path canonical_or_literal(const fs::path& path) {
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    return ec ? path : real;
}

}  // namespace

std::vector<std::string> workspace_paths(std::optional<std::string_view> registered_json) {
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

std::optional<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    struct passwd entry{};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir && *found->pw_dir)
        return fs::path(found->pw_dir);
    return std::nullopt;
}

std::string workspace_root(shell::App& app) {
    if (auto configured = settings::get_string(app, "workspace_path"); configured && !configured->empty()) return *configured;
    if (auto home = home_dir()) return home->string() + "/Torvan";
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

}  // namespace qir::app

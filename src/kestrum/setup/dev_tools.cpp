// Developer-tool discovery for the set-up wizard and the request tools: the known install
// places of this system, then the search folders, through probes handed in.
#include "kestrum/setup/dev_tools.hpp"

#include "kestrum/repo/hardened_git.hpp"

namespace qir::kestrum::setup {

ToolProbe system_tool_probe() {
    return {.is_file = repo::probe_is_file, .sub_folders = repo::probe_sub_folders, .env_var = repo::probe_env};
}

// ---- developer tools ----

namespace {

// A folder's display text without its trailing "/", so that a place below it has one "/".
std::string place_in(std::string_view folder, std::string_view name) {
    std::string text = repo::display_path(std::filesystem::path(folder));
    while (text.ends_with('/')) text.pop_back();
    return text + "/" + std::string(name);
}

// The version folders of a version manager, the one that sorts last first.
void versions_last_first(std::vector<std::string>& places, const ToolProbe& probe, const std::string& folder, std::string_view below) {
    auto versions = probe.sub_folders(folder);
    for (auto version = versions.rbegin(); version != versions.rend(); ++version) places.push_back(place_in(version->string(), below));
}

}  // namespace

std::vector<std::string> split_search_path(std::string_view text) {
    std::vector<std::string> folders;
    for (std::size_t start = 0;;) {
        std::size_t end = text.find(':', start);
        folders.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return folders;
}

std::string home_path(const std::filesystem::path& home, std::string_view relative) { return place_in(home.string(), relative); }

std::vector<std::string> path_candidates(const std::vector<std::string>& folders, const std::vector<std::string>& names) {
    std::vector<std::string> candidates;
    for (const auto& folder : folders)
        for (const auto& name : names) candidates.push_back(place_in(folder, name));
    return candidates;
}

bool is_usable_tool(std::string_view, std::string_view, const ToolProbe& probe, const std::string& candidate) { return probe.is_file(candidate); }

std::optional<std::string> locate_tool(std::string_view tool, std::string_view os, const std::vector<std::string>& search_folders,
                                       const std::filesystem::path& home, const ToolProbe& probe) {
    const std::string name = tool == "python" ? "python3" : std::string(tool);
    std::vector<std::string> places{place_in("/home/linuxbrew/.linuxbrew/bin", name), place_in("/usr/local/bin", name),
                                    home_path(home, ".local/bin/" + name)};
    if (tool == "python") {
        places.push_back(home_path(home, ".pyenv/shims/python3"));
    } else if (tool == "node") {
        versions_last_first(places, probe, home_path(home, ".nvm/versions/node"), "bin/node");
        places.push_back(home_path(home, ".volta/bin/node"));
        places.push_back(home_path(home, ".asdf/shims/node"));
    } else if (tool == "docker") {
        places.push_back(home_path(home, ".docker/bin/docker"));
    }
    places.push_back(place_in("/snap/bin", name));
    places.push_back(place_in("/usr/bin", name));
    for (auto& candidate : path_candidates(search_folders, {name})) places.push_back(std::move(candidate));
    for (const auto& candidate : places)
        if (is_usable_tool(tool, os, probe, candidate)) return candidate;
    return std::nullopt;
}

}  // namespace qir::kestrum::setup

#include "engines/cli_manager.hpp"

#include "core/util.hpp"
#include "engines/child_run.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace qir::cli_manager {
namespace {

namespace fs = std::filesystem;

constexpr const char* FALLBACK_SPAWN_PATH = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin";

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}


std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1) parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

}  // namespace

const std::vector<KnownCli>& catalog() {
    static const std::vector<KnownCli> entries{
        {"claude", "Claude Code", "claude", "https://docs.anthropic.com/en/docs/claude-code/setup"},
        {"gemini", "Gemini CLI", "gemini", "https://github.com/google-gemini/gemini-cli#installation"},
        {"codex", "Codex CLI", "codex", "https://github.com/openai/codex#installation"},
        {"copilot", "GitHub Copilot CLI", "copilot", "https://docs.github.com/en/copilot/how-tos/set-up/install-copilot-cli"},
    };
    return entries;
}

std::optional<KnownCli> catalog_entry(std::string_view id) {
    for (const KnownCli& entry : catalog())
        if (entry.id == id) return entry;
    return std::nullopt;
}

nlohmann::ordered_json status_json(const CliStatus& s) {
    nlohmann::ordered_json out;
    out["id"] = s.id;
    out["display"] = s.display;
    out["bin"] = s.bin;
    out["installed"] = s.installed;
    out["path"] = s.path ? nlohmann::ordered_json(*s.path) : nlohmann::ordered_json(nullptr);
    out["version"] = s.version ? nlohmann::ordered_json(*s.version) : nlohmann::ordered_json(nullptr);
    out["docs_url"] = s.docs_url;
    return out;
}

SearchPlaces default_search_places() {
    std::string home = env("HOME").value_or("");
    SearchPlaces places;
    places.fixed = {"/opt/homebrew/bin", "/usr/local/bin", home + "/.local/bin", home + "/.npm-global/bin", home + "/.nvm/current/bin", "/usr/bin"};
    places.path_var = env("PATH");
    return places;
}

std::optional<std::string> find_cli(std::string_view name) { return find_cli_in(name, default_search_places()); }

std::optional<std::string> find_cli_in(std::string_view name, const SearchPlaces& places) {
    for (const fs::path& folder : places.fixed) {
        std::string candidate = (folder / std::string(name)).string();
        if (util::path_exists(candidate)) return candidate;
    }
    if (places.path_var) {
        for (const std::string& entry : split(*places.path_var, ':')) {
            if (entry.empty()) continue;
            fs::path joined = fs::path(entry) / std::string(name);
            std::error_code ec;
            if (fs::is_regular_file(joined, ec)) return joined.string();
        }
    }
    if (places.ask_which) {
        auto which = child_run::run("which", {std::string(name)});
        if (which.started && which.exit_status == 0)
            for (const std::string& line : child_run::trimmed_lines(which.out))
                if (util::path_exists(line)) return line;
    }
    return std::nullopt;
}

std::string cli_spawn_path(const fs::path& executable) { return cli_spawn_path(executable, env("PATH")); }

std::string cli_spawn_path(const fs::path& executable, const std::optional<std::string>& path_var) {
    std::vector<std::string> entries{executable.parent_path().string(), "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"};
    if (path_var)
        for (std::string& entry : split(*path_var, ':')) entries.push_back(std::move(entry));
    std::string joined;
    const std::string* previous = nullptr;
    for (const std::string& entry : entries) {
        if (entry.find(':') != std::string::npos) return FALLBACK_SPAWN_PATH;
        if (previous && *previous == entry) continue;
        if (previous) joined.push_back(':');
        joined += entry;
        previous = &entry;
    }
    return joined;
}

std::optional<std::string> cli_version(const fs::path& executable) {
    auto probe = child_run::run(executable.string(), {"--version"}, {{"PATH", cli_spawn_path(executable)}});
    if (!probe.started) return std::nullopt;
    auto lines = child_run::trimmed_lines(probe.out);
    if (lines.empty()) return std::nullopt;
    return lines.front();
}

CliStatus detect_cli(const KnownCli& entry) {
    CliStatus status{.id = std::string(entry.id),
                     .display = std::string(entry.display),
                     .bin = std::string(entry.bin),
                     .installed = false,
                     .path = find_cli(entry.bin),
                     .version = std::nullopt,
                     .docs_url = std::string(entry.docs_url)};
    status.installed = status.path.has_value();
    if (status.path) status.version = cli_version(*status.path);
    return status;
}

std::vector<CliStatus> status_all() {
    std::vector<CliStatus> all;
    for (const KnownCli& entry : catalog()) all.push_back(detect_cli(entry));
    return all;
}

Result<CliStatus> status_for(std::string_view id) {
    auto entry = catalog_entry(id);
    if (!entry) return fail(fmt::format("unknown CLI: {}", id));
    return detect_cli(*entry);
}

}  // namespace qir::cli_manager

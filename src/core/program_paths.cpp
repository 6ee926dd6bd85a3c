#include "core/program_paths.hpp"

#include "core/limited_run.hpp"
#include "core/text.hpp"
#include "core/util.hpp"

#include <cstdlib>

namespace qir::program_paths {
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

SearchPlaces default_search_places() {
    std::string home = env("HOME").value_or("");
    SearchPlaces places;
    places.fixed = {"/opt/homebrew/bin", "/usr/local/bin", home + "/.local/bin", home + "/.npm-global/bin", home + "/.nvm/current/bin", "/usr/bin"};
    places.path_var = env("PATH");
    return places;
}

std::optional<std::string> find_program(std::string_view name) { return find_program_in(name, default_search_places()); }

std::optional<std::string> find_program_in(std::string_view name, const SearchPlaces& places) {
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
        auto which = limited_run::run_with_limit({.program = "which", .args = {std::string(name)}}, limited_run::PROBE_LIMIT);
        if (which && which->success)
            for (const std::string& line : text::trimmed_lines(which->stdout_text))
                if (util::path_exists(line)) return line;
    }
    return std::nullopt;
}

std::string spawn_path(const fs::path& executable) { return spawn_path(executable, env("PATH")); }

std::string spawn_path(const fs::path& executable, const std::optional<std::string>& path_var) {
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

}  // namespace qir::program_paths

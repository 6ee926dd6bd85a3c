#include "mcp/node_runtime.hpp"

#include "core/limited_run.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "shell/notices.hpp"

#include <fmt/core.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace qir::node_runtime {
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::mcp";
constexpr const char* NOTICE =
    "Connector servers and the pipeline tool need Node.js {}.{} or later, with node, npm and npx on PATH: {}. Install it, "
    "then restart QIR.";

std::optional<std::string> find_on_path(const std::string& name, const std::optional<std::string>& path_var) {
    if (!path_var) return std::nullopt;
    std::string_view rest = *path_var;
    while (true) {
        auto colon = rest.find(':');
        std::string_view folder = rest.substr(0, colon);
        // An empty entry or a relative one would name the working folder: never searched.
        if (!folder.empty() && folder.front() == '/') {
            auto candidate = std::filesystem::path(folder) / name;
            std::error_code ec;
            if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return out;
}

}  // namespace

std::optional<std::pair<int, int>> parse_version(std::string_view text) {
    text = text.substr(0, text.find_first_of("\r\n"));
    if (text.starts_with("v")) text.remove_prefix(1);
    auto dot = text.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto second = text.find('.', dot + 1);
    auto major = text::parse_unsigned(text.substr(0, dot), text::Plus::Refused);
    auto minor = text::parse_unsigned(text.substr(dot + 1, second == std::string_view::npos ? std::string_view::npos : second - dot - 1),
                                      text::Plus::Refused);
    if (!major || !minor || *major > 10000 || *minor > 10000) return std::nullopt;
    return std::pair{static_cast<int>(*major), static_cast<int>(*minor)};
}

Check check(const std::optional<std::string>& path_var) {
    Check result;
    std::vector<std::string> missing;
    result.node = find_on_path("node", path_var);
    if (!result.node) missing.push_back("node");
    for (const char* tool : {"npm", "npx"})
        if (!find_on_path(tool, path_var)) missing.push_back(tool);
    std::string what;
    if (!missing.empty()) what = fmt::format("{} {} not found", joined(missing), missing.size() == 1 ? "was" : "were");
    if (result.node) {
        auto run = limited_run::run_with_limit({.program = *result.node, .args = {"--version"}}, limited_run::PROBE_LIMIT);
        auto lines = run ? text::trimmed_lines(run->stdout_text) : std::vector<std::string>{};
        auto version = run && run->success && !lines.empty() ? parse_version(lines.front()) : std::nullopt;
        if (!lines.empty()) result.version = lines.front().starts_with("v") ? lines.front().substr(1) : lines.front();
        std::string old;
        if (!version) old = fmt::format("{} did not report its version", *result.node);
        else if (*version < std::pair{MIN_MAJOR, MIN_MINOR}) old = fmt::format("node {} is too old", *result.version);
        if (!old.empty()) what = what.empty() ? old : old + ", and " + what;
    }
    if (!what.empty()) result.problem = fmt::format(NOTICE, MIN_MAJOR, MIN_MINOR, what);
    return result;
}

void announce_if_missing() {
    static std::atomic<bool> told{false};
    const char* path = std::getenv("PATH");
    auto found = check(path ? std::optional<std::string>(path) : std::nullopt);
    if (found.problem.empty()) {
        log::info(LOG, "[node] connector servers run on node {} ({})", found.version.value_or("?"), found.node.value_or("?"));
        return;
    }
    log::warn(LOG, "[node] {}", found.problem);
    if (!told.exchange(true)) notices::push_notice(found.problem);
}

}  // namespace qir::node_runtime

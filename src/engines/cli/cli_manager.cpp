#include "engines/cli/cli_manager.hpp"

#include "core/limited_run.hpp"
#include "core/program_paths.hpp"
#include "core/text.hpp"
#include "core/util.hpp"
#include "mcp/shim_launch.hpp"
#include "rt/runtime.hpp"
#include "shell/ipc.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <future>

namespace qir::cli_manager {

namespace fs = std::filesystem;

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

std::optional<std::string> cli_version(const fs::path& executable) {
    limited_run::Command command{.program = executable.string(), .args = {"--version"}};
    command.set_env("PATH", program_paths::spawn_path(executable));
    auto probe = limited_run::run_with_limit(command, limited_run::PROBE_LIMIT);
    if (!probe) return std::nullopt;
    auto lines = text::trimmed_lines(probe->stdout_text);
    if (lines.empty()) return std::nullopt;
    return lines.front();
}

shim_launch::LaunchCommand cli_command(const fs::path& executable, const std::vector<std::string>& args) {
    shim_launch::LaunchCommand launch = shim_launch::LaunchCommand::direct(executable.string());
    for (const std::string& arg : args) launch.arg(arg);
    launch.env("PATH", program_paths::spawn_path(executable));
    return launch;
}

CliStatus detect_cli(const KnownCli& entry) {
    CliStatus status{.id = std::string(entry.id),
                     .display = std::string(entry.display),
                     .bin = std::string(entry.bin),
                     .installed = false,
                     .path = program_paths::find_program(entry.bin),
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

Result<nlohmann::ordered_json> cli_status_all(shell::App&, const shell::Args&) {
    auto done = std::make_shared<std::promise<nlohmann::ordered_json>>();
    auto answer = done->get_future();
    rt::spawn_blocking([done] {
        try {
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const CliStatus& status : status_all()) list.push_back(status_json(status));
            done->set_value(std::move(list));
        } catch (...) {
            done->set_value(nlohmann::ordered_json::array());
        }
    });
    return answer.get();
}

Result<nlohmann::ordered_json> cli_status(shell::App&, const shell::Args& args) {
    auto id = TRY(args.text("id"));
    return status_json(TRY(status_for(id)));
}

}  // namespace qir::cli_manager

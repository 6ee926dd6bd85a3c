#pragma once
// The four coding-agent command-line tools: their catalogue and their detection status (their
// executables are found as core/program_paths finds programs). Nothing is cached: every call looks
// at the file system and runs the probes again.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell
namespace qir::shim_launch {
class LaunchCommand;
}

namespace qir::cli_manager {

struct KnownCli {
    std::string_view id;
    std::string_view display;
    std::string_view bin;
    std::string_view docs_url;
};

// claude, gemini, codex, copilot: the order of every status list.
const std::vector<KnownCli>& catalog();
// The entry whose id equals the text exactly (case-sensitive, untrimmed).
std::optional<KnownCli> catalog_entry(std::string_view id);

struct CliStatus {
    std::string id;
    std::string display;
    std::string bin;
    bool installed = false;            // exactly when a path was found
    std::optional<std::string> path;   // the executable as found
    std::optional<std::string> version;
    std::string docs_url;
};

// {"id", "display", "bin", "installed", "path", "version", "docs_url"} in that order.
nlohmann::ordered_json status_json(const CliStatus& status);

// A launch of the found executable with `args`, whose PATH is the executable's spawn path
// (its own folder and the usual install folders first); every other variable is inherited.
shim_launch::LaunchCommand cli_command(const std::filesystem::path& executable, const std::vector<std::string>& args);

// The first non-empty line that "<executable> --version" prints on standard output, within
// the probes' time limit.
std::optional<std::string> cli_version(const std::filesystem::path& executable);

CliStatus detect_cli(const KnownCli& entry);
// One status per catalogued tool, in catalogue order; never fails.
std::vector<CliStatus> status_all();
// The status of one catalogued tool, or "unknown CLI: {id}".
Result<CliStatus> status_for(std::string_view id);

// cli_status_all: status_all on the pool for blocking work; [] when that work fails.
Result<nlohmann::ordered_json> cli_status_all(shell::App& app, const shell::Args& args);
// cli_status {id}: status_for.
Result<nlohmann::ordered_json> cli_status(shell::App& app, const shell::Args& args);

}  // namespace qir::cli_manager

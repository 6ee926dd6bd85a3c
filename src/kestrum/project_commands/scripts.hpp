#pragma once
// Following a project command into the package.json scripts it runs, purely from the text:
// nothing runs, only package.json files inside the folder are read.
#include "core/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qir::kestrum::project_commands {

// One script reached: "the {package.json path} script `{name}`" and its text.
struct ResolvedScript {
    std::string description;
    std::string text;
    bool operator==(const ResolvedScript&) const = default;
};

// One package-manager or script-runner call found in a command text.
struct ScriptCall {
    std::vector<std::filesystem::path> folders;  // relative to the workspace folder ("" is the folder itself)
    std::vector<std::string> scripts;
    std::string segment;                         // the command segment it came from, trimmed
    std::optional<std::string> named = {};       // the script the call names explicitly
};

// A package.json (relative path) and a script name examined once per resolution.
using ScriptKey = std::pair<std::filesystem::path, std::string>;
using VisitedScripts = std::vector<ScriptKey>;

// Follows the text into the scripts it runs, depth first, appending each to `out`; fails with
// the phrase that says what cannot be told ("which package.json script `npm test` runs", ...).
Result<void> resolve_package_scripts(std::string_view text, const std::filesystem::path& workspace, const std::filesystem::path& start,
                                     int level, std::vector<ResolvedScript>& out, VisitedScripts& visited);
Result<void> find_script_calls(std::string_view text, const std::vector<std::filesystem::path>& folders, int nesting,
                               std::vector<ScriptCall>& out);
// The folder an argument of cd names from `base`, lexically; none when it cannot be known.
std::optional<std::filesystem::path> resolve_folder(const std::filesystem::path& base, std::string_view argument);
bool has_local_bin(const std::filesystem::path& workspace, const std::filesystem::path& folder, std::string_view name);
bool same_path_and_name(const ScriptKey& a, const ScriptKey& b);

}  // namespace qir::kestrum::project_commands

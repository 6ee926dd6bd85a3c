#pragma once
// The model picker and the account usage of the coding-agent tools. Codex answers both through
// its app server, asked over standard input and output; the others from the Claude catalogue, a
// fixed list or the tool's help text.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::cli_manager {

// One model choice: {"id", "label", "description", "isDefault", "supportedEfforts",
// "defaultEffort", "availability" ("official"), "advanced" (false), "minCliVersion",
// "updateHint"}; the effort levels are those of the Claude catalogue entry of the same id.
nlohmann::ordered_json model_option(std::string_view id, std::string_view label, std::string_view description, bool is_default);
// The "reasoningEffort" texts of a Codex model's "supportedReasoningEfforts", in order.
std::vector<std::string> codex_effort(const nlohmann::json& model);
// One element of Codex's live model list as a choice, or none when it names no model.
std::optional<nlohmann::ordered_json> codex_model_option(const nlohmann::json& model);
// {"engine", "models", "source", "message", "cliVersion"} for a catalogued tool; the list
// starts with the Automatic choice. "unknown CLI: {id}" for any other id.
Result<nlohmann::ordered_json> discover_models(std::string_view id, const std::filesystem::path& executable);

// The failure sentences of one use of the Codex app server.
struct ExchangeTexts {
    std::string_view start_failed;  // "{}": the system's reason
    std::string_view no_output;
    std::string_view no_input;
    std::string_view input_closed;
    std::string_view late;
    std::string_view too_long;  // a line past 16 MiB, or as much waiting to be read
};
// After the initialize request, the app server has this long (process clock) to answer the
// second one; the waiting looks at the clock at least this often.
inline constexpr std::chrono::seconds APP_SERVER_LIMIT{8};
inline constexpr std::chrono::milliseconds APP_SERVER_SLICE{500};
// Starts "<codex> app-server --stdio", writes the initialize request and, once it is answered,
// request 2 (`method`, `params`); the answer to request 2 as it came. The app server is
// killed and reaped however the exchange ends.
Result<nlohmann::json> codex_app_server_exchange(const std::filesystem::path& executable, std::string_view method, const nlohmann::json& params,
                                                 const ExchangeTexts& texts);
// {"engine", "available", "source", "message", "windows"} from Codex's rate-limit windows.
Result<nlohmann::ordered_json> codex_usage(const std::filesystem::path& executable);

// cli_models {id}: discover_models for the found tool, on the pool for blocking work.
Result<nlohmann::ordered_json> cli_models(shell::App& app, const shell::Args& args);
// cli_usage {id}: Codex's windows; a fixed explanation for the other tools.
Result<nlohmann::ordered_json> cli_usage(shell::App& app, const shell::Args& args);

}  // namespace qir::cli_manager

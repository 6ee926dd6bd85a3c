#pragma once
// The catalogue tool runner behind the meta-tools `qir_run_tool` and `qir_read_tool`: one
// catalogued MCP tool found, checked, approved when it asks and called, for the built-in
// executor and for the local gateway.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <set>
#include <string>

namespace qir::shell {
class App;
}
namespace qir::denials {
struct DeniedTool;
}

namespace qir::catalog_runner {

// One call of `qir_run_tool` or `qir_read_tool`.
struct RunnerRequest {
    const nlohmann::json* args = nullptr;  // {"tool": text, "arguments": any}; null reads as {}
    bool read_only = false;                // true for qir_read_tool
    std::string origin;                    // the calling run's origin ("cli-gateway" for the gateway)
    std::optional<denials::DeniedTool>* denied = nullptr;  // receives the refusal met, replacing an older one
};
// Runs one catalogue tool for a meta-tool call: finds its owner in the catalogue, starts the
// server, checks the arguments, asks approval when the call needs it (the read-only runner
// refuses such calls instead) and makes the audited call on the server it checked. The result
// text, or the failure text; both go back to the model.
Result<std::string> tool_runner(shell::App& app, const RunnerRequest& request);
// The built-in executor's entry: the conversation id is the run origin, and a refusal is
// remembered in the tool-runner denial store for the conversation.
Result<std::string> run_catalog_tool(shell::App& app, const nlohmann::json& args, bool read_only,
                                     const std::string& conversation_id);

// The configured and application-owned servers that are Google data servers, which the
// command-line engines never reach.
std::set<std::string> restricted_google_server_ids(shell::App& app);

}  // namespace qir::catalog_runner

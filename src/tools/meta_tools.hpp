#pragma once
// The three gateway meta-tools through which an engine finds and runs the catalogue's tools,
// and the input schemas of the tools the application implements itself.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <memory>
#include <string_view>

namespace qir::shell {
class App;
}

namespace qir::meta_tools {

inline constexpr std::string_view FIND_TOOLS = "qir_find_tools";
inline constexpr std::string_view RUN_TOOL = "qir_run_tool";
inline constexpr std::string_view READ_TOOL = "qir_read_tool";

// The three meta-tools in the MCP tool form, in order: `count` is the number of tools in the
// catalogue, `integrations` the text that follows the capability list (" Installed
// integrations: a, b." or empty).
nlohmann::json meta_tool_list(std::size_t count, std::string_view integrations);
// The meta-tools for the catalogue file as it is now (read afresh on each call).
nlohmann::json gateway_meta_tools(shell::App& app);
// {"readOnlyHint", "destructiveHint", "openWorldHint"} by the built-in approval rule.
nlohmann::json tool_annotations(std::string_view tool);
// The input schema of a tool the application implements: the meta-tools, the built-in
// catalogue (pipeline rows included), then every row of the gateway tool table; null for
// any other name.
std::shared_ptr<const nlohmann::json> builtin_input_schema(std::string_view tool);

}  // namespace qir::meta_tools

#pragma once
// Which tools the application itself carries out.
#include <array>
#include <string_view>

namespace qir::tool_policy {

// The gateway tool table's tool names, in table order: tools the application implements
// and offers to every engine and through the local MCP gateway.
inline constexpr std::array<std::string_view, 14> GATEWAY_TOOL_NAMES{
    "torvan_read",           "torvan_write",          "torvan_api_schema",       "ableton_status",
    "ableton_install_producer_pal", "qir_background_task", "kestrum_status",    "kestrum_read_evidence",
    "kestrum_read_acceptance", "kestrum_intake_run",  "kestrum_run_ticket",      "kestrum_test_run",
    "kestrum_ship",          "kestrum_done",
};

// True when the name begins with "qir_" or is, byte for byte, a row of the gateway tool
// table. Catalogue tools without the prefix ("ui_query", "open_url", ...) are not.
bool is_builtin_tool(std::string_view name);

}  // namespace qir::tool_policy

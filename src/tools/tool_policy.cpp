#include "tools/tool_policy.hpp"

#include <algorithm>

namespace qir::tool_policy {

bool is_builtin_tool(std::string_view name) {
    if (name.starts_with("qir_")) return true;
    return std::find(GATEWAY_TOOL_NAMES.begin(), GATEWAY_TOOL_NAMES.end(), name) != GATEWAY_TOOL_NAMES.end();
}

}  // namespace qir::tool_policy

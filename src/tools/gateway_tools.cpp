#include "tools/gateway_tools.hpp"

#include "tools/builtin_catalog.hpp"

namespace qir::gateway_tools {

const std::vector<GatewayTool>& table() { return builtin_catalog::data().gateway_rows; }

const GatewayTool* find_row(std::string_view name) {
    for (const GatewayTool& row : table())
        if (row.name == name) return &row;
    return nullptr;
}

}  // namespace qir::gateway_tools

#pragma once
// The entries of this folder's commands: each reads its arguments, hands them to its module and
// shapes the reply; commands.cpp binds them.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::mcp {

Result<nlohmann::ordered_json> mcp_sync_enabled(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> mcp_start_server(shell::App& app, const shell::Args& args);
Result<nlohmann::json> mcp_stop_server(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> mcp_get_status(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> mcp_health_check(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> mcp_runtime_health(shell::App& app, const shell::Args& args);
Result<nlohmann::json> mcp_store_credential(shell::App& app, const shell::Args& args);
Result<nlohmann::json> mcp_check_credentials(shell::App& app, const shell::Args& args);
Result<nlohmann::json> mcp_delete_credential(shell::App& app, const shell::Args& args);
Result<nlohmann::json> mcp_delete_server_credentials(shell::App& app, const shell::Args& args);
Result<nlohmann::json> mcp_copy_credential(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> mcp_list_tools(shell::App& app, const shell::Args& args);
Result<nlohmann::json> mcp_download_bundled(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> mcp_bundled_status(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> get_product_actions(shell::App& app, const shell::Args& args);

}  // namespace qir::mcp

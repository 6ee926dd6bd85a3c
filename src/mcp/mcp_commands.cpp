#include "mcp/mcp_commands.hpp"

#include "mcp/mcp_bundled.hpp"
#include "mcp/mcp_catalog.hpp"
#include "mcp/mcp_credentials.hpp"
#include "mcp/mcp_supervision.hpp"
#include "shell/ipc.hpp"

#include <nlohmann/json.hpp>

namespace qir::mcp {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using shell::App;
using shell::Args;

}  // namespace

// ---- supervision ----

Result<ordered_json> mcp_sync_enabled(App& app, const Args&) { return serialize_server_failures(reconcile_servers(app)); }

Result<ordered_json> mcp_start_server(App& app, const Args& args) {
    auto server_id = TRY(args.text("serverId"));
    return serialize_tool_list(TRY(start_server(app, server_id)));
}

Result<json> mcp_stop_server(App& app, const Args& args) {
    auto server_id = TRY(args.text("serverId"));
    TRY(stop_server(app, server_id));
    return json(nullptr);
}

Result<ordered_json> mcp_get_status(App& app, const Args&) { return serialize_server_statuses(server_statuses(app)); }

Result<ordered_json> mcp_health_check(App& app, const Args&) { return serialize_server_statuses(health_check(app)); }

Result<ordered_json> mcp_runtime_health(App& app, const Args&) { return serialize_runtime_health(runtime_health(app)); }

// ---- credentials ----

Result<json> mcp_store_credential(App&, const Args& args) {
    auto server_id = TRY(args.text("serverId"));
    auto key = TRY(args.text("key"));
    auto value = TRY(args.text("value"));
    TRY_VOID(store_credential(server_id, key, value));
    return json(nullptr);
}

Result<json> mcp_check_credentials(App&, const Args& args) {
    auto server_id = TRY(args.text("serverId"));
    auto keys = TRY(args.get<std::vector<std::string>>("keys"));
    return json(check_credentials(server_id, keys));
}

Result<json> mcp_delete_credential(App&, const Args& args) {
    auto server_id = TRY(args.text("serverId"));
    auto key = TRY(args.text("key"));
    delete_server_secret(server_id, key);
    return json(nullptr);
}

Result<json> mcp_delete_server_credentials(App&, const Args& args) {
    auto server_id = TRY(args.text("serverId"));
    auto keys = TRY(args.get<std::vector<std::string>>("keys"));
    delete_server_credentials(server_id, keys);
    return json(nullptr);
}

Result<json> mcp_copy_credential(App& app, const Args& args) {
    auto from = TRY(args.text("fromServerId"));
    auto to = TRY(args.text("toServerId"));
    auto key = TRY(args.text("key"));
    TRY_VOID(copy_credential(copy_context(app), from, to, key));
    return json(nullptr);
}

// ---- tools, programs, products ----

Result<ordered_json> mcp_list_tools(App& app, const Args& args) {
    auto server_id = TRY(args.text("serverId"));
    return serialize_tool_list(TRY(live_tool_list(app, server_id)));
}

Result<json> mcp_download_bundled(App& app, const Args& args) {
    auto server_id = TRY(args.text("serverId"));
    auto force = TRY(args.get<bool>("force"));
    TRY_VOID(download_server_program(app, server_id, force));
    return json(nullptr);
}

Result<ordered_json> mcp_bundled_status(App& app, const Args&) { return bundled_status(app); }

Result<ordered_json> get_product_actions(App& app, const Args&) { return mcp_catalog::product_actions(app); }

}  // namespace qir::mcp

#pragma once
// The admin console's commands. Each refuses at once in a build without the console, before
// it reads an argument or touches the network, the database or the vault.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::admin_commands {

// Task; `url`: null (a protected setting: only an empty or unchanged address passes here).
Result<nlohmann::json> admin_set_api_url(shell::App& app, const shell::Args& args);
// Task; `key`: null.
Result<nlohmann::json> admin_set_api_key(shell::App& app, const shell::Args& args);
// Task: the admin service's base address.
Result<nlohmann::json> admin_get_api_url(shell::App& app, const shell::Args& args);
// Task: true when `url` answers below 500 within 3 s.
Result<nlohmann::json> admin_check_service(shell::App& app, const shell::Args& args);
// Task: null after the whole admin sync.
Result<nlohmann::json> admin_sync_now(shell::App& app, const shell::Args& args);
// Task: {last_sync}.
Result<nlohmann::json> admin_get_sync_status(shell::App& app, const shell::Args& args);
// Task; `cacheKey`: the cached value or null.
Result<nlohmann::json> admin_get_cached(shell::App& app, const shell::Args& args);
// Task; `prefix`: [{key, data, updated_at}].
Result<nlohmann::json> admin_get_cached_batch(shell::App& app, const shell::Args& args);
// Task; `toolKey`: the report.
Result<nlohmann::json> admin_refresh_intelligence(shell::App& app, const shell::Args& args);
// Task; `query`: the service's answer.
Result<nlohmann::json> admin_search_memories(shell::App& app, const shell::Args& args);
// Task; `content`, `category`: null.
Result<nlohmann::json> admin_add_memory(shell::App& app, const shell::Args& args);
// Task; `id`: null.
Result<nlohmann::json> admin_delete_memory(shell::App& app, const shell::Args& args);
// Task; `id`: null.
Result<nlohmann::json> admin_delete_conversation(shell::App& app, const shell::Args& args);
// Task; `name`, `params`: the service's answer.
Result<nlohmann::json> admin_execute_tool(shell::App& app, const shell::Args& args);

}  // namespace qir::admin_commands

#include "account/admin_commands.hpp"

#include "account/admin.hpp"
#include "protection/guarded_settings.hpp"
#include "shell/ipc.hpp"
#include "storage/keystore.hpp"

#include <nlohmann/json.hpp>

namespace qir::admin_commands {
namespace {

// Checked first in every command, so a build without the console never reads an argument.
Result<void> admin_only() {
    if (!admin::is_admin_build()) return fail(admin::NOT_ADMIN_BUILD);
    return {};
}

}  // namespace

using nlohmann::json;

Result<json> admin_set_api_url(shell::App& app, const shell::Args& args) {
    TRY_VOID(admin_only());
    auto url = TRY(args.text("url"));
    TRY_VOID(settings::set_string(app, "admin_api_url", url));
    return nullptr;
}

Result<json> admin_set_api_key(shell::App&, const shell::Args& args) {
    TRY_VOID(admin_only());
    auto key = TRY(args.text("key"));
    TRY_VOID(keystore::set_secret(admin::API_KEY_ENTRY, key));
    return nullptr;
}

Result<json> admin_get_api_url(shell::App& app, const shell::Args&) {
    TRY_VOID(admin_only());
    return admin::api_url(app);
}

Result<json> admin_check_service(shell::App&, const shell::Args& args) {
    TRY_VOID(admin_only());
    auto url = TRY(args.text("url"));
    return admin::check_service(url);
}

Result<json> admin_sync_now(shell::App& app, const shell::Args&) {
    TRY_VOID(admin_only());
    TRY_VOID(admin::admin_sync(app));
    return nullptr;
}

Result<json> admin_get_sync_status(shell::App& app, const shell::Args&) {
    TRY_VOID(admin_only());
    auto last = TRY(admin::last_admin_sync(app));
    return json{{"last_sync", last ? json(*last) : json(nullptr)}};
}

Result<json> admin_get_cached(shell::App& app, const shell::Args& args) {
    TRY_VOID(admin_only());
    auto key = TRY(args.text("cacheKey"));
    return admin::cached(app, key);
}

Result<json> admin_get_cached_batch(shell::App& app, const shell::Args& args) {
    TRY_VOID(admin_only());
    auto prefix = TRY(args.text("prefix"));
    return admin::cached_batch(app, prefix);
}

Result<json> admin_refresh_intelligence(shell::App& app, const shell::Args& args) {
    TRY_VOID(admin_only());
    auto key = TRY(args.text("toolKey"));
    return admin::refresh_intelligence(app, key);
}

Result<json> admin_search_memories(shell::App& app, const shell::Args& args) {
    TRY_VOID(admin_only());
    auto query = TRY(args.text("query"));
    return admin::search_memories(app, query);
}

Result<json> admin_add_memory(shell::App& app, const shell::Args& args) {
    TRY_VOID(admin_only());
    auto content = TRY(args.text("content"));
    auto category = TRY(args.text("category"));
    TRY_VOID(admin::add_memory(app, content, category));
    return nullptr;
}

Result<json> admin_delete_memory(shell::App& app, const shell::Args& args) {
    TRY_VOID(admin_only());
    auto id = TRY(args.text("id"));
    TRY_VOID(admin::delete_memory(app, id));
    return nullptr;
}

Result<json> admin_delete_conversation(shell::App& app, const shell::Args& args) {
    TRY_VOID(admin_only());
    auto id = TRY(args.text("id"));
    TRY_VOID(admin::delete_conversation(app, id));
    return nullptr;
}

Result<json> admin_execute_tool(shell::App& app, const shell::Args& args) {
    TRY_VOID(admin_only());
    auto name = TRY(args.text("name"));
    const json* params = TRY(args.value("params"));
    return admin::execute_tool(app, name, *params);
}

}  // namespace qir::admin_commands

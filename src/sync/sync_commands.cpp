#include "sync/sync_commands.hpp"

#include "shell/ipc.hpp"
#include "sync/sync.hpp"

#include <nlohmann/json.hpp>

namespace qir::sync_commands {

Result<nlohmann::json> sync_now(shell::App& app, const shell::Args&) {
    TRY_VOID(sync::full_sync(app));
    return nullptr;
}

Result<nlohmann::json> set_sync_mode(shell::App& app, const shell::Args& args) {
    auto mode = TRY(args.text("mode"));
    sync::set_sync_mode(app, mode);
    return nullptr;
}

Result<nlohmann::json> sync_product(shell::App& app, const shell::Args& args) {
    auto client_id = TRY(args.text("clientId"));
    auto product = TRY(args.text("product"));
    sync::sync_product(app, client_id, product);
    return nullptr;
}

Result<nlohmann::json> get_sync_status(shell::App& app, const shell::Args&) {
    auto last = TRY(sync::last_full_sync(app));
    return nlohmann::json{{"last_sync", last ? nlohmann::json(*last) : nlohmann::json(nullptr)}};
}

}  // namespace qir::sync_commands

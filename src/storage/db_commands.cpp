#include "storage/db_commands.hpp"

#include "shell/ipc.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/db_unlock.hpp"

#include <nlohmann/json.hpp>

namespace qir::db_commands {

Result<nlohmann::ordered_json> db_temporary_status(shell::App&, const shell::Args&) {
    auto reason = db::temporary_reason();
    return nlohmann::ordered_json{
        {"temporary", reason.has_value()},
        {"reason", reason ? nlohmann::ordered_json(*reason) : nlohmann::ordered_json()},
        {"store", db::TEMPORARY_STORE_NAME},
    };
}

Result<nlohmann::json> db_retry_unlock(shell::App& app, const shell::Args&) {
    TRY_VOID(db::db_retry_unlock(app));
    return nullptr;
}

}  // namespace qir::db_commands

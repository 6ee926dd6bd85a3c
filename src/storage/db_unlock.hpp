#pragma once
// The retry that puts the real database in place of a temporary one once the vault can be
// read (db_retry_unlock), and the work that waits for the real database.
#include "core/result.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"

#include <filesystem>

namespace qir::shell {
class App;
}

namespace qir::db {

struct Reopened {
    Connection conn;
    bool machine_keyed = false;  // opened with the machine-derived key: re-key once it is shared no more
};
// The blocking part of db_retry_unlock: reads the vault again and opens the real file.
OpenResult<Reopened> reopen_blocking(const std::filesystem::path& data_dir);
// Retries the vault and, on success, puts the real database in place of the current one,
// then runs the ready hook.
Result<void> db_retry_unlock(shell::App& app);

// The work that waits for the real database, installed by the start-up and run again after a
// successful db_retry_unlock.
using ReadyHook = void (*)(shell::App& app);
void set_ready_hook(ReadyHook hook);
ReadyHook ready_hook();

}  // namespace qir::db

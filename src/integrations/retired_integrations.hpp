#pragma once
// Clean-up of a partner integration the application no longer supports: on every start it
// removes whatever that integration may have left behind (sign-in entries in the vault, its
// settings key, the MCP servers that point at it and their credentials, its sponsor pack),
// and a stale installed "transaction-categoriser" pack so that seeding installs the current
// copy again. A computer that holds none of it is left untouched and nothing is logged.
#include <filesystem>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::retired_integrations {

// The retired service's identifier and domain; the names the clean-up looks for are built
// from the identifier.
inline constexpr std::string_view SERVICE_ID = "legacy";
inline constexpr std::string_view SERVICE_DOMAIN = "legacy.invalid";
// Its sponsor pack, which neither seeding nor the catalogue sync brings back.
inline constexpr std::string_view SPONSOR_PACK_ID = "legacy-sponsor";

// Runs on the caller's thread; never fails: every problem is logged and the remaining steps
// still run. Called at start-up and after a successful database unlock retry, with the
// folders searched for the shipped packs (the first that exists is used), as seeding takes them.
void run_cleanup_from(shell::App& app, const std::vector<std::filesystem::path>& shipped_pack_dirs);

}  // namespace qir::retired_integrations

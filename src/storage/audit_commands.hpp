#pragma once
// The interface's commands over the audit log: list the newest entries, walk the hash
// chain, export the entries to "audit-log-export.json". None of them writes to the
// database.
//
// A busy connection is waited for, up to BUSY_WAIT on the process clock, and then the call
// is rejected: an empty list or a verified count of 0 while the log was merely busy would
// read as "nothing happened" or "nothing to check" to the person looking at it.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <string_view>

namespace qir::shell {
class App;
class Args;
}

namespace qir::audit_commands {

inline constexpr std::chrono::milliseconds BUSY_WAIT{5000};
inline constexpr std::int64_t DEFAULT_LIMIT = 200;
inline constexpr std::int64_t EXPORT_LIMIT = 1000000;
inline constexpr std::string_view EXPORT_FILE = "audit-log-export.json";

// The sentences these commands answer with.
inline constexpr std::string_view BUSY = "The audit log is busy right now and could not be read. Try again in a moment.";
inline constexpr std::string_view NO_DATABASE = "The local database is not available.";
inline constexpr std::string_view NO_DATA_FOLDER = "The application data folder could not be resolved";

// Task {limit?}: entries {ts, action_type, target, detail, outcome}, newest first.
Result<nlohmann::ordered_json> get_audit_log(shell::App& app, const shell::Args& args);
// Task, no arguments: how many entries were walked, or
// "audit chain broken at entry id {} (tampered or deleted history)".
Result<nlohmann::json> verify_audit_log(shell::App& app, const shell::Args& args);
// Task, no arguments: the path of the written export file.
Result<nlohmann::json> export_audit_log(shell::App& app, const shell::Args& args);

}  // namespace qir::audit_commands

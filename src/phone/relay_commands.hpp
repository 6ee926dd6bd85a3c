#pragma once
// What the interface may do with the relay: read its status, send a message of its own to the
// paired phones (never one of the protocol's own families), and start a re-key of a phone's
// sessions at once.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::relay {

// {"connected", "device_id", "e2e" ("v2", "legacy" or "none"), "encrypted", "sessions"}.
nlohmann::json relay_status(shell::App& app);
// A type of at most 64 bytes of [a-z0-9._] outside the protocol's own families.
bool window_may_send(std::string_view type);
// Sends the interface's message to every paired phone.
Result<void> relay_send(shell::App& app, std::string_view type, const nlohmann::json& payload);

}  // namespace qir::relay

namespace qir::e2e_sessions {

// Starts a re-key of every session of the phone with that fingerprint and sends them, in
// session order; one audit entry.
Result<void> e2e_rotate_now(shell::App& app, const std::string& fingerprint);

}  // namespace qir::e2e_sessions

namespace qir::relay_commands {

// Task, no arguments: relay_status.
Result<nlohmann::json> relay_status(shell::App& app, const shell::Args& args);
// Task; `msgType`, `payload`, optional `targetDeviceId` (not used): null.
Result<nlohmann::json> relay_send(shell::App& app, const shell::Args& args);
// Task; `fingerprint`: null.
Result<nlohmann::json> e2e_rotate_now(shell::App& app, const shell::Args& args);

}  // namespace qir::relay_commands

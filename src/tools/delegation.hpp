#pragma once
// Delegated sessions: time-boxed mandates under which a background run's tool calls inside a
// permission boundary run without an approval request, each logged in a signed hash chain.
#include "core/locked.hpp"
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::delegation {

struct PermissionBoundary {
    std::vector<std::string> allowed_tools;
    std::vector<std::string> allowed_servers;
    std::vector<std::string> blocked_patterns;
    std::uint32_t max_actions = 100;
    bool require_classification = false;
};

struct DelegationSession {
    std::string id;
    std::string title;
    std::string started_at;
    std::string expires_at;
    PermissionBoundary permission_boundary;
    std::string status;  // "active", "completed", "expired" or "revoked"
    std::uint32_t action_count = 0;
    std::string task_id;
    std::string debrief;
};

struct DelegationAction {
    std::uint64_t sequence = 0;
    std::string timestamp;
    std::string tool_name;
    std::string server_id;
    std::string input_hash;
    std::string output_hash;
    std::string input_preview;
    std::string output_preview;
    std::string prev_hash;
    std::string action_hash;
    std::string signature;
};

// A session started in this process. The seed lives only here, never on disk.
struct ActiveDelegation {
    DelegationSession session;
    std::vector<DelegationAction> actions;
    std::string chain_head;
    std::array<unsigned char, 32> secret_seed{};
    std::array<unsigned char, 32> public_key{};
};

using ActiveDelegations = std::map<std::string, ActiveDelegation>;  // session id -> session
// Registered empty by the start-up step; sessions of earlier runs are not loaded into it.
// Locked before the database, never the reverse.
struct DelegationState : Locked<ActiveDelegations> {};

// Absent before the start-up step registered it.
std::shared_ptr<DelegationState> delegation_state(shell::App& app);

// ---- hooks for the engine loops ----

// The id of the session a run belongs to ("bg-task-delegation-" and the first 8 characters of
// the session's id), of any status; none for every other origin.
[[nodiscard]] std::optional<std::string> session_for_run(shell::App& app, std::string_view origin);
// True when a call of the session's run may run without an approval request: the session is
// active, its boundary admits the tool and server, and its action limit is not reached.
[[nodiscard]] bool tool_within_boundary(shell::App& app, const std::string& session_id, std::string_view tool,
                                        std::string_view server_id);
// The same for a call whose arguments are known: a built-in tool's path arguments must also lie
// in the folders granted in File Access, as they must for any call.
[[nodiscard]] bool tool_within_boundary(shell::App& app, const std::string& session_id, std::string_view tool,
                                        std::string_view server_id, const nlohmann::json& arguments);
// Appends one call that ran to the session's signed hash chain (memory and database). Fails
// with "Delegation session not found", "Action limit reached" (the session is then completed)
// or "Tool {} not allowed in delegation boundary"; a failed database write is logged and
// announced ("delegation-log-failed") and fails too, though the action stays in memory.
[[nodiscard]] Result<void> log_action(shell::App& app, const std::string& session_id, const std::string& tool,
                                      const std::string& server_id, const nlohmann::json& input, const std::string& output);

// ---- the boundary ----

// The boundary from the start command's JSON text (an object with all five keys, or an array
// of the five values in order), or the reader's message.
[[nodiscard]] Result<PermissionBoundary> parse_boundary(std::string_view text);
// Compact JSON with the keys in field order.
[[nodiscard]] std::string boundary_json(const PermissionBoundary& boundary);
// Whether the boundary admits the tool and server. An `allowed_tools` entry admits a tool of
// exactly that name, or, when it holds "*", the names its glob matches ("*" any run of
// characters); `allowed_servers` entries are compared with the owning server's id.
[[nodiscard]] bool boundary_allows(const PermissionBoundary& boundary, std::string_view tool, std::string_view server_id);

// ---- hashing and signing ----

inline constexpr std::string_view GENESIS_TEXT = "genesis";
[[nodiscard]] std::string genesis_hash();
// 32 bytes from the secure random generator: an Ed25519 secret seed.
[[nodiscard]] std::array<unsigned char, 32> generate_signing_key();
// The RFC 8032 public key of a seed.
[[nodiscard]] Result<std::array<unsigned char, 32>> verifying_key(const std::array<unsigned char, 32>& seed);
// The pure Ed25519 signature of `message`, as 128 lowercase hex characters.
[[nodiscard]] Result<std::string> sign_hex(const std::array<unsigned char, 32>& seed, std::string_view message);
// Strict Ed25519 verification of a 64-byte signature given as 128 hex characters.
[[nodiscard]] bool verify_signature(std::span<const unsigned char> public_key, std::string_view message,
                                    std::string_view signature_hex);
// The text an action's hash covers: sequence|timestamp|tool|input_hash|output_hash|prev_hash.
[[nodiscard]] std::string chained_text(const DelegationAction& action);

// ---- sessions ----

// The Markdown debrief of a session and its actions, `now` being the current time text.
[[nodiscard]] std::string build_debrief(const DelegationSession& session, const std::vector<DelegationAction>& actions,
                                        std::string_view now);
// Marks sessions left "active" by an earlier run (no timer serves them any more) as expired.
void expire_stale_sessions(shell::App& app);

// Command bodies.
Result<nlohmann::json> delegation_start(shell::App& app, const shell::Args& args);
Result<nlohmann::json> delegation_revoke(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> delegation_get_sessions(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> delegation_get_detail(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> delegation_get_audit_trail(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> delegation_verify(shell::App& app, const shell::Args& args);

}  // namespace qir::delegation

#pragma once
// Delegated sessions: time-boxed mandates under which a background run's tool calls inside a
// permission boundary run without an approval request, each logged in a signed hash chain.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qir::shell {
class App;
}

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

// Registered empty by the start-up step; sessions of earlier runs are not loaded into it.
// Locked before the database, never the reverse.
struct DelegationState {
    std::mutex lock;  // guards sessions
    std::map<std::string, ActiveDelegation> sessions;  // session id -> session
};

// Absent before the start-up step registered it.
std::shared_ptr<DelegationState> delegation_state(shell::App& app);

}  // namespace qir::delegation

#pragma once
// The approval queue: tool calls waiting for the owner's decision, and the marks that a
// waiting request finds on its next poll (rejected, withdrawn, a result).
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::approval_gate {

// A snapshot of a live MCP server's identity when the request was made.
struct ServerIdentity {
    std::string server_id;
    std::string fingerprint;
    std::vector<std::string> argv;
    std::vector<std::string> env_names;
};

// One tool call waiting for a decision.
struct PendingApproval {
    std::string id;               // the action id, a UUID v4; also the key of `pending`
    std::string conversation_id;  // the run origin; at most one pending entry per origin
    std::string tool_name;
    std::string server_id;        // empty for built-in tools
    std::optional<std::string> adversarial_analysis;
    std::optional<std::string> risk_level;
    std::optional<std::string> site_domain;
    std::optional<ServerIdentity> server_identity;
    std::string input_json = "{}";  // the call's arguments as compact JSON text
    bool approve_on_phone = false;
};

// The approver is executing the call now.
struct Running {};
struct Finished {
    std::string text;
    bool is_error = false;
};
using ResultSlot = std::variant<Running, Finished>;

// Registered empty by the start-up step. Each member has its own lock; none is ever held
// while another is taken.
struct ApprovalQueueState {
    std::mutex pending_lock;  // guards pending
    std::map<std::string, PendingApproval> pending;

    std::mutex results_lock;  // guards results
    std::map<std::string, ResultSlot> results;

    std::mutex rejected_lock;  // guards rejected
    std::set<std::string> rejected;

    std::mutex withdrawn_lock;  // guards withdrawn
    std::set<std::string> withdrawn;
};

// Absent before the start-up step registered it.
std::shared_ptr<ApprovalQueueState> approval_queue_state(shell::App& app);

// The ids of the pending entries of one run origin, in id order.
std::vector<std::string> pending_ids_of(ApprovalQueueState& state, const std::string& run_origin);
// Moves a pending entry to the withdrawn marks; false when the id was not pending.
bool withdraw(ApprovalQueueState& state, const std::string& action_id);
// Withdraws every pending entry of a run, logging and announcing each with
// "approval-expired" {"id", "reason": "withdrawn"}. Nothing without a registered queue.
void withdraw_for_run(shell::App& app, const std::string& run_origin);
// The announcement of one withdrawn entry.
void announce_withdrawn(shell::App& app, const std::string& action_id);

// Queues the entry; none when queued, or the tool name of the entry the same run already
// waits on (the new entry is then dropped and nothing changes).
std::optional<std::string> enqueue(ApprovalQueueState& state, PendingApproval entry);
// On an already locked `pending`: the removed entry, or none.
std::optional<PendingApproval> take_pending(std::map<std::string, PendingApproval>& pending, const std::string& action_id);
bool is_pending(const std::map<std::string, PendingApproval>& pending, const std::string& action_id);
// Declines a pending entry: its tool name, or none when the id was not pending (no mark left).
std::optional<std::string> reject(ApprovalQueueState& state, const std::string& action_id);
// On an already locked `results`: the removed slot, or none.
std::optional<ResultSlot> take_waiter(std::map<std::string, ResultSlot>& results, const std::string& action_id);
// What the cancel guard does when the waiting request is dropped: withdraws the id, clears
// the marks nobody will read and a finished result (a running slot stays for its approver),
// and announces the withdrawal once when the id was pending.
void withdraw_on_cancel(shell::App& app, const std::string& action_id);

// None when the entry may run with `active` as the active site, or the refusal text. An entry
// without a site never mismatches.
std::optional<std::string> site_mismatch(const PendingApproval& entry, const std::optional<std::string>& active);

}  // namespace qir::approval_gate

#pragma once
// The approval queue: tool calls waiting for the owner's decision, and the marks that a
// waiting request finds on its next poll (rejected, withdrawn, a result).
#include "core/locked.hpp"
#include "mcp/server_identity.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <sys/types.h>

namespace qir::shell {
class App;
}
namespace qir::shim_launch {
class Child;
}

namespace qir::approval_gate {

// One tool call waiting for a decision.
struct PendingApproval {
    std::string id;               // the action id, a UUID v4; also the key of `pending`
    std::string conversation_id;  // the run origin; at most one pending entry per origin
    std::string tool_name;
    std::string server_id;        // empty for built-in tools
    std::optional<std::string> adversarial_analysis;
    std::optional<std::string> risk_level;
    std::optional<std::string> site_domain;
    std::optional<mcp::ServerIdentity> server_identity;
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

// Registered empty by the start-up step. Each member has its own lock. Lock order: `pending`
// may be held while `withdrawn` or `rejected` is taken (an entry moves to its mark in one
// step); no other two are ever held together.
struct ApprovalQueueState {
    Locked<std::map<std::string, PendingApproval>> pending;
    Locked<std::map<std::string, ResultSlot>> results;
    Locked<std::set<std::string>> rejected;
    Locked<std::set<std::string>> withdrawn;
};

// Absent before the start-up step registered it.
std::shared_ptr<ApprovalQueueState> approval_queue_state(shell::App& app);

// Run `f` on one member of the queue with its lock held, for the modules that act on it.
template <class F>
decltype(auto) with_pending(ApprovalQueueState& state, F&& f) {
    return state.pending.with_locked(std::forward<F>(f));
}
template <class F>
decltype(auto) with_results(ApprovalQueueState& state, F&& f) {
    return state.results.with_locked(std::forward<F>(f));
}

// Takes the decline mark a waiting request finds once it is no longer pending: true when the
// owner declined it (the mark is then gone).
bool take_rejected(ApprovalQueueState& state, const std::string& action_id);
// The same for the withdrawal mark.
bool take_withdrawn(ApprovalQueueState& state, const std::string& action_id);

// The ids of the pending entries of one run origin, in id order.
std::vector<std::string> pending_ids_of(ApprovalQueueState& state, const std::string& run_origin);
// The ids of the pending entries bound to a site other than `site` (to any site when there is
// none), in id order; entries bound to no site are left out.
std::vector<std::string> pending_ids_of_other_sites(ApprovalQueueState& state, const std::optional<std::string>& site);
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

// Armed by a waiting request: destroyed while still armed (the waiter gave up without a
// decision), it starts the withdraw-on-cancel work on a task of its own.
class CancelGuard {
public:
    CancelGuard(shell::App& app, std::string action_id) : m_app(&app), m_id(std::move(action_id)) {}
    CancelGuard(const CancelGuard&) = delete;
    CancelGuard& operator=(const CancelGuard&) = delete;
    ~CancelGuard();
    void disarm() { m_app = nullptr; }

private:
    shell::App* m_app;
    std::string m_id;
};

// Starts a task that withdraws every pending "cli-gateway" approval: what happens whenever a
// command-line engine run ends.
void spawn_withdraw_gateway_approvals(shell::App& app);

// ---- stopping a child run for good ----

// The process group a run recorded for its child, armed until the group is stopped.
struct ProcessGroupGuard {
    std::optional<pid_t> group;
    std::optional<pid_t> disarm() { return std::exchange(group, std::nullopt); }
};
// Kills the recorded group (when the guard was armed) and the child's own group with SIGKILL,
// then reaps the child: its wait status (-1 when it was already reaped).
int kill_process_group(shim_launch::Child& child, ProcessGroupGuard& guard);

// ---- the gateway denial watch ----

// The tool the local gateway refused for lack of approval (its label), the denial kind, and
// the conversation the gateway tied the refused request to: none when it could not tell (it
// served two conversations at once), so that a run never takes another conversation's refusal.
struct GatewayDenial {
    std::string tool;
    std::uint8_t kind = 0;
    std::optional<std::string> conversation;
    bool operator==(const GatewayDenial&) const = default;
};
// Sets the watch (every receiver sees a new version).
void set_gateway_denial(GatewayDenial denial);
// The version of the watch now: a receiver waits for a later one.
std::uint64_t gateway_denial_version();
// Waits until the watch changes after `seen` (updated to the version read) and holds a value;
// none on stop.
std::optional<GatewayDenial> wait_gateway_denial(std::uint64_t& seen, std::stop_token stop);

// ---- the unattended-call scope of the gateway ----

// Runs `body` with the task-local flag `gateway_call_unattended` set to `unattended`; the flag
// is visible only inside it (and to what it starts through the runtime).
void scope_origin(bool unattended, const std::function<void()>& body);
// The flag of the innermost scope; false outside any.
bool gateway_call_unattended();

// ---- the phone link's part ----

// What the approval flow hands to the phone link for the first send of a request.
struct PhonePush {
    std::string action_id;
    std::string tool_name;
    std::string server_id;
    std::optional<std::string> server_name;  // the live server's name, for the phone's label
    std::string input_json;  // compact JSON of the arguments
    std::string origin;
    std::optional<std::string> site;
    std::int64_t expires_at = 0;  // Unix seconds
};
// Installed by the phone link. Without it the phone is never involved: every route is 0 and
// nothing is sent.
struct PhoneLink {
    // 0 not involved, 1 the request came from the phone (approved there), 2 the phone may approve it.
    std::function<std::uint8_t(shell::App&, std::string_view origin)> route = {};
    // Sends a pending request to the paired phones.
    std::function<void(shell::App&, const PhonePush&)> send = {};
    // Forgets a request that is no longer pending.
    std::function<void(const std::string& action_id)> forget = {};
};
void set_phone_link(PhoneLink link);
std::uint8_t approval_phone_route(shell::App& app, std::string_view origin);
void phone_send(shell::App& app, const PhonePush& push);
void phone_forget(const std::string& action_id);

}  // namespace qir::approval_gate

#include "tools/approval_gate.hpp"

#include "shell/app.hpp"
#include "core/log.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace qir::approval_gate {
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::approval_gate";

}  // namespace

std::shared_ptr<ApprovalQueueState> approval_queue_state(shell::App& app) { return app.state().try_get<ApprovalQueueState>(); }

std::vector<std::string> pending_ids_of(ApprovalQueueState& state, const std::string& run_origin) {
    std::vector<std::string> ids;
    std::lock_guard guard(state.pending_lock);
    for (const auto& [id, entry] : state.pending)
        if (entry.conversation_id == run_origin) ids.push_back(id);
    return ids;
}

bool withdraw(ApprovalQueueState& state, const std::string& action_id) {
    std::lock_guard pending(state.pending_lock);
    auto it = state.pending.find(action_id);
    if (it == state.pending.end()) return false;
    {
        std::lock_guard withdrawn(state.withdrawn_lock);
        state.withdrawn.insert(action_id);
    }
    state.pending.erase(it);
    return true;
}

void announce_withdrawn(shell::App& app, const std::string& action_id) {
    app.emit("approval-expired", nlohmann::json{{"id", action_id}, {"reason", "withdrawn"}});
}

void withdraw_for_run(shell::App& app, const std::string& run_origin) {
    auto state = approval_queue_state(app);
    if (!state) return;
    std::vector<std::string> ids;
    {
        std::lock_guard pending(state->pending_lock);
        for (const auto& [id, entry] : state->pending)
            if (entry.conversation_id == run_origin) ids.push_back(id);
        if (ids.empty()) return;
        std::lock_guard withdrawn(state->withdrawn_lock);
        for (const auto& id : ids) {
            state->withdrawn.insert(id);
            state->pending.erase(id);
        }
    }
    for (const auto& id : ids) {
        log::info(LOG, "[approval] withdrew {}: its run in {} stopped", id, run_origin);
        announce_withdrawn(app, id);
    }
}

std::optional<std::string> enqueue(ApprovalQueueState& state, PendingApproval entry) {
    std::lock_guard guard(state.pending_lock);
    for (const auto& [id, waiting] : state.pending)
        if (waiting.conversation_id == entry.conversation_id) return waiting.tool_name;
    auto id = entry.id;
    state.pending.insert_or_assign(std::move(id), std::move(entry));
    return std::nullopt;
}

std::optional<PendingApproval> take_pending(std::map<std::string, PendingApproval>& pending, const std::string& action_id) {
    auto node = pending.extract(action_id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

bool is_pending(const std::map<std::string, PendingApproval>& pending, const std::string& action_id) {
    return pending.contains(action_id);
}

std::optional<std::string> reject(ApprovalQueueState& state, const std::string& action_id) {
    std::lock_guard pending(state.pending_lock);
    auto it = state.pending.find(action_id);
    if (it == state.pending.end()) return std::nullopt;
    auto tool = it->second.tool_name;
    {
        std::lock_guard rejected(state.rejected_lock);
        state.rejected.insert(action_id);
    }
    state.pending.erase(it);
    return tool;
}

std::optional<ResultSlot> take_waiter(std::map<std::string, ResultSlot>& results, const std::string& action_id) {
    auto node = results.extract(action_id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

void withdraw_on_cancel(shell::App& app, const std::string& action_id) {
    auto state = approval_queue_state(app);
    if (!state) return;
    bool was_pending = withdraw(*state, action_id);
    {
        std::lock_guard withdrawn(state->withdrawn_lock);
        state->withdrawn.erase(action_id);
    }
    {
        std::lock_guard rejected(state->rejected_lock);
        state->rejected.erase(action_id);
    }
    {
        std::lock_guard results(state->results_lock);
        auto it = state->results.find(action_id);
        if (it != state->results.end() && std::holds_alternative<Finished>(it->second)) state->results.erase(it);
    }
    if (was_pending) {
        log::info(LOG, "[approval] withdrew {}: the run waiting on it was cancelled", action_id);
        announce_withdrawn(app, action_id);
    }
}

std::optional<std::string> site_mismatch(const PendingApproval& entry, const std::optional<std::string>& active) {
    if (!entry.site_domain) return std::nullopt;
    if (active && *active == *entry.site_domain) return std::nullopt;
    const std::string& site = *entry.site_domain;
    return fmt::format("This change is for {0}. QIR is working on {1} now, so it was not run. Switch back to {0} and ask again.",
                       site, active ? *active : std::string("no site"));
}

}  // namespace qir::approval_gate

#include "tools/approval_gate.hpp"

#include "shell/app.hpp"
#include "core/log.hpp"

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

}  // namespace qir::approval_gate

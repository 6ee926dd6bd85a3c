#include "tools/approval_gate.hpp"

#include "shell/app.hpp"

namespace qir::approval_gate {

std::shared_ptr<ApprovalQueueState> approval_queue_state(shell::App& app) { return app.state().try_get<ApprovalQueueState>(); }

bool withdraw(ApprovalQueueState& state, const std::string& action_id) {
    {
        std::lock_guard pending(state.pending_lock);
        if (state.pending.erase(action_id) == 0) return false;
    }
    std::lock_guard withdrawn(state.withdrawn_lock);
    state.withdrawn.insert(action_id);
    return true;
}

}  // namespace qir::approval_gate

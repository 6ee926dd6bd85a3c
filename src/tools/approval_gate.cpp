#include "tools/approval_gate.hpp"

#include "shell/app.hpp"

namespace qir::approval_gate {

std::shared_ptr<ApprovalQueueState> approval_queue_state(shell::App& app) { return app.state().try_get<ApprovalQueueState>(); }

}  // namespace qir::approval_gate

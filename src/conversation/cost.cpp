#include "conversation/cost.hpp"

#include "shell/app.hpp"

namespace qir::cost {

std::shared_ptr<BudgetState> budget_state(shell::App& app) { return app.state().try_get<BudgetState>(); }

void set_cap(BudgetState& state, std::optional<double> cap_usd) {
    std::lock_guard guard(state.cap_lock);
    state.cap_usd = cap_usd;
}

}  // namespace qir::cost

#include "tools/delegation.hpp"

#include "shell/app.hpp"

namespace qir::delegation {

std::shared_ptr<DelegationState> delegation_state(shell::App& app) { return app.state().try_get<DelegationState>(); }

}  // namespace qir::delegation

#include "conversation/write_grants.hpp"

#include "shell/app.hpp"

namespace qir::write_grants {

std::shared_ptr<WriteGrantsState> write_grants_state(shell::App& app) { return app.state().try_get<WriteGrantsState>(); }

}  // namespace qir::write_grants

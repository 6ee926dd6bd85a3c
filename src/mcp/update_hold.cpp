#include "mcp/update_hold.hpp"

#include "update/app_update.hpp"

namespace qir::mcp {

std::optional<std::string> security_update_hold() { return app_update::UPDATE_HOLD.get(); }

}  // namespace qir::mcp

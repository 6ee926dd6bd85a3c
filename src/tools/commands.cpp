// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
#include "shell/command_binding.hpp"
#include "tools/approval_actions.hpp"

namespace qir::tools {

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"approve_action", approval_actions::approve_action},
        {"reject_action", approval_actions::reject_action},
    };
    return BINDINGS;
}

}  // namespace qir::tools

// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
// This file has no header of its own: the router declares command_bindings for every folder.
#include "shell/command_binding.hpp"
#include "tools/approval_actions.hpp"
#include "tools/delegation.hpp"

namespace qir::tools {

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"approve_action", approval_actions::approve_action},
        {"reject_action", approval_actions::reject_action},
        {"delegation_start", delegation::delegation_start},
        {"delegation_revoke", delegation::delegation_revoke},
        {"delegation_get_sessions", delegation::delegation_get_sessions},
        {"delegation_get_detail", delegation::delegation_get_detail},
        {"delegation_get_audit_trail", delegation::delegation_get_audit_trail},
        {"delegation_verify", delegation::delegation_verify},
    };
    return BINDINGS;
}

}  // namespace qir::tools

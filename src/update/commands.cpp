// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
// This file has no header of its own: the router declares command_bindings for every folder.
#include "update/app_update.hpp"
#include "update/app_update_install.hpp"
#include "shell/command_binding.hpp"

namespace qir::update {

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"app_update_policy", app_update::app_update_policy},
        {"app_update_check", app_update::app_update_check},
        {"app_update_download", app_update::app_update_download},
        {"app_update_install", app_update::app_update_install},
        {"app_bundle_quarantined", app_update::app_bundle_quarantined},
    };
    return BINDINGS;
}

}  // namespace qir::update

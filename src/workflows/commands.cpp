// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
#include "shell/command_binding.hpp"
#include "workflows/work_receipt.hpp"

namespace qir::workflows {

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"get_run_receipt", work_receipt::get_run_receipt},
        {"verify_run_receipt", work_receipt::verify_run_receipt},
    };
    return BINDINGS;
}

}  // namespace qir::workflows

// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
// This file has no header of its own: the router declares command_bindings for every folder.
#include "diagnostics/acceptance.hpp"
#include "diagnostics/debug_bundle.hpp"
#include "diagnostics/diagnostics.hpp"
#include "shell/command_binding.hpp"

namespace qir::diagnostics {

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"diagnostics_snapshot", diagnostics::diagnostics_snapshot},
        {"diagnostics_copy_area", diagnostics::diagnostics_copy_area},
        {"diagnostics_export_bundle", diagnostics::diagnostics_export_bundle},
        {"diagnostics_bug_report", diagnostics::diagnostics_bug_report},
        {"qa_acceptance_tests", diagnostics::qa_acceptance_tests},
        {"qa_run_acceptance", diagnostics::qa_run_acceptance},
        {"qa_issues_load", diagnostics::qa_issues_load},
        {"qa_issues_save", diagnostics::qa_issues_save},
    };
    return BINDINGS;
}

}  // namespace qir::diagnostics

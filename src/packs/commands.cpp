// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
#include "packs/skills_commands.hpp"
#include "shell/command_binding.hpp"

namespace qir::packs {

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"skill_list_packs", skills::commands::skill_list_packs},
    };
    return BINDINGS;
}

}  // namespace qir::packs

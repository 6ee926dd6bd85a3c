// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
// This file has no header of its own: the router declares command_bindings for every folder.
#include "phone/relay_commands.hpp"
#include "phone/trusted_phones_commands.hpp"
#include "shell/command_binding.hpp"

namespace qir::phone {

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"phone_pairing_state", trusted_phones_commands::phone_pairing_state},
        {"phone_pair_confirm", trusted_phones_commands::phone_pair_confirm},
        {"phone_pair_dismiss", trusted_phones_commands::phone_pair_dismiss},
        {"phone_unpair", trusted_phones_commands::phone_unpair},
        {"relay_status", relay_commands::relay_status},
        {"relay_send", relay_commands::relay_send},
        {"e2e_rotate_now", relay_commands::e2e_rotate_now},
    };
    return BINDINGS;
}

}  // namespace qir::phone

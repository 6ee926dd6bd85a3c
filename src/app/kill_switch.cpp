#include "app/kill_switch.hpp"

#include "desktop/operator_gate.hpp"
#include "shell/app.hpp"
#include "core/log.hpp"

namespace qir::app {
namespace {

constexpr std::string_view TARGET = "qir_desktop_lib::operator";

}  // namespace

void on_kill_switch() {
    operator_::halt();
    log::warn(TARGET, "operator HALTED via global kill-switch hotkey");
}

void register_kill_switch(shell::App& app) { register_kill_switch(app, KILL_SWITCH_SHORTCUT); }

void register_kill_switch(shell::App& app, std::string_view shortcut) {
    if (app.state().try_get<KillSwitchShortcut>()) return;
    auto accelerator = shell::parse_accelerator(shortcut);
    if (!accelerator) {
        log::warn(TARGET, "kill-switch hotkey parse failed ({}): {}", shortcut, accelerator.error());
        return;
    }
    auto registration = shell::GlobalShortcut::register_shortcut(*accelerator, on_kill_switch);
    if (!registration) {
        log::warn(TARGET, "global kill-switch hotkey not registered ({}); in-app STOP still works. Cause: {}", shortcut,
                  registration.error());
        return;
    }
    app.state().manage(std::make_shared<KillSwitchShortcut>(KillSwitchShortcut{std::move(*registration)}));
}

}  // namespace qir::app

#pragma once
// The kill-switch shortcut: a system-wide key combination that halts the operator from
// anywhere, even when QIR's window is hidden or busy.
#include "shell/global_shortcut.hpp"

#include <memory>
#include <string_view>

namespace qir::shell {
class App;
}

namespace qir::app {

inline constexpr std::string_view KILL_SWITCH_SHORTCUT = "CommandOrControl+Shift+Period";

// The grab, kept for as long as the application lives.
struct KillSwitchShortcut {
    std::unique_ptr<shell::GlobalShortcut> registration;
};

// Sets the operator's kill switch; the shortcut calls it when the combination goes down.
void on_kill_switch();

// Registers KILL_SWITCH_SHORTCUT for on_kill_switch and keeps the grab in the state
// registry. A shortcut that cannot be read or grabbed is logged and left out: the STOP
// button of the interface still works. Does nothing when already registered.
void register_kill_switch(shell::App& app);
void register_kill_switch(shell::App& app, std::string_view shortcut);

}  // namespace qir::app

#pragma once
#include "shell/global_shortcut.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace qir::shell {

Result<std::shared_ptr<GlobalShortcut::Impl>> register_x11_shortcut(const Accelerator& accelerator, GlobalShortcut::Handler on_press,
                                                                     const std::string& display);
void unregister_x11_shortcut(GlobalShortcut::Impl& shortcut);
const Accelerator& x11_shortcut_accelerator(const GlobalShortcut::Impl& shortcut);
std::uint64_t x11_shortcut_events(const GlobalShortcut::Impl& shortcut);

}  // namespace qir::shell

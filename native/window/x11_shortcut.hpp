#pragma once
#include "core/result.hpp"
#include "shell/shortcut_grab.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace qir::shell {

Result<std::shared_ptr<ShortcutGrab>> register_x11_shortcut(const Accelerator& accelerator, ShortcutHandler on_press,
                                                                     const std::string& display);
void unregister_x11_shortcut(ShortcutGrab& shortcut);
const Accelerator& x11_shortcut_accelerator(const ShortcutGrab& shortcut);
std::uint64_t x11_shortcut_events(const ShortcutGrab& shortcut);

}  // namespace qir::shell

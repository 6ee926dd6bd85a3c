#pragma once
// What the executable and the X11 shortcut module ("libqir_shortcut.so") both name: a key
// combination, the grab the module holds for it, and the handler a press calls. Kept below
// both the module table (shell/window_module.hpp) and the shortcut that opens it.
#include <functional>
#include <string>

namespace qir::shell {

struct Accelerator {
    enum Modifier : unsigned { SHIFT = 1u << 0, CONTROL = 1u << 1, ALT = 1u << 2, SUPER = 1u << 3 };

    std::string text;          // as written
    unsigned modifiers = 0;    // Modifier bits
    unsigned long keysym = 0;  // the X key symbol of the one main key
};

// A combination grabbed on a display; defined in the shortcut module.
struct ShortcutGrab;

using ShortcutHandler = std::function<void()>;

}  // namespace qir::shell

#pragma once
// System-wide keyboard shortcuts: a key combination that reaches us whichever window has
// the focus. On X11 the combination is grabbed on the root window, over a connection and
// a thread of its own, so it neither waits for nor disturbs the window's toolkit.
#include "core/result.hpp"
#include "shell/shortcut_grab.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qir::shell {

// Reads "Modifier+...+Key": modifiers first (Shift, Control/Ctrl, Alt/Option,
// Super/Command/Cmd/Meta, and CommandOrControl/CmdOrCtrl, which is Control here), then
// one key: a letter, a digit, F1-F24, or a named key (Period, Comma, Space, Enter, Escape,
// Tab, arrows, ...). Case and blanks around the parts do not matter.
Result<Accelerator> parse_accelerator(std::string_view text);

class GlobalShortcut {
public:
    using Handler = ShortcutHandler;

    // Grabs the combination on the root window of `display` (empty: $DISPLAY), whatever
    // the state of Num Lock and Caps Lock, and calls `on_press` on the shortcut's own thread
    // each time the combination goes down: never for the release, nor for auto-repeat while
    // it is held. Fails with a sentence when there is no display or another program holds
    // the combination.
    static Result<std::unique_ptr<GlobalShortcut>> register_shortcut(const Accelerator& accelerator, Handler on_press,
                                                                     const std::string& display = {});

    // Unregisters.
    ~GlobalShortcut();
    GlobalShortcut(const GlobalShortcut&) = delete;
    GlobalShortcut& operator=(const GlobalShortcut&) = delete;

    // Releases the grab and ends the thread; later calls do nothing. May be called from
    // the handler itself.
    void unregister();

    const Accelerator& accelerator() const;
    // Key events of the combination received so far, presses and releases alike.
    std::uint64_t events_seen() const;

private:
    explicit GlobalShortcut(std::shared_ptr<ShortcutGrab> impl) : m_impl(std::move(impl)) {}
    std::shared_ptr<ShortcutGrab> m_impl;
};

}  // namespace qir::shell

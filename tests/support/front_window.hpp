#pragma once
// A window of the test's own in front on a display that runs a window manager: the GTK event
// window (tests/peers/x11/event_window.py), mapped and focused before the test goes on, whose
// WM_CLASS class the test then sets with xdotool, so that the frontmost probe names it as it
// would name any application.
#include "support/line_peer.hpp"

#include <memory>
#include <string>

namespace qir::test {

class FrontWindow {
public:
    // Opens the window on `display`.
    explicit FrontWindow(std::string display);

    // Empty when the window is mapped, focused and the active window; otherwise what went wrong.
    const std::string& failure() const { return m_failure; }
    // Sets the class part of WM_CLASS (the instance stays); empty when xdotool did, else its output.
    std::string set_class(const std::string& cls);

private:
    std::string m_display;
    std::unique_ptr<LinePeer> m_window;
    std::string m_id;  // the X window id, as xdotool prints it
    std::string m_failure;
};

}  // namespace qir::test

#pragma once
// What the desktop's X11 module ("libqir_desktop_x11.so", Xlib, XTest, XFixes and libpng)
// offers the back end: synthetic input over one connection per action, the root window as
// a PNG, and the clients that the window manager lists. The module is opened on the first
// desktop command, so a process that never acts on the desktop maps none of it.
#include "core/result.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qir::shell::x11 {

// One connection with XTEST, for one action. Whatever it pressed and did not let go of is
// released when it is destroyed; the destructor then waits until the server has taken in
// every event and 20 ms more, so the receiving clients read them before the next action.
class InputConnection {
public:
    virtual ~InputConnection() = default;
    // Motion on the root window to the absolute position.
    virtual Result<void> move_to(int x, int y) = 0;
    // Buttons 1 (left), 2 (middle), 3 (right), 4 and 5 (the wheel up and down).
    virtual Result<void> press_button(unsigned button) = 0;
    virtual Result<void> release_button(unsigned button) = 0;
    // One stroke (press and release) of a key that produces `keysym`. A keysym that the
    // keymap lacks gets a spare keycode for the time of the connection.
    virtual Result<void> stroke_keysym(unsigned long keysym) = 0;
    virtual Result<std::pair<int, int>> pointer() = 0;
};

// A top-level client of the window manager (`_NET_CLIENT_LIST`).
struct ClientWindow {
    std::uint64_t id = 0;
    std::string instance;  // WM_CLASS, first part
    std::string class_name;  // WM_CLASS, second part
    std::int64_t pid = 0;  // _NET_WM_PID, 0 when absent
};

// The failure texts of opening the input connection.
inline constexpr const char* NO_CONNECTION = "no connection could be established: (failed creating event source)";
inline constexpr const char* NO_PERMISSION = "the application does not have the permission to simulate input";

}  // namespace qir::shell::x11

#pragma once
// What the desktop's X11 module ("libqir_desktop_x11.so": Xlib, XTest, XFixes, libpng and
// libatspi, which itself links Xlib) offers the back end: synthetic input over one connection
// per action, the root window as a PNG, the clients that the window manager lists and the
// requests it takes for them, and other applications' accessibility trees over AT-SPI. The
// module is opened on the first desktop command, so a process that never acts on the desktop
// maps none of it.
#include "core/result.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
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
    // keymap lacks is lent a spare keycode; once every spare is lent, the clients are given
    // the time to read the strokes made with them before the spares are lent anew, so a text
    // of any length and script is typed whole. The spares get their keysyms back when the
    // connection is destroyed.
    virtual Result<void> stroke_keysym(unsigned long keysym) = 0;
    virtual Result<std::pair<int, int>> pointer() = 0;
    // What the connection's own waits (the clients given the time to read their keys) ask as
    // they go: its failure ends the wait, fails the stroke with that failure, and has the
    // destructor give the spares back without waiting. Without it they wait their full time.
    virtual void hear_stop(std::function<Result<void>()> still_wanted) = 0;
};

// A top-level client of the window manager (`_NET_CLIENT_LIST`).
struct ClientWindow {
    std::uint64_t id = 0;
    std::string instance;  // WM_CLASS, first part
    std::string class_name;  // WM_CLASS, second part
    std::int64_t pid = 0;  // _NET_WM_PID, 0 when absent
    std::string title;  // _NET_WM_NAME, else WM_NAME
    // The client area in root coordinates; none when its geometry cannot be read.
    std::optional<std::array<int, 4>> bounds;
    bool minimized = false;  // _NET_WM_STATE_HIDDEN, or an iconic WM_STATE
    bool dock = false;  // a dock or panel (_NET_WM_WINDOW_TYPE)
    bool keep_above = false;  // _NET_WM_STATE_ABOVE
    bool maximized = false;  // both _NET_WM_STATE_MAXIMIZED_VERT and _HORZ
    // From _NET_WM_ALLOWED_ACTIONS; both true when the window manager does not publish it.
    bool can_close = true;
    bool can_maximize = true;
};

// Which list of the window manager to read.
enum class ClientOrder {
    Mapping,  // _NET_CLIENT_LIST: oldest first
    Stacking,  // _NET_CLIENT_LIST_STACKING, turned around: front first
};

// A request to the window manager about one client window.
struct WindowRequest {
    enum class Kind { Close, ToggleMaximized, Minimize, Activate, MoveResize };
    Kind kind = Kind::Activate;
    // MoveResize: the members that are set are changed.
    std::optional<int> x{}, y{}, width{}, height{};
};

// ---- accessibility over AT-SPI ----

// The failure codes of accessibility calls, our own small table in place of the system's.
enum class A11yCode : int {
    Failed = -1,  // the application answered with an error, or refused the request
    NoReply = -2,  // it did not answer within A11Y_CALL_LIMIT_MS
    Unsupported = -3,  // the element does not offer the interface the request needs
    Gone = -4,  // the element no longer exists
};
// Every AT-SPI call waits this long at most, so a hung application cannot stall a read.
inline constexpr int A11Y_CALL_LIMIT_MS = 2000;

struct A11yFailure {
    A11yCode code = A11yCode::Failed;
    std::string message;  // what the library said
};
template <class T>
using A11yResult = std::expected<T, A11yFailure>;

struct A11yStates {
    bool sensitive = false;
    bool focused = false;
    bool manages_descendants = false;
};

// One accessible object of another application. Its calls go over the accessibility bus
// while the session it came from is open; it must not outlive that session.
class A11yElement {
public:
    virtual ~A11yElement() = default;
    virtual A11yResult<std::string> role_name() = 0;
    virtual A11yResult<std::string> name() = 0;
    // The name of the first element that labels this one; empty when none does.
    virtual A11yResult<std::string> label_name() = 0;
    // The whole contents of the Text interface; empty without it.
    virtual A11yResult<std::string> text() = 0;
    virtual A11yResult<std::string> description() = 0;
    virtual A11yResult<A11yStates> states() = 0;
    // [x, y, width, height] on the screen; none without the Component interface.
    virtual A11yResult<std::optional<std::array<int, 4>>> screen_extents() = 0;
    virtual A11yResult<std::vector<std::string>> action_names() = 0;
    virtual A11yResult<int> child_count() = 0;
    // Null when the application gives no object at that index.
    virtual A11yResult<std::unique_ptr<A11yElement>> child(int index) = 0;
    virtual A11yResult<void> do_action(int index) = 0;
    virtual A11yResult<void> grab_focus() = 0;
    // Through EditableText.
    virtual A11yResult<void> set_text(const std::string& text) = 0;
};

// The open accessibility bus. AT-SPI's client library keeps one connection per process and is
// not safe to use from two threads, so one session at a time is open; the others wait.
class A11ySession {
public:
    virtual ~A11ySession() = default;
    // The application element of the process `pid`; null when no application of that process
    // is registered.
    virtual A11yResult<std::unique_ptr<A11yElement>> application(std::int64_t pid) = 0;
};

// The failure texts of opening the input connection.
inline constexpr const char* NO_CONNECTION = "no connection could be established: (failed creating event source)";
inline constexpr const char* NO_PERMISSION = "the application does not have the permission to simulate input";
// A call whose X server went away while it ran.
inline constexpr const char* CONNECTION_LOST = "the connection to the X display was lost";

}  // namespace qir::shell::x11

#pragma once
// Looking at the desktop without acting on it (the frontmost window, the clipboard, the
// screen, the application windows), and the one way to the X11 module that the operator's
// actions also use. The frontmost window and the clipboard are read through short child
// programs (xprop, xclip), so no display library is loaded for them. Without a display, every
// probe answers as its tool would when it cannot run.
#include "core/limited_run.hpp"
#include "core/result.hpp"
#include "shell/x11_desktop.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::platform {

inline constexpr std::string_view UNKNOWN_APP = "Unknown";

// DISPLAY, or the empty text.
std::string display_name();

// An input connection on the display (x11::NO_CONNECTION without one).
Result<std::unique_ptr<shell::x11::InputConnection>> open_input();

struct AppWindow {
    std::string name;
    std::string title;
    bool operator==(const AppWindow&) const = default;
};

// The window named by the root window's _NET_ACTIVE_WINDOW: the application's name from
// WM_CLASS (its class, else its instance), else "/proc/<pid>/comm" through _NET_WM_PID; the
// title from _NET_WM_NAME, whole, else from WM_NAME (as the window list reads it). "Unknown"
// with an empty title when there is no display or the probe cannot run; an empty name when no
// window is active.
AppWindow frontmost_app_window();

// The quoted texts of one xprop line ("WM_CLASS = \"xlogo\", \"XLogo\""), unescaped.
std::vector<std::string> xprop_strings(std::string_view line);

// The start of the clipboard and the length of all of it.
struct ClipboardHead {
    std::string text;         // at most the bytes asked for; a character cut there ends in U+FFFD
    std::uint64_t bytes = 0;  // the whole clipboard's length, in the bytes its owner sent
};
// `xclip -selection clipboard -o` for at most `limit` (exit status not looked at): its first
// `keep` bytes (all of them without a `keep`) and their count, or the system's error text when
// it cannot run or its owner does not hand the text over in time. A clipboard of any size
// costs no more memory than `keep`.
Result<ClipboardHead> clipboard_head(std::optional<std::size_t> keep, std::chrono::seconds limit = limited_run::PROBE_LIMIT);
// `xclip -selection clipboard -i` with `text` on its standard input. The selection is then
// served by the child xclip leaves behind, which is not waited for.
Result<void> write_clipboard(const std::string& text);

// The screen with the pointer drawn in, as PNG bytes, read in memory (no file is written).
Result<std::string> capture_screen();
// Whether a trial capture (one pixel) of the screen works.
bool screen_recording_granted();

// The window manager's application windows (oldest first, or front first), and the way to
// ask one to close.
Result<std::vector<shell::x11::ClientWindow>> client_windows(shell::x11::ClientOrder order = shell::x11::ClientOrder::Mapping);
Result<void> close_window(std::uint64_t window);
// The root window's _NET_ACTIVE_WINDOW; 0 when none is active.
Result<std::uint64_t> active_window();
Result<void> window_request(std::uint64_t window, const shell::x11::WindowRequest& request);
// The application a window belongs to: its WM_CLASS class, else the `comm` of its process.
std::string application_name(const shell::x11::ClientWindow& window);
// Whether the window belongs to the application called `name` (case ignored).
bool is_application(const shell::x11::ClientWindow& window, std::string_view name);

// The accessibility bus with its registry answering (shell/x11_desktop.hpp), or why not.
// Needs no display: the bus may be found on the session bus alone.
Result<std::unique_ptr<shell::x11::A11ySession>> open_accessibility();
// Sets org.a11y.Status IsEnabled on the session bus.
Result<void> enable_accessibility();

}  // namespace qir::platform

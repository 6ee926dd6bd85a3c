#pragma once
// Looking at the desktop without acting on it (the clipboard, the screen, the application
// windows), and the one way to the X11 module that the operator's actions also use. Without
// a display, every probe answers as its tool would when it cannot run.
#include "core/result.hpp"
#include "shell/x11_desktop.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qir::platform {

// DISPLAY, or the empty text.
std::string display_name();

// An input connection on the display (x11::NO_CONNECTION without one).
Result<std::unique_ptr<shell::x11::InputConnection>> open_input();

// `xclip -selection clipboard -o`: its output (exit status not looked at), or the system's
// error text when it cannot run.
Result<std::string> clipboard_text();
// The same, with the empty text for any failure.
std::string read_clipboard();
// `xclip -selection clipboard -i` with `text` on its standard input. The selection is then
// served by the child xclip leaves behind, which is not waited for.
Result<void> write_clipboard(const std::string& text);

// The screen with the pointer drawn in, as PNG bytes, read in memory (no file is written).
Result<std::string> capture_screen();
// Whether a trial capture (one pixel) of the screen works.
bool screen_recording_granted();

// The window manager's application windows, and the way to ask one to close.
Result<std::vector<shell::x11::ClientWindow>> client_windows();
Result<void> close_window(std::uint64_t window);
// The application a window belongs to: its WM_CLASS class, else the `comm` of its process.
std::string application_name(const shell::x11::ClientWindow& window);

}  // namespace qir::platform

#pragma once
// What the desktop shows right now, read through short child programs so that no display
// library is loaded into this process: the frontmost application and its window title
// (xprop), and the clipboard's text (xclip).
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace qir::platform {

inline constexpr std::chrono::seconds PROBE_LIMIT{3};
inline constexpr std::string_view UNKNOWN_APP = "Unknown";

struct AppWindow {
    std::string name;
    std::string title;
    bool operator==(const AppWindow&) const = default;
};

// The window named by the root window's _NET_ACTIVE_WINDOW: the application's name from
// WM_CLASS (its class, else its instance), else "/proc/<pid>/comm" through _NET_WM_PID; the
// title from _NET_WM_NAME, whole. "Unknown" with an empty title when there is no display or
// the probe cannot run; an empty name when no window is active.
AppWindow frontmost_app_window();

// The clipboard's text as xclip prints it (not trimmed); empty when it cannot be read.
std::string read_clipboard();

// The quoted texts of one xprop line ("WM_CLASS = \"xlogo\", \"XLogo\""), unescaped.
std::vector<std::string> xprop_strings(std::string_view line);

}  // namespace qir::platform

#pragma once
// Windows through the window manager (EWMH): the list of what is on screen, and the requests
// that close, maximise, minimise, restore, resize, move and activate one window of a named
// application. AppleScript and Shortcuts do not exist here.
#include "desktop/macos_operator.hpp"

namespace qir::macos_operator {

Result<std::vector<WindowRecord>> list_windows();
Result<std::string> window_list_to_json(const Result<std::vector<WindowRecord>>& windows);
nlohmann::ordered_json window_list_json(const std::vector<WindowRecord>& windows);
// The application's client window whose title contains `title` (case ignored), in the window
// manager's order; without a title its active window, else its first.
Result<shell::x11::ClientWindow> find_window(std::string_view app, const std::optional<std::string>& title);
Result<std::string> close_window(std::string_view app, const std::optional<std::string>& title);
Result<std::string> zoom_window(std::string_view app, const std::optional<std::string>& title);
Result<std::string> minimize_window(std::string_view app, const std::optional<std::string>& title);
Result<std::string> restore_window(std::string_view app, const std::optional<std::string>& title);
Result<std::string> resize_window(std::string_view app, const std::optional<std::string>& title, double width, double height);
Result<std::string> move_window(std::string_view app, const std::optional<std::string>& title, double x, double y);
Result<std::string> focus_window(std::string_view app, const std::optional<std::string>& title);
Result<std::string> run_osascript(std::string_view script);
Result<std::string> run_shortcut(std::string_view name, const std::optional<std::string>& input);
// The shortest decimal that reads back as `number`, without an exponent ("800", "600.5").
std::string shortest_number(double number);

}  // namespace qir::macos_operator

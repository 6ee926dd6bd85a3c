#include "desktop/macos_operator_windows.hpp"

#include "core/unicode.hpp"
#include "desktop/operator.hpp"
#include "desktop/operator_gate.hpp"
#include "desktop/platform.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace qir::macos_operator {
namespace {

using shell::x11::ClientWindow;
using shell::x11::WindowRequest;

constexpr const char* NO_WINDOWS = "app '{}' has no accessible windows";
constexpr const char* NO_MATCH = "no window of '{}' matching '{}'";
constexpr const char* NO_CLOSE = "window exposes no close button";
constexpr const char* NO_ZOOM = "window exposes no zoom button";
constexpr const char* NO_OSASCRIPT = "osascript failed: not available on Linux";
constexpr const char* NO_SHORTCUTS = "`shortcuts` CLI unavailable: not available on Linux";
// X carries positions as 16-bit numbers in its requests, sizes as 15-bit ones.
constexpr double POSITION_MIN = -32768, POSITION_MAX = 32767, SIZE_MAX_X = 32767;

std::int64_t layer_of(const ClientWindow& window) {
    if (window.dock) return DOCK_LAYER;
    if (window.keep_above) return ABOVE_LAYER;
    return 0;
}

// The gate of the operator's actions, then the window; an application on the do-not-touch
// list is refused by the name given and by the name its window carries.
Result<ClientWindow> window_for_action(std::string_view app, const std::optional<std::string>& title) {
    TRY(operator_::ensure_not_halted());
    TRY(operator_::check_rate_limit());
    TRY(operator_::check_do_not_touch(without_quotes(app)));
    auto window = TRY(find_window(app, title));
    TRY(operator_::check_do_not_touch(platform::application_name(window)));
    return window;
}

Result<std::string> request(std::string_view app, const std::optional<std::string>& title, WindowRequest what, const char* answer) {
    auto window = TRY(window_for_action(app, title));
    TRY(platform::window_request(window.id, what));
    return fmt::format(fmt::runtime(answer), app);
}

int in_range(double value, double low, double high) { return static_cast<int>(std::lround(std::clamp(value, low, high))); }

}  // namespace

std::string shortest_number(double number) {
    char buffer[400];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed);
    if (error != std::errc()) return fmt::format("{}", number);
    return std::string(buffer, end);
}

Result<std::vector<WindowRecord>> list_windows() {
    auto windows = TRY(platform::client_windows(shell::x11::ClientOrder::Stacking));
    std::vector<WindowRecord> records;
    for (const auto& window : windows) {
        if (window.minimized) continue;  // on-screen windows only
        WindowRecord record;
        record.app = platform::application_name(window);
        record.title = window.title;
        record.pid = static_cast<std::int32_t>(static_cast<std::uint32_t>(window.pid));
        record.window_number = static_cast<std::int64_t>(window.id);
        if (window.bounds) {
            const auto& b = *window.bounds;
            record.bounds = std::array<double, 4>{double(b[0]), double(b[1]), double(b[2]), double(b[3])};
        }
        record.layer = layer_of(window);
        // Untitled docks and panels are furniture, not windows to act on.
        if (record.layer == 0 || !record.title.empty()) records.push_back(std::move(record));
    }
    return records;
}

nlohmann::ordered_json window_list_json(const std::vector<WindowRecord>& windows) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& window : windows) {
        nlohmann::ordered_json record;
        record["app"] = window.app;
        record["title"] = window.title;
        record["pid"] = window.pid;
        record["window_number"] = window.window_number;
        if (window.bounds) record["bounds"] = *window.bounds;
        else record["bounds"] = nullptr;
        record["minimized"] = window.minimized;
        record["layer"] = window.layer;
        out.push_back(std::move(record));
    }
    return out;
}

Result<std::string> window_list_to_json(const Result<std::vector<WindowRecord>>& windows) {
    if (!windows) return fail(windows.error());
    return window_list_json(*windows).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<ClientWindow> find_window(std::string_view app, const std::optional<std::string>& title) {
    std::string name = without_quotes(app);
    auto all = TRY(platform::client_windows(shell::x11::ClientOrder::Mapping));
    std::vector<ClientWindow> windows;
    // Docks and panels are not windows to operate, as other systems do not list them either.
    for (auto& window : all)
        if (!window.dock && platform::is_application(window, name)) windows.push_back(std::move(window));
    if (windows.empty()) return fail(fmt::format(NO_WINDOWS, app));
    if (title) {
        std::string wanted = unicode::to_lower(*title);
        for (const auto& window : windows)
            if (unicode::to_lower(window.title).find(wanted) != std::string::npos) return window;
        return fail(fmt::format(NO_MATCH, app, *title));
    }
    if (auto active = platform::active_window(); active && *active)
        for (const auto& window : windows)
            if (window.id == *active) return window;
    return windows.front();
}

Result<std::string> close_window(std::string_view app, const std::optional<std::string>& title) {
    auto window = TRY(window_for_action(app, title));
    if (!window.can_close) return fail(NO_CLOSE);
    TRY(platform::window_request(window.id, WindowRequest{.kind = WindowRequest::Kind::Close}));
    return fmt::format("Closed window of '{}'", app);
}

Result<std::string> zoom_window(std::string_view app, const std::optional<std::string>& title) {
    auto window = TRY(window_for_action(app, title));
    if (!window.can_maximize) return fail(NO_ZOOM);
    TRY(platform::window_request(window.id, WindowRequest{.kind = WindowRequest::Kind::ToggleMaximized}));
    return fmt::format("Zoomed window of '{}'", app);
}

Result<std::string> minimize_window(std::string_view app, const std::optional<std::string>& title) {
    return request(app, title, WindowRequest{.kind = WindowRequest::Kind::Minimize}, "Minimized window of '{}'");
}

Result<std::string> restore_window(std::string_view app, const std::optional<std::string>& title) {
    return request(app, title, WindowRequest{.kind = WindowRequest::Kind::Activate}, "Restored window of '{}'");
}

Result<std::string> resize_window(std::string_view app, const std::optional<std::string>& title, double width, double height) {
    WindowRequest what{.kind = WindowRequest::Kind::MoveResize};
    what.width = in_range(width, 1, SIZE_MAX_X);
    what.height = in_range(height, 1, SIZE_MAX_X);
    TRY(request(app, title, what, "{}"));
    return fmt::format("Resized window of '{}' to {}x{}", app, shortest_number(width), shortest_number(height));
}

Result<std::string> move_window(std::string_view app, const std::optional<std::string>& title, double x, double y) {
    WindowRequest what{.kind = WindowRequest::Kind::MoveResize};
    what.x = in_range(x, POSITION_MIN, POSITION_MAX);
    what.y = in_range(y, POSITION_MIN, POSITION_MAX);
    TRY(request(app, title, what, "{}"));
    return fmt::format("Moved window of '{}' to ({}, {})", app, shortest_number(x), shortest_number(y));
}

Result<std::string> focus_window(std::string_view app, const std::optional<std::string>& title) {
    auto window = TRY(window_for_action(app, title));
    // As on other systems, focusing reports success even when the window manager declines.
    (void)platform::window_request(window.id, WindowRequest{.kind = WindowRequest::Kind::Activate});
    return fmt::format("Focused window of '{}'", app);
}

Result<std::string> run_osascript(std::string_view) { return fail(NO_OSASCRIPT); }

Result<std::string> run_shortcut(std::string_view, const std::optional<std::string>&) { return fail(NO_SHORTCUTS); }

}  // namespace qir::macos_operator

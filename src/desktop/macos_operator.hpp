#pragma once
// Other applications' user interfaces: their accessibility trees (AT-SPI) read and driven
// element by element, their windows listed and operated through the window manager (EWMH),
// and the desktop permissions these need. Elements are addressed by element paths, the child
// indices from the application element; nothing is cached, so a path can go stale. AppleScript
// and Shortcuts do not exist on this system: their operations answer a fixed failure and
// start nothing. Element and window actions pass the operator's gate (kill switch, rate limit,
// do-not-touch list); reads do not.
#include "core/result.hpp"
#include "shell/x11_desktop.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::macos_operator {

using ElementPath = std::vector<std::uint32_t>;

// One accessibility element with its subtree, as the model and the interface receive it.
struct UiElement {
    std::string role;  // the AT-SPI role name
    std::string title;  // the name, else the name of the element's label
    std::string value;  // the Text contents
    std::string description;
    bool enabled = true;  // SENSITIVE
    bool focused = false;  // FOCUSED
    std::optional<std::array<double, 4>> bounds;  // [x, y, width, height] on the screen
    std::vector<std::string> actions;
    ElementPath path;
    std::vector<UiElement> children;
};

// One on-screen window.
struct WindowRecord {
    std::string app;
    std::string title;
    std::int32_t pid = 0;
    std::int64_t window_number = 0;  // the X window id
    std::optional<std::array<double, 4>> bounds;
    bool minimized = false;
    std::int64_t layer = 0;  // 0 for normal windows
};

inline constexpr std::string_view PERMISSION_TEXT =
    "Accessibility permission not granted — turn on assistive technologies (the AT-SPI accessibility bus) in your desktop's "
    "accessibility settings (the UI tree is invisible without it).";
inline constexpr std::uint32_t DEFAULT_QUERY_DEPTH = 6;
inline constexpr std::uint32_t MAX_QUERY_DEPTH = 12;
// Below this depth a search tests elements but goes no deeper.
inline constexpr std::size_t SEARCH_DEPTH = 30;
inline constexpr std::chrono::milliseconds WAIT_POLL{200};
inline constexpr std::uint64_t DEFAULT_WAIT_MS = 5000;
// The longest wait for an element, whatever limit was asked for.
inline constexpr std::chrono::milliseconds WAIT_LIMIT{60'000};
// The layers of windows that are not normal application windows.
inline constexpr std::int64_t DOCK_LAYER = 20;
inline constexpr std::int64_t ABOVE_LAYER = 3;

// The resolved application: its element, and the open accessibility session that the element
// lives in (the element goes first).
struct AppTarget {
    std::unique_ptr<shell::x11::A11ySession> session;
    std::unique_ptr<shell::x11::A11yElement> element;
};

// ---- the accessibility tree ----

// The application element: without a name, that of the active window's process; with one
// (double quotes removed), that of a client window of the application so named.
Result<AppTarget> app_element(const std::optional<std::string>& app);
Result<UiElement> read_element(shell::x11::A11yElement& element, const ElementPath& path, std::uint32_t depth, std::uint32_t limit);
// The limit is clamped to 1..12.
Result<UiElement> query_ui_tree(const std::optional<std::string>& app, std::uint32_t depth_limit);
Result<std::string> ui_tree_to_json(const Result<UiElement>& tree);
nlohmann::ordered_json ui_element_json(const UiElement& element);
Result<ElementPath> find_element(const std::optional<std::string>& app, const std::optional<std::string>& role,
                                 const std::optional<std::string>& query);
std::string describe_found(const Result<ElementPath>& found);
// Polls find_element every WAIT_POLL until it finds the element, the limit (cut to WAIT_LIMIT)
// passes on the process clock ("timed out after {}ms …" with the limit waited) or the current
// turn is stopped ("Stopped.").
Result<ElementPath> wait_for_element(const std::optional<std::string>& app, const std::optional<std::string>& role,
                                     const std::optional<std::string>& query, std::uint64_t limit_ms);
std::string describe_appeared(const Result<ElementPath>& found);
std::optional<ElementPath> parse_element_path(const nlohmann::json& value);
// The application's target with `element` replaced by the one at `path`.
Result<AppTarget> element_at_path(const std::optional<std::string>& app, const ElementPath& path);
Result<std::string> click_element(const std::optional<std::string>& app, const ElementPath& path);
Result<std::string> set_element_value(const std::optional<std::string>& app, const ElementPath& path, const std::string& text);
// An application name as it is looked up: every double quote removed.
std::string without_quotes(std::string_view name);
// "[0, 3, 1]"; "[]" for the application element.
std::string format_path(const ElementPath& path);

// ---- permissions ----

// Whether the accessibility bus and its registry answer.
bool accessibility_trusted();
struct PermissionStatus {
    bool accessibility = false;  // XTEST is usable and the accessibility registry answers
    bool screen_recording = false;
    std::string message;
};
PermissionStatus permission_status();
std::string_view permission_message(bool accessibility, bool screen_recording);
nlohmann::ordered_json permission_status_json(const PermissionStatus& status);
// Turns accessibility on for toolkits started afterwards; answers the trust.
bool request_accessibility();
// Starts the desktop's accessibility settings when they are installed; nothing to wait for.
void open_accessibility_settings();

}  // namespace qir::macos_operator

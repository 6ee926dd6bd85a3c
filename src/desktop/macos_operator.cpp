// The accessibility tree of one application over AT-SPI: finding the application, reading
// its elements, searching, waiting, pressing and setting text, and the desktop permissions.
#include "desktop/macos_operator.hpp"

#include "core/log.hpp"
#include "core/program_paths.hpp"
#include "core/unicode.hpp"
#include "desktop/operator.hpp"
#include "desktop/operator_gate.hpp"
#include "desktop/platform.hpp"
#include "engines/tool_calls/cloud_llm.hpp"
#include "rt/runtime.hpp"
#include "shell/opener.hpp"
#include "turns/chat_turn.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <set>

namespace qir::macos_operator {
namespace {

using shell::x11::A11yCode;
using shell::x11::A11yElement;
using shell::x11::A11yFailure;
using shell::x11::A11yResult;

constexpr const char* NO_PID = "could not resolve app pid: {}";
constexpr const char* NOT_FOUND = "no matching UI element found";
constexpr const char* TIMED_OUT = "timed out after {}ms waiting for matching UI element";
constexpr const char* OUT_OF_RANGE = "path index {} out of range — UI may have changed";
constexpr const char* NO_ACTIONS = "element exposes no AX actions to perform";
constexpr const char* ACTION_FAILED = "AX action '{}' failed (error {})";
constexpr const char* SET_FAILED = "AX set '{}' failed (error {})";
constexpr const char* PERFORMED = "Performed {} on {} '{}'";
constexpr const char* VALUE_SET = "Set value of element to '{}'";
constexpr const char* NO_ANSWER = "the application did not answer within {} ms (error {}) — it may be busy or stopped";
constexpr const char* READ_FAILED = "accessibility read failed (error {}): {}";
// What a press prefers, in this order, where other systems have one press action.
constexpr std::string_view PRESS_ACTIONS[] = {"click", "press", "activate"};
constexpr const char* SETTINGS_PROGRAM = "gnome-control-center";

constexpr std::string_view ALL_GRANTED = "All operator permissions granted — full desktop control available.";
constexpr std::string_view NO_SCREEN =
    "Screen capture is OFF: QIR can control the desktop but cannot see it (no screenshots). Run QIR on an X display it may read "
    "for the see→act→verify loop.";
constexpr std::string_view NO_ACCESSIBILITY =
    "Accessibility is OFF: QIR cannot move the mouse, type, read the UI tree, or manage windows until the X server offers XTEST "
    "and the AT-SPI accessibility bus runs (turn on assistive technologies in your desktop's accessibility settings). Screen "
    "capture is on.";
constexpr std::string_view DEGRADED =
    "Operator is in degraded mode: both Accessibility and Screen capture are OFF. QIR can neither see nor control the desktop "
    "until it runs on an X display with XTEST and assistive technologies are turned on in your desktop's accessibility "
    "settings.";

std::string failure_text(const A11yFailure& failure) {
    if (failure.code == A11yCode::NoReply) return fmt::format(NO_ANSWER, shell::x11::A11Y_CALL_LIMIT_MS, static_cast<int>(failure.code));
    return fmt::format(READ_FAILED, static_cast<int>(failure.code), failure.message);
}

// A read of the accessibility bus as a Result with its text.
template <class T>
Result<T> read(A11yResult<T> value) {
    if (!value) return fail(failure_text(value.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*value);
}

// The processes that may own the target's windows, most likely first.
Result<std::vector<std::int64_t>> target_pids(const std::optional<std::string>& app) {
    auto windows = platform::client_windows();
    if (!windows) return fail(fmt::format(NO_PID, windows.error()));
    std::vector<std::int64_t> pids;
    if (!app) {
        auto active = platform::active_window();
        if (!active) return fail(fmt::format(NO_PID, active.error()));
        if (*active == 0) return fail(fmt::format(NO_PID, "no window is active"));
        for (const auto& window : *windows)
            if (window.id == *active && window.pid > 0) pids.push_back(window.pid);
        if (pids.empty()) return fail(fmt::format(NO_PID, "the active window names no process (_NET_WM_PID)"));
        return pids;
    }
    std::string name = without_quotes(*app);
    for (const auto& window : *windows)
        if (window.pid > 0 && platform::is_application(window, name) && std::ranges::find(pids, window.pid) == pids.end())
            pids.push_back(window.pid);
    if (pids.empty()) return fail(fmt::format(NO_PID, fmt::format("no window of '{}'", name)));
    return pids;
}

Result<AppTarget> open_session() {
    auto session = platform::open_accessibility();
    if (!session) {
        log::debug("desktop", "[a11y] not available: {}", session.error());
        return fail(std::string(PERMISSION_TEXT));
    }
    return AppTarget{std::move(*session), nullptr};
}

// Element and window actions pass the operator's gate: STOP stops them, they count against
// the rate limit, and the applications on the do-not-touch list (the frontmost one when none
// is named) are left alone.
Result<void> gate(const std::optional<std::string>& app) {
    TRY(operator_::ensure_not_halted());
    TRY(operator_::check_rate_limit());
    std::string name = app ? without_quotes(*app) : platform::frontmost_app_window().name;
    return operator_::check_do_not_touch(name);
}

struct Search {
    const std::optional<std::string>& role;
    std::optional<std::string> query;  // lower-cased
};

// Depth-first, pre-order; the application element itself is never a candidate.
Result<std::optional<ElementPath>> search(A11yElement& element, ElementPath& path, const Search& wanted) {
    std::size_t depth = path.size();
    if (depth >= 1) {
        bool matches = true;
        if (wanted.role) matches = TRY(read(element.role_name())) == *wanted.role;
        if (matches && wanted.query) {
            std::string haystack = TRY(read(element.name())) + " " + TRY(read(element.text())) + " " + TRY(read(element.description()));
            matches = unicode::to_lower(haystack).find(*wanted.query) != std::string::npos;
        }
        if (matches) return std::optional(path);
        if (depth > SEARCH_DEPTH) return std::optional<ElementPath>();
    }
    if (TRY(read(element.states())).manages_descendants) return std::optional<ElementPath>();
    int count = TRY(read(element.child_count()));
    for (int i = 0; i < count; ++i) {
        auto child = TRY(read(element.child(i)));
        if (!child) continue;
        path.push_back(static_cast<std::uint32_t>(i));
        auto found = TRY(search(*child, path, wanted));
        if (found) return found;
        path.pop_back();
    }
    return std::optional<ElementPath>();
}

nlohmann::ordered_json bounds_json(const std::optional<std::array<double, 4>>& bounds) {
    if (!bounds) return nullptr;
    auto out = nlohmann::ordered_json::array();
    for (double v : *bounds) out.push_back(std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr));
    return out;
}

}  // namespace

std::string without_quotes(std::string_view name) {
    std::string out;
    for (char c : name)
        if (c != '"') out += c;
    return out;
}

std::string format_path(const ElementPath& path) {
    std::string out = "[";
    for (std::size_t i = 0; i < path.size(); ++i) out += (i ? ", " : "") + std::to_string(path[i]);
    return out + "]";
}

Result<AppTarget> app_element(const std::optional<std::string>& app) {
    AppTarget target = TRY(open_session());
    auto pids = TRY(target_pids(app));
    for (std::int64_t pid : pids) {
        auto element = TRY(read(target.session->application(pid)));
        if (element) {
            target.element = std::move(element);
            return target;
        }
    }
    return fail(fmt::format(NO_PID, fmt::format("process {} has no accessible application", pids.front())));
}

Result<UiElement> read_element(A11yElement& element, const ElementPath& path, std::uint32_t depth, std::uint32_t limit) {
    UiElement out;
    out.role = TRY(read(element.role_name()));
    out.title = TRY(read(element.name()));
    if (out.title.empty()) out.title = TRY(read(element.label_name()));
    out.value = TRY(read(element.text()));
    out.description = TRY(read(element.description()));
    auto states = TRY(read(element.states()));
    out.enabled = states.sensitive;
    out.focused = states.focused;
    if (auto extents = TRY(read(element.screen_extents())))
        out.bounds = std::array<double, 4>{double((*extents)[0]), double((*extents)[1]), double((*extents)[2]), double((*extents)[3])};
    out.actions = TRY(read(element.action_names()));
    out.path = path;
    // A table or list that manages its descendants may hold millions of cells.
    if (depth < limit && !states.manages_descendants) {
        int count = TRY(read(element.child_count()));
        for (int i = 0; i < count; ++i) {
            auto child = TRY(read(element.child(i)));
            if (!child) continue;
            ElementPath child_path = path;
            child_path.push_back(static_cast<std::uint32_t>(i));
            out.children.push_back(TRY(read_element(*child, child_path, depth + 1, limit)));
        }
    }
    return out;
}

Result<UiElement> query_ui_tree(const std::optional<std::string>& app, std::uint32_t depth_limit) {
    auto target = TRY(app_element(app));
    return read_element(*target.element, {}, 0, std::clamp<std::uint32_t>(depth_limit, 1, MAX_QUERY_DEPTH));
}

nlohmann::ordered_json ui_element_json(const UiElement& element) {
    nlohmann::ordered_json out;
    out["role"] = element.role;
    out["title"] = element.title;
    out["value"] = element.value;
    out["description"] = element.description;
    out["enabled"] = element.enabled;
    out["focused"] = element.focused;
    out["bounds"] = bounds_json(element.bounds);
    out["actions"] = element.actions;
    out["path"] = element.path;
    out["children"] = nlohmann::ordered_json::array();
    for (const auto& child : element.children) out["children"].push_back(ui_element_json(child));
    return out;
}

Result<std::string> ui_tree_to_json(const Result<UiElement>& tree) {
    if (!tree) return fail(tree.error());
    return ui_element_json(*tree).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<ElementPath> find_element(const std::optional<std::string>& app, const std::optional<std::string>& role,
                                 const std::optional<std::string>& query) {
    auto target = TRY(app_element(app));
    Search wanted{role, query ? std::optional(unicode::to_lower(*query)) : std::nullopt};
    ElementPath path;
    auto found = TRY(search(*target.element, path, wanted));
    if (!found) return fail(NOT_FOUND);
    return *found;
}

std::string describe_found(const Result<ElementPath>& found) {
    return found ? "Found element at path " + format_path(*found) : found.error();
}

Result<ElementPath> wait_for_element(const std::optional<std::string>& app, const std::optional<std::string>& role,
                                     const std::optional<std::string>& query, std::uint64_t limit_ms) {
    // A model may ask for any limit; none holds a thread past WAIT_LIMIT, and the turn's Stop
    // ends the wait at its next poll.
    const auto limit = std::chrono::milliseconds(std::min<std::uint64_t>(limit_ms, WAIT_LIMIT.count()));
    const std::stop_token stop = chat_turn::current_stop_token();
    const auto deadline = rt::clock().steady_now() + limit;
    for (;;) {
        // Any failure only means that nothing was found yet.
        if (auto found = find_element(app, role, query)) return found;
        if (rt::clock().steady_now() >= deadline) break;
        if (!rt::sleep_for(WAIT_POLL, stop)) return fail(std::string(cloud_llm::STOPPED));
    }
    return fail(fmt::format(TIMED_OUT, limit.count()));
}

std::string describe_appeared(const Result<ElementPath>& found) {
    return found ? "Element appeared at path " + format_path(*found) : found.error();
}

std::optional<ElementPath> parse_element_path(const nlohmann::json& value) {
    if (!value.is_array()) return std::nullopt;
    ElementPath path;
    for (const auto& item : value) {
        if (!item.is_number_integer()) return std::nullopt;  // text, fractions (also 1.0), others
        if (item.is_number_unsigned()) {
            if (item.get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
            path.push_back(static_cast<std::uint32_t>(item.get<std::uint64_t>()));
        } else {
            auto n = item.get<std::int64_t>();
            if (n < 0 || n > UINT32_MAX) return std::nullopt;
            path.push_back(static_cast<std::uint32_t>(n));
        }
    }
    return path;
}

Result<AppTarget> element_at_path(const std::optional<std::string>& app, const ElementPath& path) {
    auto target = TRY(app_element(app));
    for (std::uint32_t index : path) {
        int count = TRY(read(target.element->child_count()));
        if (index >= static_cast<std::uint32_t>(std::max(count, 0))) return fail(fmt::format(OUT_OF_RANGE, index));
        auto child = TRY(read(target.element->child(static_cast<int>(index))));
        if (!child) return fail(fmt::format(OUT_OF_RANGE, index));
        target.element = std::move(child);
    }
    return target;
}

Result<std::string> click_element(const std::optional<std::string>& app, const ElementPath& path) {
    TRY(gate(app));
    auto target = TRY(element_at_path(app, path));
    auto names = TRY(read(target.element->action_names()));
    if (names.empty()) return fail(NO_ACTIONS);
    std::size_t chosen = 0;
    for (auto preferred : PRESS_ACTIONS)
        if (auto it = std::ranges::find(names, preferred); it != names.end()) {
            chosen = static_cast<std::size_t>(it - names.begin());
            break;
        }
    if (auto done = target.element->do_action(static_cast<int>(chosen)); !done)
        return fail(fmt::format(ACTION_FAILED, names[chosen], static_cast<int>(done.error().code)));
    std::string role = target.element->role_name().value_or("");
    std::string title = target.element->name().value_or("");
    return fmt::format(PERFORMED, names[chosen], role, title);
}

Result<std::string> set_element_value(const std::optional<std::string>& app, const ElementPath& path, const std::string& text) {
    TRY(gate(app));
    auto target = TRY(element_at_path(app, path));
    (void)target.element->grab_focus();  // an element that takes no focus may still take text
    if (auto set = target.element->set_text(text); !set) return fail(fmt::format(SET_FAILED, "EditableText", static_cast<int>(set.error().code)));
    return fmt::format(VALUE_SET, text);
}

// ---- permissions ----

bool accessibility_trusted() { return open_session().has_value(); }

std::string_view permission_message(bool accessibility, bool screen_recording) {
    if (accessibility && screen_recording) return ALL_GRANTED;
    if (accessibility) return NO_SCREEN;
    if (screen_recording) return NO_ACCESSIBILITY;
    return DEGRADED;
}

PermissionStatus permission_status() {
    PermissionStatus status;
    status.accessibility = platform::open_input().has_value() && accessibility_trusted();
    status.screen_recording = platform::screen_recording_granted();
    status.message = std::string(permission_message(status.accessibility, status.screen_recording));
    return status;
}

nlohmann::ordered_json permission_status_json(const PermissionStatus& status) {
    nlohmann::ordered_json out;
    out["accessibility"] = status.accessibility;
    out["screen_recording"] = status.screen_recording;
    out["platform"] = "linux";
    out["message"] = status.message;
    return out;
}

bool request_accessibility() {
    if (auto enabled = platform::enable_accessibility(); !enabled) log::info("desktop", "[a11y] {}", enabled.error());
    return accessibility_trusted();
}

void open_accessibility_settings() {
    auto program = program_paths::find_program(SETTINGS_PROGRAM);
    if (!program) return;
    // It stays open until the user closes it; nobody waits for it.
    if (auto started = shell::opener::start_detached(*program, {"universal-access"}); !started)
        log::info("desktop", "[a11y] the accessibility settings did not start: {}", started.error());
}

}  // namespace qir::macos_operator

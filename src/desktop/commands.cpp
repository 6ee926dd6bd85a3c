// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
#include "desktop/macos_operator.hpp"
#include "desktop/operator.hpp"
#include "desktop/rewind.hpp"
#include "desktop/rewind_queries.hpp"
#include "desktop/screen_awareness.hpp"
#include "shell/command_binding.hpp"
#include "shell/ipc.hpp"

#include <nlohmann/json.hpp>

namespace qir::desktop {
namespace {

using nlohmann::json;

Result<json> done(Result<void> outcome) {
    if (!outcome) return fail(outcome.error());
    return json(nullptr);
}

Result<json> move_mouse(shell::App&, const shell::Args& args) {
    auto x = TRY(args.get<std::int32_t>("x"));
    auto y = TRY(args.get<std::int32_t>("y"));
    return done(operator_::move_mouse(x, y));
}

Result<json> click(shell::App&, const shell::Args& args) {
    auto button = TRY(args.opt<std::string>("button"));
    return done(operator_::click(button.value_or("left")));
}

Result<json> double_click(shell::App&, const shell::Args&) { return done(operator_::double_click()); }

Result<json> drag(shell::App&, const shell::Args& args) {
    auto x1 = TRY(args.get<std::int32_t>("x1"));
    auto y1 = TRY(args.get<std::int32_t>("y1"));
    auto x2 = TRY(args.get<std::int32_t>("x2"));
    auto y2 = TRY(args.get<std::int32_t>("y2"));
    return done(operator_::drag(x1, y1, x2, y2));
}

Result<json> type_text(shell::App&, const shell::Args& args) { return done(operator_::type_text(TRY(args.text("text")))); }
Result<json> press_key(shell::App&, const shell::Args& args) { return done(operator_::press_key(TRY(args.text("key")))); }
Result<json> scroll(shell::App&, const shell::Args& args) { return done(operator_::scroll(TRY(args.get<std::int32_t>("amount")))); }

Result<json> cursor_location(shell::App&, const shell::Args&) {
    auto [x, y] = TRY(operator_::cursor_location());
    return json::array({x, y});
}

Result<json> clipboard_get(shell::App&, const shell::Args&) { return json(TRY(operator_::clipboard_get())); }
Result<json> clipboard_set(shell::App&, const shell::Args& args) { return done(operator_::clipboard_set(TRY(args.text("text")))); }
Result<json> launch_app(shell::App& app, const shell::Args& args) { return done(operator_::launch_app(app, TRY(args.text("name")))); }

Result<json> close_app(shell::App&, const shell::Args& args) {
    TRY(operator_::close_app(TRY(args.text("name"))));
    return json(nullptr);
}

Result<json> open_url(shell::App&, const shell::Args& args) { return done(operator_::open_url(TRY(args.text("url")))); }
Result<json> screenshot(shell::App&, const shell::Args&) { return json(TRY(operator_::screenshot_data_url())); }

Result<json> halt(shell::App&, const shell::Args&) {
    operator_::halt();
    return json(nullptr);
}

Result<json> resume(shell::App&, const shell::Args&) {
    operator_::resume();
    return json(nullptr);
}

Result<json> is_halted(shell::App&, const shell::Args&) { return json(operator_::is_halted()); }
Result<json> is_active(shell::App&, const shell::Args&) { return json(operator_::is_active()); }
Result<json> get_blocklist(shell::App&, const shell::Args&) { return json(operator_::do_not_touch_list()); }

Result<json> add_blocklist(shell::App&, const shell::Args& args) {
    operator_::add_do_not_touch(TRY(args.text("name")));
    return json(operator_::do_not_touch_list());
}

Result<json> remove_blocklist(shell::App&, const shell::Args& args) {
    operator_::remove_do_not_touch(TRY(args.text("name")));
    return json(operator_::do_not_touch_list());
}

// Reads the tree on the runtime's pool: a large or slow application takes its time.
Result<nlohmann::ordered_json> ui_query(shell::App&, const shell::Args& args) {
    auto app = TRY(args.opt<std::string>("app"));
    auto depth = TRY(args.opt<std::uint32_t>("maxDepth")).value_or(macos_operator::DEFAULT_QUERY_DEPTH);
    return macos_operator::ui_element_json(TRY(macos_operator::query_ui_tree(app, depth)));
}

Result<nlohmann::ordered_json> window_list(shell::App&, const shell::Args&) {
    return macos_operator::window_list_json(TRY(macos_operator::list_windows()));
}

Result<nlohmann::ordered_json> permission_status(shell::App&, const shell::Args&) {
    return macos_operator::permission_status_json(macos_operator::permission_status());
}

Result<json> request_accessibility(shell::App&, const shell::Args&) { return json(macos_operator::request_accessibility()); }

Result<json> open_accessibility_settings(shell::App&, const shell::Args&) {
    macos_operator::open_accessibility_settings();
    return json(nullptr);
}

// X11 has no screen-recording permission, so there is no setting to open.
Result<json> open_screen_recording_settings(shell::App&, const shell::Args&) { return json(nullptr); }

}  // namespace

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"operator_move_mouse", move_mouse},
        {"operator_click", click},
        {"operator_double_click", double_click},
        {"operator_drag", drag},
        {"operator_scroll", scroll},
        {"operator_type_text", type_text},
        {"operator_press_key", press_key},
        {"operator_cursor_location", cursor_location},
        {"operator_clipboard_get", clipboard_get},
        {"operator_clipboard_set", clipboard_set},
        {"operator_launch_app", launch_app},
        {"operator_close_app", close_app},
        {"operator_open_url", open_url},
        {"operator_screenshot", screenshot},
        {"operator_halt", halt},
        {"operator_resume", resume},
        {"operator_is_halted", is_halted},
        {"operator_is_active", is_active},
        {"operator_get_blocklist", get_blocklist},
        {"operator_add_blocklist", add_blocklist},
        {"operator_remove_blocklist", remove_blocklist},
        {"macos_ui_query", ui_query},
        {"macos_window_list", window_list},
        {"macos_permission_status", permission_status},
        {"macos_request_accessibility", request_accessibility},
        {"macos_open_accessibility_settings", open_accessibility_settings},
        {"macos_open_screen_recording_settings", open_screen_recording_settings},
        {"screen_awareness_status", screen_awareness::screen_awareness_status},
        {"screen_awareness_toggle", screen_awareness::screen_awareness_toggle},
        {"screen_awareness_set_interval", screen_awareness::screen_awareness_set_interval},
        {"screen_awareness_get_context", screen_awareness::screen_awareness_get_context},
        {"rewind_get_timeline", rewind::rewind_get_timeline},
        {"rewind_get_snapshot", rewind::rewind_get_snapshot},
        {"rewind_query", rewind::rewind_query},
    };
    return BINDINGS;
}

}  // namespace qir::desktop

// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
// This file has no header of its own: the router declares command_bindings for every folder.
#include "desktop/macos_operator_commands.hpp"
#include "desktop/operator_commands.hpp"
#include "desktop/rewind_queries.hpp"
#include "desktop/screen_awareness.hpp"
#include "shell/command_binding.hpp"

namespace qir::desktop {

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"operator_move_mouse", operator_commands::move_mouse},
        {"operator_click", operator_commands::click},
        {"operator_double_click", operator_commands::double_click},
        {"operator_drag", operator_commands::drag},
        {"operator_scroll", operator_commands::scroll},
        {"operator_type_text", operator_commands::type_text},
        {"operator_press_key", operator_commands::press_key},
        {"operator_cursor_location", operator_commands::cursor_location},
        {"operator_clipboard_get", operator_commands::clipboard_get},
        {"operator_clipboard_set", operator_commands::clipboard_set},
        {"operator_launch_app", operator_commands::launch_app},
        {"operator_close_app", operator_commands::close_app},
        {"operator_open_url", operator_commands::open_url},
        {"operator_screenshot", operator_commands::screenshot},
        {"operator_halt", operator_commands::halt},
        {"operator_resume", operator_commands::resume},
        {"operator_is_halted", operator_commands::is_halted},
        {"operator_is_active", operator_commands::is_active},
        {"operator_get_blocklist", operator_commands::get_blocklist},
        {"operator_add_blocklist", operator_commands::add_blocklist},
        {"operator_remove_blocklist", operator_commands::remove_blocklist},
        {"macos_ui_query", macos_operator_commands::ui_query},
        {"macos_window_list", macos_operator_commands::window_list},
        {"macos_permission_status", macos_operator_commands::permission_status},
        {"macos_request_accessibility", macos_operator_commands::request_accessibility},
        {"macos_open_accessibility_settings", macos_operator_commands::open_accessibility_settings},
        {"macos_open_screen_recording_settings", macos_operator_commands::open_screen_recording_settings},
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

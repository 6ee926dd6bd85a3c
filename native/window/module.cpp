// The modules' entry points, and the logger they borrow from the executable. Compiled
// into each module; QIR_WINDOW_MODULE, QIR_SHORTCUT_MODULE or QIR_DESKTOP_MODULE says which
// table it gives.
#include "shell/window_module.hpp"

#ifdef QIR_SHORTCUT_MODULE
#include "x11_shortcut.hpp"
#endif
#ifdef QIR_DESKTOP_MODULE
#include "x11_desktop.hpp"
#endif

namespace qir::shell {
Result<std::unique_ptr<Ui>> make_gtk_window(const WindowConfig& window);
}

namespace {
const qir::shell::WindowHost* HOST = nullptr;
}

// The module's copies of the logger's two entry points write through the executable's
// logger, so records keep one file, one cap and one telemetry hook.
namespace qir::log {
bool enabled(Level level) { return HOST && HOST->log_enabled(level); }
void write(Level level, std::string_view target, std::string_view message) {
    if (HOST) HOST->log_write(level, target, message);
}
}  // namespace qir::log

#ifdef QIR_WINDOW_MODULE
extern "C" __attribute__((visibility("default"))) const qir::shell::WindowModule* qir_window_module(const qir::shell::WindowHost* host) {
    static const qir::shell::WindowModule MODULE{
        .version = qir::shell::MODULE_VERSION,
        .make_ui = qir::shell::make_gtk_window,
    };
    HOST = host;
    return &MODULE;
}
#endif

#ifdef QIR_SHORTCUT_MODULE
extern "C" __attribute__((visibility("default"))) const qir::shell::ShortcutModule* qir_shortcut_module(const qir::shell::WindowHost* host) {
    static const qir::shell::ShortcutModule MODULE{
        .version = qir::shell::MODULE_VERSION,
        .register_shortcut = qir::shell::register_x11_shortcut,
        .unregister_shortcut = qir::shell::unregister_x11_shortcut,
        .shortcut_accelerator = qir::shell::x11_shortcut_accelerator,
        .shortcut_events = qir::shell::x11_shortcut_events,
    };
    HOST = host;
    return &MODULE;
}
#endif

#ifdef QIR_DESKTOP_MODULE
extern "C" __attribute__((visibility("default"))) const qir::shell::DesktopModule* qir_desktop_x11_module(const qir::shell::WindowHost* host) {
    static const qir::shell::DesktopModule MODULE{
        .version = qir::shell::MODULE_VERSION,
        .open_input = qir::shell::open_x11_input,
        .capture_png = qir::shell::capture_x11_png,
        .client_windows = qir::shell::x11_client_windows,
        .close_window = qir::shell::close_x11_window,
        .active_window = qir::shell::x11_active_window,
        .window_request = qir::shell::x11_window_request,
        .open_accessibility = qir::shell::open_x11_accessibility,
        .enable_accessibility = qir::shell::enable_accessibility,
    };
    HOST = host;
    return &MODULE;
}
#endif

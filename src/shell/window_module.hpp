#pragma once
// The window lives in a module of its own ("libqir_window.so", beside the executable),
// opened only when a window is wanted: GTK and WebKit bring some two hundred shared
// objects whose loading was most of a headless start and most of its resident memory. The
// X11 global shortcut is a second, small module ("libqir_shortcut.so", Xlib only), opened
// when a shortcut is registered on a display, which a headless process may also do.
// The modules and the executable are built together from one tree, so they share these
// C++ types; the entry points are C symbols so they can be found with dlsym.
#include "core/log.hpp"
#include "core/result.hpp"
#include "shell/shortcut_grab.hpp"
#include "shell/ui.hpp"
#include "shell/x11_desktop.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace qir::shell {

inline constexpr const char* WINDOW_MODULE_FILE = "libqir_window.so";
inline constexpr const char* WINDOW_MODULE_ENTRY = "qir_window_module";
inline constexpr const char* SHORTCUT_MODULE_FILE = "libqir_shortcut.so";
inline constexpr const char* SHORTCUT_MODULE_ENTRY = "qir_shortcut_module";
inline constexpr const char* DESKTOP_MODULE_FILE = "libqir_desktop_x11.so";
inline constexpr const char* DESKTOP_MODULE_ENTRY = "qir_desktop_x11_module";
// Raised whenever a table below changes, so a stale module beside a new executable is refused.
inline constexpr int MODULE_VERSION = 4;

// What the executable lends the module: its one logger.
struct WindowHost {
    bool (*log_enabled)(log::Level level);
    void (*log_write)(log::Level level, std::string_view target, std::string_view message);
};

struct WindowModule {
    int version;
    Result<std::unique_ptr<Ui>> (*make_ui)(const WindowConfig& window);
};

struct ShortcutModule {
    int version;
    Result<std::shared_ptr<ShortcutGrab>> (*register_shortcut)(const Accelerator& accelerator,
                                                                        ShortcutHandler on_press,
                                                                        const std::string& display);
    void (*unregister_shortcut)(ShortcutGrab& shortcut);
    const Accelerator& (*shortcut_accelerator)(const ShortcutGrab& shortcut);
    std::uint64_t (*shortcut_events)(const ShortcutGrab& shortcut);
};

// The desktop's X11 side (shell/x11_desktop.hpp). Each call opens a connection of its own to
// `display` and closes it before it returns (the input connection when it is destroyed).
struct DesktopModule {
    int version;
    Result<std::unique_ptr<x11::InputConnection>> (*open_input)(const std::string& display);
    // The root window with the pointer drawn in, as PNG bytes (zlib level `level`); with
    // `trial` only its first pixel, as a test that the screen can be read.
    Result<std::string> (*capture_png)(const std::string& display, int level, bool trial);
    Result<std::vector<x11::ClientWindow>> (*client_windows)(const std::string& display, x11::ClientOrder order);
    // Asks the window manager to close the window (`_NET_CLOSE_WINDOW`).
    Result<void> (*close_window)(const std::string& display, std::uint64_t window);
    // The root window's _NET_ACTIVE_WINDOW; 0 when no window is active.
    Result<std::uint64_t> (*active_window)(const std::string& display);
    Result<void> (*window_request)(const std::string& display, std::uint64_t window, const x11::WindowRequest& request);
    // The accessibility bus (AT_SPI_BUS_ADDRESS, the display's AT_SPI_BUS property, or the
    // session bus's org.a11y.Bus) with its registry answering; otherwise why not.
    Result<std::unique_ptr<x11::A11ySession>> (*open_accessibility)(const std::string& display);
    // Sets org.a11y.Status IsEnabled on the session bus, so that toolkits started afterwards
    // expose their trees.
    Result<void> (*enable_accessibility)();
};

// Each opens its module once (later calls answer the same table or the same failure).
// Modules are never closed: their threads and the toolkit's state live until the process ends.
Result<const WindowModule*> window_module();
Result<const ShortcutModule*> shortcut_module();
Result<const DesktopModule*> desktop_module();
// Where the modules are looked for; by default the running executable's folder. For
// programs that are not installed beside them (the tests); only before the first use.
void set_module_folder(std::filesystem::path folder);
// That folder (empty when the executable's path cannot be read). Other shared objects that
// ship beside the executable are looked for there too.
std::filesystem::path module_folder();

}  // namespace qir::shell

namespace qir::shell {

// Creates the window "main" from the configuration; fails when no display can be opened.
Result<std::unique_ptr<Ui>> make_gtk_ui(const WindowConfig& window);

}  // namespace qir::shell

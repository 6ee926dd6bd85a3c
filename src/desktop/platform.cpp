#include "desktop/platform.hpp"

#include "core/limited_run.hpp"
#include "core/unicode.hpp"
#include "shell/window_module.hpp"

#include <cstdlib>
#include <fstream>

namespace qir::platform {
namespace {

constexpr int CAPTURE_PNG_LEVEL = 1;  // fast: a screen is large and leaves at once
constexpr const char* NO_CAPTURE = "screen capture failed — no X display could be opened";

Result<const shell::DesktopModule*> module_for_display() {
    if (display_name().empty()) return fail(std::string(shell::x11::NO_CONNECTION));
    return shell::desktop_module();
}

limited_run::Command xclip(const char* direction) {
    return limited_run::Command{.program = "xclip", .args = {"-selection", "clipboard", direction}};
}

Result<std::string> capture(bool trial) {
    if (display_name().empty()) return fail(NO_CAPTURE);
    auto module = TRY(shell::desktop_module());
    return module->capture_png(display_name(), CAPTURE_PNG_LEVEL, trial);
}

}  // namespace

std::string display_name() {
    const char* display = std::getenv("DISPLAY");
    return display ? display : "";
}

Result<std::unique_ptr<shell::x11::InputConnection>> open_input() {
    auto module = TRY(module_for_display());
    return module->open_input(display_name());
}

Result<std::string> clipboard_text() {
    auto run = TRY(limited_run::run_with_limit(xclip("-o"), limited_run::PROBE_LIMIT));
    return run.stdout_text;
}

std::string read_clipboard() { return clipboard_text().value_or(""); }

Result<void> write_clipboard(const std::string& text) {
    auto command = xclip("-i");
    command.input = text;
    command.discard_output = true;
    TRY(limited_run::run_with_limit(command, limited_run::PROBE_LIMIT));
    return {};
}

Result<std::string> capture_screen() { return capture(false); }

bool screen_recording_granted() { return capture(true).has_value(); }

Result<std::vector<shell::x11::ClientWindow>> client_windows() {
    auto module = TRY(module_for_display());
    return module->client_windows(display_name());
}

Result<void> close_window(std::uint64_t window) {
    auto module = TRY(module_for_display());
    return module->close_window(display_name(), window);
}

std::string application_name(const shell::x11::ClientWindow& window) {
    if (!window.class_name.empty()) return window.class_name;
    if (window.pid <= 0) return "";
    std::ifstream comm("/proc/" + std::to_string(window.pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace qir::platform

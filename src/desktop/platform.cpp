#include "desktop/platform.hpp"

#include "core/file_read.hpp"
#include "core/limited_run.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "shell/window_module.hpp"

#include <cstdlib>
#include <optional>

namespace qir::platform {
namespace {

constexpr int CAPTURE_PNG_LEVEL = 1;  // fast: a screen is large and leaves at once
// xclip forks and takes the clipboard from its child, after the parent has left: the
// clipboard is read back up to this many times before a write is answered, so a paste that
// follows the write gets the new text, not the old.
constexpr int CLIPBOARD_SETTLE_READS = 50;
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

// xprop's output, or none when it could not run to its end.
std::optional<std::string> xprop(std::vector<std::string> args) {
    limited_run::Command command{"xprop", std::move(args)};
    command.set_env("LC_ALL", "C.UTF-8");
    auto ran = limited_run::run_with_limit(command, limited_run::PROBE_LIMIT);
    if (!ran) return std::nullopt;
    return ran->stdout_text;
}

// The text after "<name> = " (or "<name>(TYPE) = ") on the line for that property.
std::optional<std::string> property(std::string_view output, std::string_view name) {
    for (const std::string& line : text::trimmed_lines(output)) {
        if (!line.starts_with(name)) continue;
        auto equals = line.find(" = ");
        if (equals == std::string::npos) continue;
        std::string_view head = std::string_view(line).substr(name.size(), equals - name.size());
        if (!head.empty() && !(head.front() == '(' && head.back() == ')')) continue;
        return line.substr(equals + 3);
    }
    return std::nullopt;
}

// The `comm` of a process; empty when there is none.
std::string process_name(long pid) {
    if (pid <= 0) return {};
    // The kernel keeps a name to 16 bytes; the limit only bounds a read that goes wrong.
    constexpr std::size_t COMM_LIMIT = 4096;
    auto name = file_read::read_first_line("/proc/" + std::to_string(pid) + "/comm", COMM_LIMIT);
    return name ? std::move(*name) : std::string();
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

std::vector<std::string> xprop_strings(std::string_view line) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < line.size(); ++at) {
        if (line[at] != '"') continue;
        std::string value;
        for (++at; at < line.size() && line[at] != '"'; ++at) {
            if (line[at] == '\\' && at + 1 < line.size()) ++at;
            value += line[at];
        }
        out.push_back(std::move(value));
    }
    return out;
}

AppWindow frontmost_app_window() {
    const AppWindow unknown{std::string(UNKNOWN_APP), ""};
    if (display_name().empty()) return unknown;
    auto root = xprop({"-root", "-notype", "_NET_ACTIVE_WINDOW"});
    if (!root) return unknown;
    // "_NET_ACTIVE_WINDOW: window id # 0x1200007"; 0x0 while nothing is active.
    auto hash = root->find("# 0x");
    if (hash == std::string::npos) return {};
    std::string id = text::trimmed_lines(root->substr(hash + 2)).at(0);
    if (id.find_first_not_of("0x") == std::string::npos) return {};
    auto window = xprop({"-id", id, "-notype", "WM_CLASS", "_NET_WM_NAME", "WM_NAME", "_NET_WM_PID"});
    if (!window) return unknown;

    AppWindow found;
    if (auto classes = property(*window, "WM_CLASS")) {
        auto names = xprop_strings(*classes);
        if (names.size() > 1 && !names[1].empty()) found.name = names[1];
        else if (!names.empty()) found.name = names[0];
    }
    if (found.name.empty())
        if (auto pid = property(*window, "_NET_WM_PID"))
            found.name = process_name(static_cast<long>(text::parse_unsigned(*pid, text::Plus::Refused).value_or(0)));
    // Xt and other older toolkits name their windows in WM_NAME only, as the window list reads.
    for (const char* name : {"_NET_WM_NAME", "WM_NAME"}) {
        auto parts = xprop_strings(property(*window, name).value_or(""));
        if (!parts.empty() && !parts[0].empty()) {
            found.title = parts[0];
            break;
        }
    }
    return found;
}

Result<ClipboardHead> clipboard_head(std::optional<std::size_t> keep, std::chrono::seconds limit) {
    auto command = xclip("-o");
    command.stdout_limit = keep;
    auto run = TRY(limited_run::run_with_limit(command, limit));
    return ClipboardHead{std::move(run.stdout_text), run.stdout_bytes};
}

Result<void> write_clipboard(const std::string& text) {
    auto command = xclip("-i");
    command.input = text;
    command.discard_output = true;
    TRY(limited_run::run_with_limit(command, limited_run::PROBE_LIMIT));
    // Read back no further than the text written: the old clipboard may be far larger.
    for (int read = 0; read < CLIPBOARD_SETTLE_READS; ++read) {
        auto now = clipboard_head(text.size());
        if (now && now->bytes == text.size() && now->text == text) break;
    }
    return {};
}

Result<std::string> capture_screen() { return capture(false); }

bool screen_recording_granted() { return capture(true).has_value(); }

Result<std::vector<shell::x11::ClientWindow>> client_windows(shell::x11::ClientOrder order) {
    auto module = TRY(module_for_display());
    return module->client_windows(display_name(), order);
}

Result<std::uint64_t> active_window() {
    auto module = TRY(module_for_display());
    return module->active_window(display_name());
}

Result<void> window_request(std::uint64_t window, const shell::x11::WindowRequest& request) {
    auto module = TRY(module_for_display());
    return module->window_request(display_name(), window, request);
}

Result<std::unique_ptr<shell::x11::A11ySession>> open_accessibility() {
    auto module = TRY(shell::desktop_module());
    return module->open_accessibility(display_name());
}

Result<void> enable_accessibility() {
    auto module = TRY(shell::desktop_module());
    return module->enable_accessibility();
}

Result<void> close_window(std::uint64_t window) {
    auto module = TRY(module_for_display());
    return module->close_window(display_name(), window);
}

std::string application_name(const shell::x11::ClientWindow& window) {
    if (!window.class_name.empty()) return window.class_name;
    return process_name(window.pid);
}

bool is_application(const shell::x11::ClientWindow& window, std::string_view name) {
    return unicode::to_lower(application_name(window)) == unicode::to_lower(unicode::trim_white_space(name));
}

}  // namespace qir::platform

#pragma once
// The operator: desktop control on the user's behalf (keyboard, mouse, clipboard,
// applications, web addresses), behind a kill switch. Opening an address and launching an
// application are its most consequential actions, so what they may open is checked here:
// only web addresses over http and https, and applications by name or desktop-entry id,
// never by a path, a script or a shell, whatever a model (or text injected into it) asks.
#include "core/result.hpp"
#include "shell/x11_desktop.hpp"

#include <array>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qir::shell {
class App;
}

// The module is called "operator", which C++ reserves, hence the trailing underscore.
namespace qir::operator_ {

// The process-wide kill switch. While it is set every desktop action, application launch
// and address opening refuses. The global stop shortcut and the interface's STOP set it;
// only an explicit resume clears it.
inline std::atomic<bool> HALTED{false};

// File extensions whose files run code.
inline constexpr std::array<std::string_view, 44> SCRIPT_EXTENSIONS{
    "bat", "cmd", "ps1", "psm1", "psd1", "ps1xml", "vbs", "vbe", "js", "jse", "wsf", "wsh", "wsc", "hta", "scr",
    "com", "pif", "msi", "msp", "mst", "msc", "lnk", "url", "reg", "cpl", "inf", "jar", "py", "pyw", "sh",
    "bash", "zsh", "command", "tool", "scpt", "applescript", "workflow", "terminal", "appref-ms", "application",
    "gadget", "library-ms", "settingcontent-ms", "website",
};
// Programs a one-step launch refuses: shells, script hosts, interpreters, tools that run other
// code, log-off, shut-down and restart commands, and the launchers of Linux distributions.
inline constexpr std::array<std::string_view, 69> ONE_TAP_BLOCKED_COMMANDS{
    "cmd",      "command",  "powershell", "powershell_ise", "pwsh",     "wsl",      "wslhost",  "bash",     "wscript",
    "cscript",  "mshta",    "rundll32",   "regsvr32",       "msiexec",  "installutil", "msbuild", "certutil", "bitsadmin",
    "wmic",     "forfiles", "schtasks",   "sc",             "reg",      "conhost",  "ftp",      "cmstp",    "logoff",
    "shutdown", "tsdiscon", "rwinsta",    "restart",        "sh",       "dash",     "zsh",      "fish",     "ksh",
    "csh",      "tcsh",     "sudo",       "su",             "pkexec",   "doas",     "reboot",   "poweroff", "halt",
    "init",     "telinit",  "systemctl",  "loginctl",       "xdg-open", "env",      "osascript", "ubuntu",  "debian",
    "kali",     "opensuse-leap", "alpine", "python",        "python3",  "py",       "pythonw",  "node",     "ruby",
    "irb",      "perl",     "php",        "lua",            "netsh",    "diskpart",
};

// The https address of a web application known by name ("gmail", "google calendar", ...), an
// address given as such, or "https://" before a bare domain name; none otherwise.
std::optional<std::string> web_app_url(std::string_view name);

// The address in its normalised form, or a refusal ("Refusing to open …"): only absolute
// http and https addresses with a plain host name (or an IPv6 literal) and no user name or
// password; never a file, a network share or another scheme.
Result<std::string> check_open_url(std::string_view address);

// The text after the last ".", or none when there is no dot or it is the first or last character.
std::optional<std::string> file_extension(std::string_view name);

// What a launch by name opens. A desktop-entry id ends in ".desktop" and names an installed
// entry; an application name is found the way the desktop finds applications.
struct LaunchTarget {
    enum class Kind { WebAddress, DesktopEntry, ApplicationName };
    Kind kind = Kind::ApplicationName;
    std::string value;  // the normalised address, the entry id or the trimmed name
    bool operator==(const LaunchTarget&) const = default;
};
// Refuses paths, names that are not plain (only letters, digits, blanks and ' ( ) + - . _),
// code files and one-tap commands, with the refusal sentence.
Result<LaunchTarget> launch_target(std::string_view name);

// ---- the safety gate ----

inline constexpr std::string_view HALTED_TEXT = "operator is halted (kill-switch engaged) — resume to re-enable";
inline constexpr std::uint32_t RATE_LIMIT_ACTIONS = 40;
inline constexpr std::uint32_t RATE_LIMIT_WINDOW_SECS = 1;

// The halt refusal while the kill switch is engaged.
Result<void> ensure_not_halted();
// Counts one input action in the current one-second window of the process clock: the 41st
// of a window is refused (and still counted); an admitted one is noted as the last action.
Result<void> check_rate_limit();
void note_action();
// Whether an action was noted less than 2.5 s ago on the process clock.
bool is_active();

void halt();
void resume();
bool is_halted();

// Trimmed (Unicode white space), fully lower-cased, one trailing ".exe" removed.
std::string normalize_app_name(std::string_view name);
// Refuses a name that equals or contains an entry of the do-not-touch list.
Result<void> check_do_not_touch(std::string_view name);
// The list sorted by bytes; add and remove normalise the name first.
std::vector<std::string> do_not_touch_list();
void add_do_not_touch(std::string_view name);
void remove_do_not_touch(std::string_view name);

// One X connection with XTEST for one action; released (keys and buttons up) when it goes.
class InputSimulator {
public:
    shell::x11::InputConnection& connection() { return *m_connection; }

private:
    friend Result<InputSimulator> new_input_simulator();
    explicit InputSimulator(std::unique_ptr<shell::x11::InputConnection> connection) : m_connection(std::move(connection)) {}
    std::unique_ptr<shell::x11::InputConnection> m_connection;
};
// On the display of DISPLAY; "operator init failed: {}" when there is none or it lacks XTEST.
Result<InputSimulator> new_input_simulator();

// ---- input actions ----
//
// An action of several steps (a double click, a drag, a text, a scroll) reads the kill switch
// and the Stop of the turn it runs in before each step, and ends there with the halt refusal
// or "Stopped."; whatever it still holds down is let go.

Result<void> move_mouse(std::int32_t x, std::int32_t y);
// "middle" and "right" (lower-cased, not trimmed) pick those buttons; anything else the left.
Result<void> click(std::string_view button);
// Two left clicks with no pause: X carries no click count, so the receiving toolkit pairs
// them by time and distance (and so also pairs two single clicks made within its interval).
Result<void> double_click();
Result<void> drag(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2);
Result<void> type_text(std::string_view text);
Result<void> press_key(std::string_view key);
// |amount| clicks of the wheel: down (button 5) for a positive amount, up (4) for a negative.
// Beyond MAX_SCROLL_LINES either way it is refused before any check, as an argument is.
inline constexpr std::int64_t MAX_SCROLL_LINES = 1000;
Result<void> scroll(std::int32_t amount);
Result<std::pair<std::int32_t, std::int32_t>> cursor_location();
Result<std::string> clipboard_get();
Result<void> clipboard_set(const std::string& text);

std::string describe_drag(const Result<void>& outcome, std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2);
std::string describe_typed(const Result<void>& outcome, std::string_view text);
std::string describe_double_click(const Result<void>& outcome);
std::string describe_copied(const Result<void>& outcome, std::string_view text);
std::string describe_clipboard(const Result<std::string>& outcome);

// ---- applications and addresses ----

inline constexpr std::array<std::string_view, 8> LOCAL_NETWORK_SUFFIXES{
    ".localhost", ".local", ".internal", ".lan", ".home", ".home.arpa", ".intranet", ".corp",
};

// Whether an address (IPv4 or IPv6, as text) lies in a loopback, private, link-local,
// documentation, multicast or reserved range, also when IPv6 carries it (mapped, 6to4,
// NAT64); none when the text is no address.
std::optional<bool> is_non_public_ip(std::string_view address);

// The name look-up behind the model's address check. The application state may hold one
// (tests register a fake); otherwise the system resolver answers. Either has RESOLVE_LIMIT on
// the process clock.
struct Resolver {
    // The addresses of `host` as text, in the resolver's order; a failure when it has none.
    std::function<Result<std::vector<std::string>>(const std::string& host, const std::string& port)> resolve;
};
inline constexpr std::chrono::seconds RESOLVE_LIMIT{5};

// check_open_url, then the refusals for addresses that come from a model: local and private
// hosts (also by resolution), over-long addresses and queries, long encoded values.
Result<std::string> check_url_for_model(shell::App& app, std::string_view address);

Result<void> launch_app(shell::App& app, std::string_view name);
// The success text ("Closed '{}'." or the not-running text), or a refusal or failure.
Result<std::string> close_app(std::string_view name);
Result<void> open_url(std::string_view address);

// "data:image/png;base64,…" of a capture of the screen; no halt or rate check.
Result<std::string> screenshot_data_url();

// The model's desktop tools, installed into the built-in executor at start-up.
void install_tools();

}  // namespace qir::operator_

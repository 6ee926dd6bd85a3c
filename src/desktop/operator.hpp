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

// One X connection with XTEST for one action; released (keys and buttons up) when it goes.
class InputSimulator {
public:
    shell::x11::InputConnection& connection() { return *m_connection; }

private:
    friend Result<InputSimulator> new_input_simulator();
    explicit InputSimulator(std::unique_ptr<shell::x11::InputConnection> connection) : m_connection(std::move(connection)) {}
    std::unique_ptr<shell::x11::InputConnection> m_connection;
};

// ---- applications and addresses ----

inline constexpr std::array<std::string_view, 8> LOCAL_NETWORK_SUFFIXES{
    ".localhost", ".local", ".internal", ".lan", ".home", ".home.arpa", ".intranet", ".corp",
};

// The name look-up behind the model's address check. The application state may hold one
// (tests register a fake); otherwise the system resolver answers. Either has RESOLVE_LIMIT on
// the process clock.
struct Resolver {
    // The addresses of `host` as text, in the resolver's order; a failure when it has none.
    std::function<Result<std::vector<std::string>>(const std::string& host, const std::string& port)> resolve;
};
inline constexpr std::chrono::seconds RESOLVE_LIMIT{5};

}  // namespace qir::operator_

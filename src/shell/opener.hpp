#pragma once
// Opening an address or a file with the desktop's default application (`xdg-open`, found on
// PATH) or with a named application (its desktop-entry id, through GIO). Only addresses that
// match the open pattern are opened; every refusal is logged.
#include "core/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell::opener {

// The address pattern of the open operation: "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+".
inline constexpr std::string_view OPEN_PATTERN = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// Whether `address` matches OPEN_PATTERN (`\w` as ASCII letters, digits and "_"; "." not
// matching a line break).
bool matches_open_pattern(std::string_view address);

// Opens `url` (with the application `with` when given). Refused unless it matches the
// pattern and holds no control characters.
Result<void> open_url(const std::string& url, const std::optional<std::string>& with);
// Opens a file or folder of the user's home folder `home`. Programs, scripts and desktop
// launchers are refused: opening one with its default handler would run it.
// Starts `xdg-open <target>` in a session of its own (the opened application must outlive
// QIR), its streams on /dev/null; the child is reaped by a timer within a second of its end
// and its exit status is not looked at. No checks of the target: callers check it first. The failure is
// the system's error text alone.
Result<void> start_default_opener(const std::string& target);
// The same for `program` (found on PATH) with its arguments.
Result<void> start_detached(const std::string& program, const std::vector<std::string>& args);
Result<void> open_path(const std::string& path, const std::optional<std::string>& with, const std::string& home);

// Opens a file that the application itself wrote, wherever it lies (the exports folder may
// be in the runtime folder, outside the home), without waiting: with the default application
// (`xdg-open`) when `with` is empty, else with the application of a desktop-entry id or of
// the absolute path of a desktop-entry file. Programs, scripts and launchers are refused as
// above. The failure is the system's or GIO's error text.
Result<void> open_file(const std::string& path, const std::string& with);

// Whether an application is installed under the desktop-entry id `id` (".desktop" optional).
bool has_desktop_entry(const std::string& id);
// Starts the installed application whose desktop-entry id, or else whose Name (case
// ignored), is `name`, without arguments. The child gets /dev/null for its streams and
// none of our other descriptors, and is reaped. "Could not open '{}'." when none is installed.
Result<void> launch_application(const std::string& name);

}  // namespace qir::shell::opener

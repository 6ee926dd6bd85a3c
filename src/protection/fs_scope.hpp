#pragma once
// The folders the assistant's tools may touch: the workspace folder and the folders the
// user granted in Settings → File Access ("the allowed roots"), the containment tests over
// them, and the walk that finds the path arguments of a tool call.
//
// Two containment tests serve different callers. resolve_in_roots turns a built-in file
// tool's path argument into an absolute path, lexically and then with symbolic links
// followed. is_within_roots answers yes or no for a path text (or "file:" URL) by parsed
// components without touching the disk; paths_outside combines it with the real locations
// for the tool-call check.
//
// Case: file names on this platform's file systems are case-sensitive, so paths and folders
// are compared byte for byte. Folding case here would let a grant of /home/u/proj admit
// /home/u/PROJ, a different folder.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}  // namespace qir::shell

namespace qir::fs_scope {

// Settings keys (both are protected settings).
inline constexpr std::string_view GRANTED_ROOTS_KEY = "granted_file_roots";  // a JSON array, not a string
inline constexpr std::string_view WORKSPACE_PATH_KEY = "workspace_path";

// The refusals of resolve_in_roots; "{}" is the normalised path.
inline constexpr std::string_view PATH_REQUIRED = "path is required";
inline constexpr std::string_view OUTSIDE_ROOTS =
    "Access denied: '{}' is outside the allowed workspace folders. Add this folder in Settings → File Access to grant access.";
inline constexpr std::string_view OUTSIDE_VIA_SYMLINK =
    "Access denied: '{}' resolves (via a symlink) outside the allowed workspace folders. Add the real target folder in "
    "Settings → File Access to grant access.";

// ---- the allowed roots ----

// The granted folders as the interface sees them: the string entries of granted_file_roots
// with non-empty trimmed text, trimmed, in stored order. Never fails.
std::vector<std::string> granted_file_roots(shell::App& app);
// The workspace folder first, then every granted entry whose trimmed text is not empty, in
// its stored form. Read from the store at every call. Never fails.
std::vector<std::string> allowed_roots(shell::App& app);

// Trimmed, empty entries dropped, sorted by bytes, exact duplicates removed.
std::vector<std::string> normalize_root_list(std::vector<std::string> roots);
// Stores the normalised list as granted_file_roots and saves the file; the store's error
// text is returned unchanged. Called under the settings guard (security_settings::write_guarded).
Result<void> store_granted_roots(shell::App& app, const std::vector<std::string>& roots);

// ---- path texts ----

// "." removed and ".." applied to the preceding normal name, without touching the disk.
// A ".." that has nothing to remove stays (../b, /../x).
std::string normalize_lexically(std::string_view path);
// The comparison key of a folder: normalised, invalid UTF-8 replaced by U+FFFD, "\" read as
// "/", trailing "/" removed (the root "/" stays). Case is kept: see the note at the top.
std::string folder_key(std::string_view path);

// The first folder of `folders` that is `path` or holds it, compared as folder_key texts (so
// "." and ".." are resolved lexically and "\\" reads as "/"); folders whose key is empty are
// skipped. The folder is returned as given. Pure: the disk is not read.
std::optional<std::string> containing_root(const std::vector<std::string>& folders, std::string_view path);

struct ParsedPath {
    std::vector<std::string> components;  // zero components: the root "/"
};
enum class ParseFailure { NotAbsolute, Invalid };
// An absolute POSIX path or "file://" URL split into its components. Control characters,
// "..", a leading "~" and malformed URLs are invalid.
std::expected<ParsedPath, ParseFailure> parse_path(std::string_view text);

// True when the text does not parse, is the root, or is a single component home, users or
// documents and settings (any case): grants so broad that the component test ignores them.
bool is_too_broad_root(std::string_view text);

// Whether the parsed path lies in (or is) one of the parsed roots, compared component by
// component; roots that do not parse or are too broad are skipped. Never reads the disk.
bool is_within_roots(std::string_view path, const std::vector<std::string>& roots);

// The absolute, lexically normalised form of `path` (relative paths join `base`) when it lies
// inside a root both lexically and after following symbolic links; otherwise one of the
// refusals above. Reads the file system but never changes it.
Result<std::string> resolve_in_roots(std::string_view path, const std::vector<std::string>& roots, std::string_view base);

// ---- path arguments of tool calls ----

// Every string of a tool call's arguments that counts as a path, copied untrimmed, in walk
// order (object members in byte order of their names); duplicates stay. Strict mode is for
// ordinary MCP servers; lenient mode collects only home-relative, UNC, "file:" and drive-letter forms.
std::vector<std::string> collect_path_arguments(const nlohmann::json& arguments, bool strict);
// Member names whose values are paths only when they look like one ("to", "uri", "source", ...).
bool is_ambiguous_path_key(std::string_view name);

// The path with every symbolic link of its existing part followed; a missing tail is
// appended as written. Nothing when no prefix resolves, when the missing tail holds ".."
// or a short-name form ("PROGRA~1"), or when links loop.
std::optional<std::string> canonicalize_existing(std::string_view path);

// The collected texts that lie outside `roots` (as texts) or whose real location lies outside
// the roots' real locations, exactly as given, in order.
std::vector<std::string> paths_outside(const std::vector<std::string>& paths, const std::vector<std::string>& roots);

}  // namespace qir::fs_scope

#pragma once
// Who a live server is: the identity captured when a call was checked and the re-check made
// just before the call runs (a restarted or reconfigured server is not the one that was
// checked, or that the user approved); the fingerprint of its launch and program files, which
// an automation approved in advance compares before each call; and whether its launch is
// fixed, or started through a package runner that may fetch other code on any run.
#include "core/locked.hpp"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::mcp {

struct McpServerInfo;

// A snapshot of a live MCP server's identity when the request was made.
struct ServerIdentity {
    std::string server_id;
    std::string fingerprint;
    std::vector<std::string> argv;
    std::vector<std::string> env_names;
};

// None when the call may run, or the refusal text: the tool must still be offered, and a
// captured identity must match the live record's id, configuration fingerprint, command line
// and environment names.
std::optional<std::string> recheck_server_identity(const std::string& server_id, const McpServerInfo& live,
                                                   const std::optional<ServerIdentity>& identity, const std::string& tool);

// ---- program file digests ----

// What was hashed: the file's size and modification time when it was read, and its digest.
struct FileDigest {
    std::uintmax_t size = 0;
    std::optional<timespec> modified;  // none when the system could not say
    std::string digest;                // 64 lowercase hexadecimal characters, or "unreadable"
};
// Every program file hashed in this run, by path. It only grows; a file whose size and
// modification time are unchanged is not read again.
struct FileDigests {
    std::map<std::string, FileDigest> entries;
};
// The process-wide cache, created on first use; locked once for a look-up and once for a
// store, never across a read.
Locked<FileDigests>::Guard lock_file_digests();
// The file's SHA-256 through the cache: "unreadable" when its metadata or its bytes cannot be
// read (a failed metadata read is not remembered). Reads the file: blocking work.
std::string file_digest(const std::filesystem::path& path);

// ---- the fingerprint ----

// SHA-256 of "fp:{signature}" followed by "\nfile:{element}:{digest}" for every element of
// the command line that is an absolute path whose last component has an extension.
std::string server_fingerprint(std::string_view signature, const std::vector<std::string>& command_line);

// ---- the launch description ----

// The first argument that names the package (empty, or not an option), skipping the
// accepted flags; none when another option comes first or nothing is left.
std::optional<std::string> first_package_argument(const std::vector<std::string>& args, const std::vector<std::string_view>& accepted);
// Not empty, not beginning with "." or "_", only ASCII letters, digits, "-", "." and "_".
bool is_valid_package_name(std::string_view text);
// Exactly three dot-separated non-empty runs of the digits 0 to 9.
bool is_exact_version(std::string_view text);
// The command's last path component, lower case, with one of ".exe", ".cmd", ".bat", ".ps1"
// removed when the name is longer than 3 characters.
std::string runner_name(std::string_view command);

// How a launch through a package runner stands: fixed (a pinned version), unfixed, or a
// command that is no package runner (the caller's own rule decides then).
enum class RunnerLaunch { Fixed, Unfixed, NotARunner };
RunnerLaunch package_runner_launch(const std::vector<std::string>& command_line);
// The sentence that says why an unfixed launch cannot be approved in advance.
std::string unfixed_launch_description(std::string_view runner);

}  // namespace qir::mcp

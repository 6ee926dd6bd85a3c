#pragma once
// The one way the back end runs a short child program to its end: version probes and
// look-ups of the engines and the MCP runtime, git in a user's repository, the hosting tools.
// The child gets an empty standard input (or the bytes it is given), both outputs are captured, and a child that
// outlives its time limit is ended together with everything it started.
#include "core/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qir::limited_run {

// The most of each output a run keeps, unless the command asks for another limit.
inline constexpr std::size_t OUTPUT_LIMIT = 16u << 20;
// Of a longer output, the last bytes kept: where a failing child says why.
inline constexpr std::size_t OUTPUT_TAIL = 64u << 10;

// What to start. `program` is looked up through this process's PATH when it has no slash.
// The child inherits this process's environment less `removed_env`, with `env` set on top
// (in its order; a later entry of the same name wins).
struct Command {
    std::string program;
    std::vector<std::string> args = {};
    std::optional<std::filesystem::path> folder = {};  // working folder; this process's when none
    std::vector<std::pair<std::string, std::string>> env = {};
    std::vector<std::string> removed_env = {};
    // Written to the child's standard input, which is then closed; none gives it /dev/null.
    std::optional<std::string> input = {};
    // Both outputs go to /dev/null and are not waited for: for a child that leaves a server
    // of its own behind (`xclip -i`), which would hold captured outputs open.
    bool discard_output = false;
    // The most of each output that is kept (see ProcessResult).
    std::size_t output_limit = OUTPUT_LIMIT;
    // Standard output past this many bytes is read and counted but not kept, with no line
    // between (in place of output_limit): for a child whose output may be of any size when only
    // its start and its length matter (the clipboard).
    std::optional<std::size_t> stdout_limit = {};

    // Sets (or replaces) one variable for the child.
    Command& set_env(std::string name, std::string value);
    // Removes one variable from the child's environment, and any value set for it before.
    Command& remove_env(std::string name);
};

// How the child ended. Both texts are its bytes as UTF-8, each malformed sequence replaced by
// U+FFFD. `success` is a normal exit with status 0; a child ended by a signal never succeeds.
// An output longer than the command's limit keeps its first bytes and its last OUTPUT_TAIL
// bytes (or half the limit, if less), the child read to its end all the same; between them a
// line says how many bytes were left out: "[… 1234 bytes left out: the output passed the
// limit of 16777216 bytes …]".
struct ProcessResult {
    std::string stdout_text;
    bool success = false;
    std::string stderr_text;
    // All the bytes the child wrote to standard output, those past `stdout_limit` included.
    std::uint64_t stdout_bytes = 0;
};

// The limit of the look-ups and version probes that tell whether a program is there.
inline constexpr std::chrono::seconds PROBE_LIMIT{10};

// Runs the command in a process group of its own, of which the child is the leader. The run
// wakes as soon as the child exits (a pidfd beside the outputs; where the kernel has none, a
// 5 ms tick); once it exits, each output is read to its end for up to 2 s more (an output
// still open then, held by something the child left behind, counts as empty). When `limit` passes first, the whole group is killed, the child
// reaped, and the run fails with "timed out after {} s". A child that cannot start fails with
// the system's error text. Without a limit the child may run as long as it needs.
Result<ProcessResult> run_with_limit(const Command& command, std::optional<std::chrono::seconds> limit);

}  // namespace qir::limited_run

#pragma once
// Runs a hidden suite of this test program again in a child process under a wrapper that
// changes its world: a user and mount namespace with a small tmpfs (a disk that fills up), a
// network namespace of its own (a loopback nobody else listens on), or a session bus of its
// own. The suite's name starts with DISABLED_ so that it runs nowhere else; its fixture calls
// inside() and skips unless it is in that child.
#include "support/run_program.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace qir::test {

// True in the child started by run_inside for `suite`.
bool inside(const std::string& suite);

// The suite in a child with a tmpfs of `bytes` mounted on `mount_point` (an empty folder),
// which it finds in QIR_TEST_TMPFS.
ProgramRun run_inside_tmpfs(const std::string& suite, const std::filesystem::path& mount_point, std::uint64_t bytes);
// The suite in a child with a network namespace of its own (its loopback comes up there).
ProgramRun run_inside_own_network(const std::string& suite);
// The suite in a child with a private session bus of its own (`dbus-run-session`): a process
// keeps its first session-bus connection for good, so a test that watches the bus runs there.
// With `own_network`, also in a network namespace of its own.
ProgramRun run_inside_session_bus(const std::string& suite, bool own_network = false);

// What the child printed when every one of its `count` tests ran and passed, else a
// description of what went wrong (for the failure message).
std::string check_inside_run(const ProgramRun& run, int count);

// The mount point in the tmpfs child.
std::filesystem::path tmpfs_mount();
// Brings the loopback interface up in the own-network child; false (errno set) on failure.
bool loopback_up();

}  // namespace qir::test

#pragma once
// What /proc tells of a process, read with plain system calls: a stream's read of a file of
// a process that ends meanwhile throws ("No such process"), and a test that looks at another
// process must treat that as the process being gone.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::test {

// The whole of /proc/<pid>/<name>; empty when the process (or the file) is gone.
std::string proc_file(pid_t pid, std::string_view name);
std::string proc_file(std::string_view pid, std::string_view name);
// The processes listed in /proc now.
std::vector<pid_t> proc_pids();
// The one-letter state from /proc/<pid>/stat ('Z' for a zombie); nothing when the process is gone.
std::optional<char> proc_state(pid_t pid);
// The fields of /proc/<pid>/stat after the command name (state, ppid, pgrp, session, ...).
std::vector<std::string> proc_stat_fields(pid_t pid);

}  // namespace qir::test

#pragma once
// Command-line engines: house-keeping of the files they leave behind.
#include "rt/runtime.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>

namespace qir::cli_llm {

// Attachments handed to command-line engines live in the private temporary folder as
// "qir-attach-…"; older than a day they are no longer needed.
inline constexpr std::string_view ATTACHMENT_PREFIX = "qir-attach-";
inline constexpr std::chrono::seconds ATTACHMENT_MAX_AGE{86400};

// Removes every entry of `folder` named "qir-attach-…" whose modification time is more than a
// day before `now` (folders with their content; links themselves, never their targets).
// Entries whose time cannot be read, and every failure, are skipped.
void remove_stale_attachments_in(const std::filesystem::path& folder, rt::WallTime now);

// Command-line engine runs in progress whose conversation key is the key of the remote job
// running now: a run adds 1 when it starts and takes 1 away when it ends.
inline std::atomic<std::uint64_t> remote_job_cli_runs{0};

}  // namespace qir::cli_llm

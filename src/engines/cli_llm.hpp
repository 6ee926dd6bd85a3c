#pragma once
// Command-line engines: house-keeping of the files they leave behind.
#include "rt/runtime.hpp"

#include <filesystem>

namespace qir::cli_llm {

// Attachments handed to command-line engines live in the temporary folder as "qir-attach-…";
// older than a day they are no longer needed.
inline constexpr std::string_view ATTACHMENT_PREFIX = "qir-attach-";
inline constexpr std::chrono::seconds ATTACHMENT_MAX_AGE{86400};

// Run once at start-up on its own thread: removes every entry of the system temporary folder
// named "qir-attach-…" whose modification time is more than a day before now (folders with
// their content). Entries whose time cannot be read, and every failure, are skipped.
void remove_stale_attachments();
// The same in `folder`, measured against `now`.
void remove_stale_attachments_in(const std::filesystem::path& folder, rt::WallTime now);

}  // namespace qir::cli_llm

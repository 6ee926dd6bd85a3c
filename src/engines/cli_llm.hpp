#pragma once
// Command-line engines: house-keeping of the files they leave behind.
#include "engines/mcp_host.hpp"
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

// The start-up chore: remove_stale_attachments_in on the private temporary folder of
// `data_dir` (never the shared one: names there may belong to anyone), on a thread of its
// own that nobody waits for.
void remove_stale_attachments(const std::filesystem::path& data_dir);
// Records a run's first unapproved tool for the conversation in the command-line denial
// store, where the conversation's next command-line turn finds it.
void store_denial(const std::string& conversation_key, const mcp_host::DeniedTool& denied);
// The text that ends a reply after a refusal: the "I stopped here. …" sentence, after a blank
// line unless the reply so far is only white space.
std::string denial_reply_suffix(const mcp_host::DeniedTool& denied, std::string_view reply);

}  // namespace qir::cli_llm

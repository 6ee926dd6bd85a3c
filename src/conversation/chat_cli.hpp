#pragma once
// One chat turn on a coding-agent command-line engine: the attachments saved where only this
// user can read them, the conversation bound to the turn's workspace, the system prompt and
// the message handed to the engine's run inside a turn the user can stop.
#include "core/result.hpp"
#include "engines/cli/cli_llm.hpp"
#include "engines/hosted/cloud_llm_wire.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::chat_cli {

// The attachments of one message in a new folder "qir-attach-<UUID>" (0700) of `temp_dir`,
// each under the last component of its name; a name without one ("", ".", "..") and data
// that is not base64 are left out. None when the folder cannot be made.
struct SavedAttachments {
    std::filesystem::path folder;
    std::vector<cli_llm::SavedAttachment> files;
};
std::optional<SavedAttachments> save_attachments(const std::filesystem::path& temp_dir, const std::vector<cloud_llm::Attachment>& attachments);

// chat_cli {message, conversationId, history, engine, model, effort, siteDomain, siteProducts,
// attachments, turnId?, workspaceId?}: the reply text.
Result<nlohmann::json> chat_cli(shell::App& app, const shell::Args& args);

}  // namespace qir::chat_cli

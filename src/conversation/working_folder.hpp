#pragma once
// Where a command-line chat turn would run, as the composer shows it before the user sends:
// the folder granted to the conversation's engine for writing, the project the turn is bound
// to, or, without one, Claude Code's empty scratch folder or the other tools' home folder.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::working_folder {

struct WorkingFolder {
    std::string kind;  // "project", "granted", "scratch" or "home"
    std::string path;
    std::string name;  // the project's name, else the folder's last segment
    bool granted = false;
};

// The folder a turn of `engine` ("claude", "codex", "gemini" or "copilot") would run in; an
// unknown engine is refused with a sentence.
Result<WorkingFolder> working_folder(shell::App& app, const std::optional<std::string>& conversation_id,
                                     const std::optional<std::string>& workspace_id, const std::string& engine);

// chat_working_folder {conversationId?, workspaceId?, engine}: {kind, path, name, granted}.
Result<nlohmann::ordered_json> chat_working_folder(shell::App& app, const shell::Args& args);

}  // namespace qir::working_folder

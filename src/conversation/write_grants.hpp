#pragma once
// Folder write grants given to command-line engines for one chat only ("this chat only"): a
// read-only engine asks for a folder, the owner approves it (or it is already one of the
// folders the file tools may use), and the conversation's later turns of that engine write
// there. A grant is never stored: it ends with the process, and no other conversation, nor
// another engine of the same conversation, sees it.
#include "core/locked.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::write_grants {

// One folder granted to the engine that asked for it.
struct Grant {
    std::string engine;
    std::string folder;
    bool operator==(const Grant&) const = default;
};
// Conversation id -> its grants in the order the owner gave them, the latest last.
using WriteGrants = std::map<std::string, std::vector<Grant>>;
// Registered empty by the run function, before the start-up step.
struct WriteGrantsState : Locked<WriteGrants> {};

// Absent before the run function registered it.
std::shared_ptr<WriteGrantsState> write_grants_state(shell::App& app);

// How long the owner has to answer a folder request.
inline constexpr std::uint64_t REQUEST_EXPIRY_SECS = 300;

inline constexpr std::string_view NOT_ABSOLUTE = "I can only ask for write access to a full folder path, and \"{}\" is not one.";
inline constexpr std::string_view NOT_A_FOLDER = "I can't ask for write access to \"{}\": it is not an existing folder.";
inline constexpr std::string_view TOO_WIDE =
    "I won't ask for write access to \"{}\": it is the root folder or a folder that holds your home folder. Name the project folder "
    "itself.";
inline constexpr std::string_view NOT_GRANTED = "Write access to {} was not granted, so I didn't change any files.";

// The folder an engine asked to write in, as it will be shown and granted: an absolute path
// of an existing folder, resolved (a link as its target), never the root nor the home folder
// or a folder that holds it. Otherwise the sentence that refuses it.
Result<std::string> checked_folder(std::string_view requested, const std::optional<std::filesystem::path>& home);

// Whether the folder was granted to the engine in the conversation.
bool is_granted(shell::App& app, const std::string& conversation_id, std::string_view engine, std::string_view folder);
// The folder the engine writes in for the conversation: the one granted to it last, or none.
std::optional<std::string> granted_folder(shell::App& app, const std::string& conversation_id, std::string_view engine);
// Grants the checked folder to the engine in the conversation (a folder granted again becomes
// the latest) and announces "granted-roots-updated" {conversation_id, path}.
void grant(shell::App& app, const std::string& conversation_id, const std::string& engine, const std::string& folder);

}  // namespace qir::write_grants

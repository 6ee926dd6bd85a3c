#pragma once
// The arguments that the chat commands share: the earlier messages the interface sends with a
// turn, and the files attached to the new message.
#include "core/result.hpp"
#include "engines/cloud_llm_wire.hpp"

#include <cstddef>
#include <vector>

namespace qir::shell {
class Args;
}

namespace qir::chat_inputs {

// Earlier messages the model sees at most.
inline constexpr std::size_t HISTORY_MAX = 20;

// "history": the user and assistant messages with text, the last HISTORY_MAX of them; system
// messages and notes stay in the interface. An entry that is no object rejects the call.
Result<std::vector<cloud_llm::ChatMessage>> read_history(const shell::Args& args);

// "attachments": {type, media_type, data, name} each; an entry that is no object rejects the call.
Result<std::vector<cloud_llm::Attachment>> read_attachments(const shell::Args& args);

}  // namespace qir::chat_inputs

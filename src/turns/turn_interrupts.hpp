#pragma once
// Messages the user sends into a running turn: queued by conversation and taken by the turn
// before each model request, which hands them to the model as user interrupts.
#include "core/result.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace qir::turn_interrupts {

// A running turn takes its queued messages before each model request; a client that sends
// faster than that is refused beyond this many waiting messages.
inline constexpr std::size_t INTERRUPTS_MAX = 20;

// Queues a user message for the conversation's running turn; refused when none is running
// and when INTERRUPTS_MAX messages already wait.
Result<void> push_interrupt(const std::string& conversation_id, std::string message);
// Removes and returns the messages queued for a conversation, oldest first.
std::vector<std::string> take_interrupts(const std::string& conversation_id);

}  // namespace qir::turn_interrupts

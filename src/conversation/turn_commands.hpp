#pragma once
// The interface's commands on a running chat turn: stopping it (the turn and its work end, and
// the approvals that were waiting for it are withdrawn), sending it a message, and sending a
// page that reconnected the reply streamed while it was away.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::turn_commands {

// Front-end command stop_chat_turn {conversationId, turnId?}:
// {cli, endedRun, mayStillFinish, refusedOtherCli, stoppedTools}.
Result<nlohmann::ordered_json> stop_chat_turn(shell::App& app, const shell::Args& args);

// push_interrupt {conversationId, message}: null once queued for the running turn.
Result<nlohmann::json> push_interrupt(shell::App& app, const shell::Args& args);

// resume_chat_stream {conversationId}: {streaming}. While the conversation's turn streams its
// reply, every event stream is sent the reply so far as one "chat-stream-resume" event, placed
// so that the "chat-stream" pieces after it on a stream are exactly those that follow it.
Result<nlohmann::json> resume_chat_stream(shell::App& app, const shell::Args& args);

}  // namespace qir::turn_commands

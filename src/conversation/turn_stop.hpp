#pragma once
// Stopping a chat turn from the interface: the turn and its work end, and the approvals
// that were waiting for it are withdrawn.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::turn_stop {

// Front-end command stop_chat_turn {conversationId, turnId?}:
// {cli, endedRun, mayStillFinish, refusedOtherCli, stoppedTools}.
Result<nlohmann::ordered_json> stop_chat_turn(shell::App& app, const shell::Args& args);

}  // namespace qir::turn_stop

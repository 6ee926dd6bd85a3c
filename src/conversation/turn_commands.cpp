#include "conversation/turn_commands.hpp"

#include "core/log.hpp"
#include "shell/app.hpp"
#include "shell/events.hpp"
#include "shell/ipc.hpp"
#include "tools/approval_gate.hpp"
#include "turns/chat_turn.hpp"
#include "turns/run_scope.hpp"
#include "turns/turn_interrupts.hpp"

#include <nlohmann/json.hpp>

namespace qir::turn_commands {
namespace {

constexpr std::string_view APPROVAL_LOG = "qir_desktop_lib::approval_gate";

}  // namespace

Result<nlohmann::ordered_json> stop_chat_turn(shell::App& app, const shell::Args& args) {
    auto conversation_id = TRY(args.text("conversationId"));
    auto turn_id = TRY(args.opt<std::string>("turnId"));
    chat_turn::StopOutcome outcome = chat_turn::stop_turn(conversation_id, turn_id);
    approval_gate::withdraw_for_run(app, conversation_id);
    bool refused_other_cli = false;
    if (outcome.cli) {
        if (auto queue = approval_gate::approval_queue_state(app)) {
            auto pending = approval_gate::pending_ids_of(*queue, std::string(run_scope::CLI_GATEWAY_ORIGIN));
            for (const chat_turn::GatewayRequest& request : chat_turn::gateway_requests_of(conversation_id, pending)) {
                if (!approval_gate::withdraw(*queue, request.id)) continue;
                log::info(APPROVAL_LOG, "[approval] withdrew gateway request {}: the CLI turn in {} was stopped", request.id, conversation_id);
                approval_gate::announce_withdrawn(app, request.id);
                // The gateway could not tell whose request this was, so another run may have lost it.
                if (request.unplaced) refused_other_cli = true;
            }
        }
    }
    nlohmann::ordered_json answer;
    answer["cli"] = outcome.cli;
    answer["endedRun"] = outcome.ended_run;
    answer["mayStillFinish"] = outcome.may_still_finish;
    answer["refusedOtherCli"] = refused_other_cli;
    answer["stoppedTools"] = outcome.stopped_tools;
    return answer;
}

Result<nlohmann::json> push_interrupt(shell::App&, const shell::Args& args) {
    auto conversation_id = TRY(args.text("conversationId"));
    auto message = TRY(args.text("message"));
    TRY_VOID(turn_interrupts::push_interrupt(conversation_id, std::move(message)));
    return nullptr;
}

Result<nlohmann::json> resume_chat_stream(shell::App& app, const shell::Args& args) {
    auto conversation_id = TRY(args.text("conversationId"));
    bool streaming = chat_turn::is_turn_running(conversation_id) && app.events().resend_live_reply(conversation_id);
    return nlohmann::json{{"streaming", streaming}};
}

}  // namespace qir::turn_commands

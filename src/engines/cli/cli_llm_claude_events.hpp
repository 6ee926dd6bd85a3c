#pragma once
// What one line of Claude Code's event stream ("stream-json" with "--verbose") means to a run:
// the policy check of the tool's start report, the record of tools its own settings refused,
// the answer text, the session id, the end of the turn, and the watch over the calls it makes
// through the local MCP gateway, whose refusal stops the run.
#include "engines/tool_calls/denials.hpp"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::cli_llm {

// Printed (in its standard error or a result's "errors") when a resumed session is unknown.
inline constexpr std::string_view SESSION_GONE = "No conversation found with session ID";

// The state of a running turn that events read and change.
struct ClaudeStreamState {
    bool writable = false;
    std::string conversation_key;
    std::string reply;
    std::optional<std::string> session_id;
    std::optional<std::string> result_error;
    bool result_seen = false;
    bool init_seen = false;
    // The tool reported that the session it was asked to resume does not exist.
    bool session_gone = false;
    std::optional<denials::DeniedTool> denial;
    // The tool-use id of each gateway call still waiting for its result -> its display name.
    std::map<std::string, std::string> gateway_calls;
};

enum class StepOutcome { Continue, StopReading, PolicyStop };
struct StepResult {
    StepOutcome outcome = StepOutcome::Continue;
    std::string violations;  // for a policy stop, joined with ", "
};

// Where one step sends what it finds; the run gives the real ones.
struct StreamSinks {
    // A piece of answer text for "chat-stream".
    std::function<void(const std::string& content)> text;
    // An audit entry: action, target, detail, outcome.
    std::function<void(std::string_view, std::string_view, std::string_view, std::string_view)> audit;
};
// The sinks of a run in the application: "chat-stream" events and deferred audit entries.
StreamSinks app_stream_sinks(shell::App& app, const std::string& conversation_key);

// One event through the three steps (policy, refused native tools, by type).
StepResult claude_event_step(ClaudeStreamState& state, const nlohmann::json& event, const StreamSinks& sinks);

// The init event's tools the policy does not allow ("<non-string tool>" for a non-text entry).
std::vector<std::string> unexpected_init_tools(const nlohmann::json& tools, bool writable);
// "key=value" for the first of file_path, notebook_path, path, command, url, pattern holding a
// text; else "keys=a,b" for an object; else empty. At most 300 characters.
std::string tool_input_summary(const nlohmann::json& input);
// Records the gateway calls of an "assistant" event; reads a "user" event's results and gives
// the first refusal among the recorded calls.
std::optional<denials::DeniedTool> parse_gateway_tool_events(std::map<std::string, std::string>& calls, const nlohmann::json& event);
inline bool gateway_calls_in_flight(const std::map<std::string, std::string>& calls) { return !calls.empty(); }
// The given text; else the event's "subtype" when it is a text; else "unknown error".
std::string claude_result_error_text(const std::optional<std::string>& result_text, const nlohmann::json& event);

}  // namespace qir::cli_llm

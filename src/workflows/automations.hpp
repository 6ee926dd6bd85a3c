#pragma once
// Automations: the queue of events that other parts of the application raise for them
// (inbound webhooks, the business-data sync, monitoring), the scheduler that fires the
// enabled automations whose trigger is due, and the one call through which background work
// runs a prompt on an engine.
#include "core/locked.hpp"
#include "core/result.hpp"
#include "shell/app_loop.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace qir::automations {

// ---- the records ----

// When an automation fires on its own ("schedule", "threshold", "event"; any other type
// only runs when asked), or one step it performs.
struct AutomationTrigger {
    std::string type;
    nlohmann::json config;  // readers expect an object; every key of anything else is missing
};
using AutomationAction = AutomationTrigger;

struct Automation {
    std::string id;
    std::string name;
    std::string description;
    AutomationTrigger trigger;
    std::vector<AutomationAction> actions;
    bool enabled = true;
    std::string site;
    std::optional<std::string> last_run;  // SQLite datetime('now') text
    std::int32_t run_count = 0;
    std::string created_at;  // RFC 3339 UTC
    // False when the stored trigger could not be read: the automation is listed with the
    // fallback trigger but must never fire on it.
    bool trigger_readable = true;
};

struct AutomationRun {
    std::string id;
    std::string automation_id;
    std::string started_at;
    std::optional<std::string> completed_at;
    std::string status;
    std::string result_json;
    std::optional<std::string> error;
};

// The trigger an unreadable or absent one falls back to.
AutomationTrigger default_trigger();

// Readers: an object with "type" (text) and "config" (any value), or a pair [type, config].
// Stored text must be one JSON value; a member listed twice is refused.
Result<AutomationTrigger> parse_trigger(std::string_view text);
Result<std::vector<AutomationAction>> parse_actions(std::string_view text);
Result<AutomationTrigger> trigger_from_value(const nlohmann::json& value);
Result<std::vector<AutomationAction>> actions_from_value(const nlohmann::json& value);

// The JSON forms, keys in declared order.
nlohmann::ordered_json serialize_automation_trigger(const AutomationTrigger& trigger);
nlohmann::ordered_json serialize_automation_actions(const std::vector<AutomationAction>& actions);
nlohmann::ordered_json serialize_automation(const Automation& automation);
nlohmann::ordered_json serialize_automation_run(const AutomationRun& run);

// Row operations, on a connection the caller holds locked.
// Fails with "Automation not found: {}" and the underlying reason.
Result<Automation> load_automation(sqlite3* conn, const std::string& id);
// Newest created_at first; rows that cannot be read are left out.
Result<std::vector<Automation>> list_automations(sqlite3* conn);
Result<void> insert_automation(sqlite3* conn, const Automation& automation);
Result<void> update_automation_row(sqlite3* conn, const std::string& id, const std::string& name,
                                   const std::string& description, const std::string& trigger_data,
                                   const std::string& actions_data, const std::string& site);
// The 50 latest runs of one automation, newest first.
Result<std::vector<AutomationRun>> list_runs(sqlite3* conn, const std::string& automation_id);

// Runs that a previous process left "running" end "failed": they cannot finish any more.
inline constexpr std::string_view INTERRUPTED_RUN_ERROR = "QIR quit before this run finished.";
void close_interrupted_runs(shell::App& app);

// ---- running an automation ----

// One run: its rows, its actions in order up to the first that fails, the audit entries and
// the two "automation-run" events. The JSON result {run_id, status, actions, error}; a failure
// only when the bookkeeping could not be done.
Result<nlohmann::json> run_automation(shell::App& app, const Automation& automation, std::stop_token stop = {});
// One action's result text, or its error text.
Result<std::string> run_action(shell::App& app, const Automation& automation, const std::string& run_id,
                               const AutomationAction& action, std::size_t index, std::stop_token stop = {});

// ---- MCP tool actions ----

// What became of an MCP call that needed approval; each is one "automation_consent" audit line.
enum class ConsentOutcome : std::uint8_t {
    RanInManifest,
    OutOfManifest,         // detail: the reason
    ApprovedRan,
    ApprovedFailed,        // detail: the error
    NotApproved,           // detail: the refusal text
    RefusedServerChanged,
    RefusedNotRunning,
};
struct OutcomeLine {
    std::string line;
    std::string code;
};
OutcomeLine outcome_line(const std::string& automation_id, std::size_t index, const std::string& server_id,
                         const std::string& tool, ConsentOutcome outcome, std::string_view detail = {});
// True when the audit row was written.
bool record_outcome(shell::App& app, const Automation& automation, std::size_t index, const std::string& server_id,
                    const std::string& tool, ConsentOutcome outcome, std::string_view detail = {});
// The desktop notification that an action was not run; `reason` is one full sentence.
void notify_stopped(shell::App& app, const Automation& automation, const std::string& tool, const std::string& server_id,
                    std::string_view reason);
// `refusal`: the approval flow's refusal code (0 declined, 1 expired, 2 another pending, 3 stopped).
std::string not_approved_text(const std::string& tool, std::uint8_t refusal, const std::string& reason);

// One call of the tool. With `expected_fingerprint` the server must still be the one that was
// approved: fingerprinted afresh, then held from the identity re-check until the call returns.
struct McpCall {
    const Automation& automation;
    std::size_t index;
    std::string server_id;
    std::string tool;
    nlohmann::json arguments;
    std::string origin;
};
Result<std::string> run_mcp_action(shell::App& app, const McpCall& call, bool needs_approval, bool within_approval,
                                   const std::optional<std::string>& expected_fingerprint);
// The "mcp_tool" action: a call that changes something runs unasked only within the owner's
// approval, else it asks on a card.
Result<std::string> run_mcp_tool_action(shell::App& app, const Automation& automation, const std::string& run_id,
                                        const AutomationAction& action, std::size_t index);

// The platform and the system prompt live in folders that reach this one; start-up installs
// them here (app/hooks.cpp).
struct AutomationHooks {
    // An authenticated POST of a JSON body to a platform path.
    Result<nlohmann::json> (*platform_post)(shell::App& app, std::string_view path, const nlohmann::json& body) = nullptr;
    // The system prompt of a chat message that names no site.
    std::string (*system_prompt)(shell::App& app, std::string_view message) = nullptr;
};
void set_hooks(AutomationHooks hooks);

// Webhook requests are bounded: a peer that never answers fails the action after this long.
inline constexpr std::chrono::seconds WEBHOOK_TIME_LIMIT{30};

// One queued event.
struct AutomationEvent {
    std::string event_name;  // "lead.created", "alert.created", "monitor_anomaly", "webhook_received", ...
    std::string product;     // what it concerns ("webhook:<id>" for an inbound webhook); may be empty
    std::string data_json;   // the payload as compact JSON text; the scheduler does not read it
};

// Registered empty. Producers append; each scheduler pass takes every queued event.
struct AutomationEngineState {
    Locked<std::deque<AutomationEvent>> queue;
};

// Absent before the start-up step registered it.
std::shared_ptr<AutomationEngineState> automation_engine_state(shell::App& app);
// Appends events to the queue, in order.
void queue_events(AutomationEngineState& state, std::vector<AutomationEvent> events);

inline constexpr std::chrono::seconds SCHEDULER_FIRST_DELAY{10};
inline constexpr std::chrono::seconds SCHEDULER_PERIOD{60};  // measured from the end of a pass

// One scheduler pass: fires the enabled automations whose trigger is due.
void run_scheduler_pass(shell::App& app);

// The automation scheduler: a first pass after 10 s, then 60 s after each pass.
rt::Timer spawn_scheduler(shell::App& app);
// The same timing around another pass.
rt::Timer spawn_scheduler(shell::App& app, shell::Pass<> pass);

// ---- running one prompt on an engine ----

struct EngineRequest {
    std::optional<std::string> engine;  // blank or none: the active engine
    std::string system;                 // the instructions
    std::string prompt;
    std::string origin;                 // the run origin, for the approval rules and the folder choice
    bool may_change_files = false;      // lets a coding-agent command-line engine change files in its folder
};

using EngineCall = std::function<Result<std::string>(shell::App& app, const EngineRequest& request, std::stop_token stop)>;

// Registered, this state object takes the place of the engine routes for every run.
struct EngineSeam {
    EngineCall call;
};

// The named engine when it is not blank, else the "activeEngine" text of "qir_settings",
// else "ollama".
std::string engine_name(shell::App& app, const std::optional<std::string>& engine);

// Runs the prompt to the engine's reply, or fails with an error text: "ollama" (the local tool
// loop), "anthropic", "openai" and "custom" (hosted, with the engine tool list), "claude"
// (Claude Code); other names go to the agent command-line engines with the system prompt
// before the prompt. The engine gives up soon after `stop` fires, and its child processes end with it.
Result<std::string> run_with_active_engine(shell::App& app, const EngineRequest& request, std::stop_token stop);
// The same with the local engine's address given (tests reach a stand-in).
Result<std::string> run_with_active_engine_at(shell::App& app, const EngineRequest& request, std::stop_token stop,
                                              const std::string& ollama_base_url);
// The same on the active engine, with no file changes.
Result<std::string> run_ai_task(shell::App& app, std::string system, std::string prompt, std::string origin,
                                std::stop_token stop);

}  // namespace qir::automations

#pragma once
// Automations: the queue of events that other parts of the application raise for them
// (inbound webhooks, the business-data sync, monitoring), the scheduler that fires the
// enabled automations whose trigger is due, and the one call through which background work
// runs a prompt on an engine.
#include "core/locked.hpp"
#include "core/result.hpp"
#include "workflows/automation_records.hpp"
#include "shell/app_loop.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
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
// The bytes of a webhook's reply that are read: enough for the error text of a refusal, which is
// all a reply is used for; the run's stored error and its event carry no more than this.
inline constexpr std::size_t WEBHOOK_BODY_LIMIT = 4096;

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

#pragma once
// Automations: the queue of events that other parts of the application raise for them
// (inbound webhooks, the business-data sync, monitoring), the scheduler that fires the
// enabled automations whose trigger is due, and the one call through which background work
// runs a prompt on an engine.
#include "core/locked.hpp"
#include "core/result.hpp"
#include "shell/app_loop.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace qir::automations {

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

// The engines are reached through this state object once they register it; until then
// every run answers that its engine is not available yet.
struct EngineSeam {
    EngineCall call;
};

// The named engine when it is not blank, else the "activeEngine" text of "qir_settings",
// else "ollama".
std::string engine_name(shell::App& app, const std::optional<std::string>& engine);

// Runs the prompt to the engine's reply, or fails with an error text. The engine gives up
// soon after `stop` fires, and its child processes end with it.
Result<std::string> run_with_active_engine(shell::App& app, const EngineRequest& request, std::stop_token stop);

}  // namespace qir::automations

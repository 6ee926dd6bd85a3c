#pragma once
// Conversation plans: the stored plan of each conversation and the user messages queued
// for a running turn.
#include "core/locked.hpp"
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::planner {

struct PlanStep {
    std::string id;
    std::string title;
    std::string description;
    std::string status;
    std::optional<std::string> result;
};

// A conversation's plan as stored in the column `plan_json` of the table `plans`.
struct Plan {
    std::string id;
    std::string title;
    std::string goal;
    std::string status;
    std::vector<PlanStep> steps;
    std::string created_at;
};

// Reads a stored plan; text that is not a plan fails with the reason.
Result<Plan> parse_plan(std::string_view text);
// The compact JSON of a plan, members in declaration order.
std::string plan_to_json(const Plan& plan);
// The same as a JSON value (a step without a result has "result": null).
nlohmann::ordered_json plan_value(const Plan& plan);

// Registered empty; the start-up step then adds the saved plans.
struct PlannerState {
    Locked<std::map<std::string, Plan>> plans;  // conversation id -> plan
};

// Absent before the start-up step registered it.
std::shared_ptr<PlannerState> planner_state(shell::App& app);


// A copy of the conversation's plan; nothing without one or before the start-up step.
std::optional<Plan> plan_of(shell::App& app, const std::string& conversation_id);

// Inserts or replaces the plan of a conversation.
void plans_insert(PlannerState& state, const std::string& conversation_id, Plan plan);

// Keeps a conversation's plan: in the plan map and, when the database is open, in the table
// `plans` (inserted or replaced), so that it survives a restart.
Result<void> save_plan(shell::App& app, const std::string& conversation_id, Plan plan);
// The start-up step: adds every stored plan that reads as one to the plan map; rows that do
// not parse, and a failing query, are skipped silently.
void restore_plans(shell::App& app);

// Front-end commands.
// get_plan {conversationId}: the plan, or null.
Result<nlohmann::ordered_json> get_plan(shell::App& app, const shell::Args& args);

}  // namespace qir::planner

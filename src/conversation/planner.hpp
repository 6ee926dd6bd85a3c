#pragma once
// Conversation plans: the stored plan of each conversation and the user messages queued
// for a running turn.
#include "core/result.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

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

// Registered empty; the start-up step then adds the saved plans. The two maps have their own
// locks and are never locked together.
struct PlannerState {
    std::mutex plans_lock;  // guards plans
    std::map<std::string, Plan> plans;  // conversation id -> plan

    std::mutex interrupts_lock;  // guards interrupts
    std::map<std::string, std::vector<std::string>> interrupts;  // conversation id -> queued messages
};

// Absent before the start-up step registered it.
std::shared_ptr<PlannerState> planner_state(shell::App& app);

// The start-up's restore: every readable plan of the table `plans` joins the state; rows that
// are not plans are skipped. Nothing happens before the database and the state are registered.
void restore_plans(shell::App& app);

// Inserts or replaces the plan of a conversation.
void plans_insert(PlannerState& state, const std::string& conversation_id, Plan plan);

}  // namespace qir::planner

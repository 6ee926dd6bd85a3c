#include "conversation/planner.hpp"

#include "core/json_depth.hpp"
#include "shell/app.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace qir::planner {
namespace {

using nlohmann::json;

Result<std::string> text_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return fail(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return fail(fmt::format("field `{}` is not a text", key));
    return it->get<std::string>();
}

Result<PlanStep> read_step(const json& value) {
    if (!value.is_object()) return fail("a plan step is not an object");
    PlanStep step;
    step.id = TRY(text_member(value, "id"));
    step.title = TRY(text_member(value, "title"));
    step.description = TRY(text_member(value, "description"));
    step.status = TRY(text_member(value, "status"));
    if (auto it = value.find("result"); it != value.end() && !it->is_null()) {
        if (!it->is_string()) return fail("field `result` is not a text");
        step.result = it->get<std::string>();
    }
    return step;
}

}  // namespace

Result<Plan> parse_plan(std::string_view text) {
    json value = json_depth::parse(text);
    if (value.is_discarded()) return fail("not JSON");
    if (!value.is_object()) return fail("a plan is not an object");
    Plan plan;
    plan.id = TRY(text_member(value, "id"));
    plan.title = TRY(text_member(value, "title"));
    plan.goal = TRY(text_member(value, "goal"));
    plan.status = TRY(text_member(value, "status"));
    auto steps = value.find("steps");
    if (steps == value.end()) return fail("missing field `steps`");
    if (!steps->is_array()) return fail("field `steps` is not a list");
    for (const json& step : *steps) plan.steps.push_back(TRY(read_step(step)));
    plan.created_at = TRY(text_member(value, "created_at"));
    return plan;
}

std::string plan_to_json(const Plan& plan) {
    nlohmann::ordered_json steps = nlohmann::ordered_json::array();
    for (const PlanStep& s : plan.steps) {
        nlohmann::ordered_json step;
        step["id"] = s.id;
        step["title"] = s.title;
        step["description"] = s.description;
        step["status"] = s.status;
        step["result"] = s.result ? nlohmann::ordered_json(*s.result) : nlohmann::ordered_json(nullptr);
        steps.push_back(std::move(step));
    }
    nlohmann::ordered_json out;
    out["id"] = plan.id;
    out["title"] = plan.title;
    out["goal"] = plan.goal;
    out["status"] = plan.status;
    out["steps"] = std::move(steps);
    out["created_at"] = plan.created_at;
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::shared_ptr<PlannerState> planner_state(shell::App& app) { return app.state().try_get<PlannerState>(); }

void plans_insert(PlannerState& state, const std::string& conversation_id, Plan plan) {
    std::lock_guard guard(state.plans_lock);
    state.plans.insert_or_assign(conversation_id, std::move(plan));
}

}  // namespace qir::planner

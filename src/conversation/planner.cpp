#include "conversation/planner.hpp"

#include "core/json_depth.hpp"
#include "core/json_member.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/db.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace qir::planner {
namespace {

using nlohmann::json;

constexpr const char* PLANS_UNAVAILABLE = "Plans can't be saved right now: the local database is not open.";

Result<PlanStep> read_step(const json& value) {
    if (!value.is_object()) return fail("a plan step is not an object");
    PlanStep step;
    step.id = TRY(json_member::required_text(value, "id"));
    step.title = TRY(json_member::required_text(value, "title"));
    step.description = TRY(json_member::required_text(value, "description"));
    step.status = TRY(json_member::required_text(value, "status"));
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
    plan.id = TRY(json_member::required_text(value, "id"));
    plan.title = TRY(json_member::required_text(value, "title"));
    plan.goal = TRY(json_member::required_text(value, "goal"));
    plan.status = TRY(json_member::required_text(value, "status"));
    auto steps = value.find("steps");
    if (steps == value.end()) return fail("missing field `steps`");
    if (!steps->is_array()) return fail("field `steps` is not a list");
    for (const json& step : *steps) plan.steps.push_back(TRY(read_step(step)));
    plan.created_at = TRY(json_member::required_text(value, "created_at"));
    return plan;
}

nlohmann::ordered_json plan_value(const Plan& plan) {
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
    return out;
}

std::string plan_to_json(const Plan& plan) { return plan_value(plan).dump(-1, ' ', false, json::error_handler_t::replace); }

std::shared_ptr<PlannerState> planner_state(shell::App& app) { return app.state().try_get<PlannerState>(); }

void plans_insert(PlannerState& state, const std::string& conversation_id, Plan plan) {
    auto plans = state.plans.lock();
    plans->insert_or_assign(conversation_id, std::move(plan));
}

Result<void> save_plan(shell::App& app, const std::string& conversation_id, Plan plan) {
    auto db_state = db::try_db_state(app);
    if (!db_state) return fail(PLANS_UNAVAILABLE);
    {
        auto conn = db_state->lock();
        auto stmt = TRY(db::Statement::prepare(
            conn, "INSERT OR REPLACE INTO plans (conversation_id, plan_json, updated_at) VALUES (?1, ?2, ?3)"));
        TRY_VOID(stmt.bind_text(1, conversation_id));
        TRY_VOID(stmt.bind_text(2, plan_to_json(plan)));
        TRY_VOID(stmt.bind_text(3, rt::now_text()));
        TRY(stmt.step());
    }
    if (auto state = planner_state(app)) plans_insert(*state, conversation_id, std::move(plan));
    return {};
}

void restore_plans(shell::App& app) {
    auto db_state = db::try_db_state(app);
    auto planner = planner_state(app);
    if (!db_state || !planner) return;
    auto conn = db_state->lock();
    auto stmt = db::Statement::prepare(conn, "SELECT conversation_id, plan_json FROM plans");
    if (!stmt) return;
    for (;;) {
        auto row = stmt->step();
        if (!row || !*row) return;
        auto conversation = stmt->column_text(0);
        auto text = stmt->column_text(1);
        if (!conversation || !text) continue;
        if (auto plan = parse_plan(*text)) plans_insert(*planner, *conversation, std::move(*plan));
    }
}

std::optional<Plan> plan_of(shell::App& app, const std::string& conversation_id) {
    auto state = planner_state(app);
    if (!state) return std::nullopt;
    auto plans = state->plans.lock();
    auto it = plans->find(conversation_id);
    if (it == plans->end()) return std::nullopt;
    return it->second;
}

Result<nlohmann::ordered_json> get_plan(shell::App& app, const shell::Args& args) {
    auto conversation_id = TRY(args.text("conversationId"));
    auto plan = plan_of(app, conversation_id);
    if (!plan) return nlohmann::ordered_json(nullptr);
    return plan_value(*plan);
}

}  // namespace qir::planner

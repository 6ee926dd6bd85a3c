#include "conversation/context_tools.hpp"

#include "conversation/memory.hpp"
#include "conversation/planner.hpp"
#include "core/json_member.hpp"
#include "core/util.hpp"
#include "engines/tool_calls/cloud_llm_exec.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "storage/db.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace qir::context_tools {
namespace {

using nlohmann::json;

cloud_llm::ToolRun remember(shell::App& app, const json& args, const std::string&) {
    auto fact = memory::remember(app, json_member::text(args, "content").value_or(""), json_member::text(args, "kind").value_or(""),
                                 "assistant");
    if (!fact) return cloud_llm::tool_failed(fact.error());
    return cloud_llm::tool_done(fmt::format("Remembered ({}): {}", fact->kind, fact->content));
}

cloud_llm::ToolRun recall(shell::App& app, const json& args, const std::string&) {
    cloud_llm::RecallArgs recall = cloud_llm::recall_args(args);
    auto facts = memory::search(app, recall.query, recall.limit);
    if (facts.empty()) return cloud_llm::tool_done(fmt::format("No memories match \"{}\".", recall.query));
    std::string out;
    for (const memory::Fact& fact : facts) out += fmt::format("- [{}] {} ({})\n", fact.kind, fact.content, fact.created_at);
    return cloud_llm::tool_done(out);
}

void announce_plan(shell::App& app, const std::string& conversation_id, const planner::Plan& plan) {
    app.emit("plan-updated", nlohmann::ordered_json{{"plan", planner::plan_value(plan)}, {"conversation_id", conversation_id}});
}

cloud_llm::ToolRun create_plan(shell::App& app, const json& args, const std::string& origin) {
    planner::Plan plan;
    plan.id = util::uuid_v4();
    plan.title = json_member::text(args, "title").value_or("");
    plan.goal = json_member::text(args, "goal").value_or("");
    plan.status = "active";
    plan.created_at = rt::now_text();
    if (auto steps = args.find("steps"); steps != args.end() && steps->is_array()) {
        for (const json& step : *steps) {
            std::size_t n = plan.steps.size() + 1;
            plan.steps.push_back(planner::PlanStep{fmt::format("step-{}", n), json_member::text(step, "title").value_or(""),
                                                   json_member::text(step, "description").value_or(""), "pending", {}});
        }
    }
    if (auto saved = planner::save_plan(app, origin, plan); !saved) return cloud_llm::tool_failed(saved.error());
    announce_plan(app, origin, plan);
    return cloud_llm::tool_done(planner::plan_to_json(plan));
}

cloud_llm::ToolRun update_plan_step(shell::App& app, const json& args, const std::string& origin) {
    auto plan = planner::plan_of(app, origin);
    if (!plan) return cloud_llm::tool_failed("There is no plan in this conversation yet. Create one with qir_create_plan first.");
    std::string step_id = json_member::text(args, "step_id").value_or("");
    auto step = std::ranges::find(plan->steps, step_id, &planner::PlanStep::id);
    if (step == plan->steps.end()) return cloud_llm::tool_failed(fmt::format("The plan has no step '{}'.", step_id));
    step->status = json_member::text(args, "status").value_or("");
    if (args.contains("result")) step->result = json_member::text(args, "result").value_or("");
    bool finished = std::ranges::all_of(plan->steps, [](const planner::PlanStep& s) { return s.status == "done" || s.status == "skipped"; });
    plan->status = finished ? "completed" : "active";
    if (auto saved = planner::save_plan(app, origin, *plan); !saved) return cloud_llm::tool_failed(saved.error());
    announce_plan(app, origin, *plan);
    return cloud_llm::tool_done(planner::plan_to_json(*plan));
}

cloud_llm::ToolRun get_plan(shell::App& app, const json&, const std::string& origin) {
    auto plan = planner::plan_of(app, origin);
    if (!plan) return cloud_llm::tool_done("There is no plan in this conversation.");
    return cloud_llm::tool_done(planner::plan_to_json(*plan));
}

}  // namespace

void install() {
    cloud_llm::set_builtin_handler("qir_remember", remember);
    cloud_llm::set_builtin_handler("qir_recall", recall);
    cloud_llm::set_builtin_handler("qir_create_plan", create_plan);
    cloud_llm::set_builtin_handler("qir_update_plan_step", update_plan_step);
    cloud_llm::set_builtin_handler("qir_get_plan", get_plan);
}

}  // namespace qir::context_tools

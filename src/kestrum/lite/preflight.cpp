// The owner's Kestrum Lite settings (two model tiers and a cost cap), the worst-case cost of a
// run, and the pre-flight that lists everything that would stop a run in a repository.
#include "kestrum/lite/preflight.hpp"

#include "core/text.hpp"
#include "kestrum/pipeline/pipeline_files.hpp"
#include "kestrum/project_commands/approvals.hpp"
#include "kestrum/repo/contract.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "kestrum/repo/workspace_reads.hpp"
#include "storage/model_prices.hpp"
#include "storage/settings.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace qir::kestrum::lite {
namespace {

namespace fs = std::filesystem;

struct RoleBudget {
    const char* role;
    bool heavy;
    std::int64_t calls;
    std::int64_t input_per_call;
    std::int64_t output_per_call;
};
constexpr RoleBudget BUDGET[] = {
    {"planner", true, 1, 80000, 8000},
    {"builder", true, 6, 250000, 25000},
    {"reviewer", true, 3, 120000, 8000},
    {"verifier", false, 1, 60000, 4000},
};

constexpr double DEFAULT_CAP_USD = 25;
constexpr double MAX_CAP_USD = 10000;

constexpr const char* LINKED_WORKTREE = "{} is a linked worktree; start Kestrum Lite from the main repo folder {}.";
constexpr const char* NOT_GIT = "the folder is not a git repository";
constexpr const char* NO_PROJECT_FILE = "no .torvan/project.yml: this is not a Kestrum Lite repo";
constexpr const char* INVALID_CONTRACT = "project.yml is not valid lite contract v1: {}";
constexpr const char* NOT_LITE = "project.yml is not `profile: lite`";
constexpr const char* COMMANDS_NOT_READY =
    "the project commands are {}: Review and approve them on the Code page (Project commands) before QIR runs any of them.";
constexpr const char* GATE_REFUSED = "`{}` is refused by the database guard: {}";
constexpr const char* OVER_CAP = "the worst-case estimate ${:.2f} is above the Kestrum Lite cap ${:.2f} (Settings: kestrum_lite_cost_cap_usd)";

double to_cents(double usd) { return std::round(usd * 100) / 100; }

}  // namespace

LiteSettings load_settings(shell::App& app) {
    auto models = settings::get_string(app, "kestrum_lite_models");
    auto cap = settings::get_string(app, "kestrum_lite_cost_cap_usd");
    return {security_settings::kestrum_lite_model_tiers(models ? std::optional<std::string_view>(*models) : std::nullopt),
            security_settings::cost_cap_or_default(cap ? std::optional<std::string_view>(*cap) : std::nullopt)};
}

CostEstimate estimate_cost(const security_settings::ModelTiers& models, double cap) {
    CostEstimate estimate;
    double total = 0;
    for (const RoleBudget& budget : BUDGET) {
        RoleEstimate role{budget.role, budget.heavy ? models.heavy : models.standard, budget.calls, budget.calls * budget.input_per_call,
                          budget.calls * budget.output_per_call, 0};
        auto price = model_prices::model_price(role.model);
        role.usd = to_cents(static_cast<double>(role.input_tokens) / 1e6 * price.input + static_cast<double>(role.output_tokens) / 1e6 * price.output);
        total += role.usd;
        estimate.roles.push_back(std::move(role));
    }
    estimate.total_usd = to_cents(total);
    estimate.cap_usd = cap;
    estimate.within_cap = estimate.total_usd <= cap + std::numeric_limits<double>::epsilon();
    return estimate;
}

void write_estimate_json(nlohmann::ordered_json& object, const CostEstimate& estimate) {
    nlohmann::ordered_json roles = nlohmann::ordered_json::array();
    for (const auto& role : estimate.roles)
        roles.push_back({{"role", role.role}, {"model", role.model}, {"calls", role.calls}, {"input_tokens", role.input_tokens},
                         {"output_tokens", role.output_tokens}, {"usd", role.usd}});
    object["estimate"] = {{"roles", roles}, {"total_usd", estimate.total_usd}, {"cap_usd", estimate.cap_usd}, {"within_cap", estimate.within_cap}};
}

void write_models_json(nlohmann::ordered_json& object, std::string_view member, const security_settings::ModelTiers& models) {
    object[std::string(member)] = {{"heavy", models.heavy}, {"standard", models.standard}};
}

nlohmann::ordered_json settings_json(const LiteSettings& settings) {
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    write_models_json(reply, "models", settings.models);
    reply["cost_cap_usd"] = settings.cap_usd;
    write_models_json(reply, "default_models", security_settings::default_model_tiers());
    reply["default_cost_cap_usd"] = DEFAULT_CAP_USD;
    reply["max_cost_cap_usd"] = MAX_CAP_USD;
    write_estimate_json(reply, estimate_cost(settings.models, settings.cap_usd));
    return reply;
}

Result<PreflightReport> preflight(std::string_view workspace, const std::vector<std::string>& roots, const std::optional<std::string>& pins,
                                  const security_settings::ModelTiers& models, double cap) {
    auto folder = repo::resolve_workspace(workspace, roots);
    if (!folder) return fail(folder.error().message);
    PreflightReport report;
    report.repository = *folder;
    report.workspace = repo::display_path(*folder);
    report.models = models;
    fs::path main = repo::main_repo_root(*folder);
    if (main != *folder) report.blockers.push_back(fmt::format(LINKED_WORKTREE, report.workspace, repo::display_path(main)));
    if (!repo::is_git_work_tree(*folder)) report.blockers.push_back(NOT_GIT);

    auto file = repo::read_in_repo(*folder, ".torvan/project.yml");
    if (!file) return fail(file.error().message);
    if (!*file) {
        report.blockers.push_back(NO_PROJECT_FILE);
    } else {
        const std::string& text = **file;
        auto profile = pipeline::read_project_yml(text).profile;
        auto contract = repo::read_contract(text);
        if (contract) {
            report.contract = std::move(*contract);
            report.lite = true;
        } else {
            report.contract_errors = contract.error();
            report.lite = profile == "lite";
            report.blockers.push_back(report.lite ? fmt::format(INVALID_CONTRACT, qir::text::join(report.contract_errors, ", ")) : std::string(NOT_LITE));
        }
    }

    auto state = project_commands::check_approval(workspace, roots, pins);
    if (!state) return fail(state.error());
    report.commands_state = state->state;
    report.commands_error = state->error;
    report.command_checks = state->commands;
    if (report.contract) {
        bool quiet = state->state == "approved" || (state->state == "none" && report.contract->tests.empty());
        if (!quiet) report.blockers.push_back(fmt::format(COMMANDS_NOT_READY, state->state));
        for (const auto& gate : report.contract->tests) {
            const std::string key = "environment.tests." + gate.name;
            for (const auto& check : report.command_checks)
                if (check.key == key && check.refused) report.blockers.push_back(fmt::format(GATE_REFUSED, key, *check.refused));
        }
    }
    report.estimate = estimate_cost(models, cap);
    if (!report.estimate.within_cap) report.blockers.push_back(fmt::format(OVER_CAP, report.estimate.total_usd, cap));
    return report;
}

nlohmann::ordered_json preflight_json(const PreflightReport& report) {
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["workspace"] = report.workspace;
    reply["lite"] = report.lite;
    reply["contract_errors"] = report.contract_errors;
    if (const auto& contract = report.contract) {
        nlohmann::ordered_json tests = nlohmann::ordered_json::array();
        for (const auto& gate : contract->tests) tests.push_back({gate.name, gate.command});
        reply["project"] = {{"name", contract->name},
                            {"acceptance_dir", contract->acceptance_dir},
                            {"evidence_dir", contract->evidence_dir},
                            {"default_branch", contract->default_branch},
                            {"branch_policy", contract->branch_policy},
                            {"tests", tests},
                            {"hosting", contract->hosting},
                            {"remote", contract->remote},
                            {"push", contract->push},
                            {"pull", contract->pull},
                            {"pr", contract->pr}};
    } else {
        reply["project"] = nullptr;
    }
    reply["commands_state"] = report.commands_state;
    reply["commands_error"] = report.commands_error ? nlohmann::ordered_json(*report.commands_error) : nlohmann::ordered_json();
    write_estimate_json(reply, report.estimate);
    write_models_json(reply, "models", report.models);
    reply["blockers"] = report.blockers;
    return reply;
}

}  // namespace qir::kestrum::lite

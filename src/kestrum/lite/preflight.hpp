#pragma once
// The owner's Kestrum Lite settings (two model tiers and a cost cap), the worst-case cost of a
// run, and the pre-flight that lists everything that would stop a run in a repository.
#include "core/result.hpp"
#include "kestrum/project_commands/approvals.hpp"
#include "kestrum/repo/contract.hpp"
#include "protection/security_settings.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::kestrum::lite {

// The owner's two model tiers and the cost cap in US dollars, defaults where unreadable.
struct LiteSettings {
    security_settings::ModelTiers models;
    double cap_usd = 25;
};
LiteSettings load_settings(shell::App& app);

struct RoleEstimate {
    std::string role;
    std::string model;
    std::int64_t calls = 0;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    double usd = 0;  // rounded to cents
};
// The worst case of one run: the fixed budget of each role priced for its model.
struct CostEstimate {
    std::vector<RoleEstimate> roles = {};
    double total_usd = 0;
    double cap_usd = 0;
    bool within_cap = false;
};
CostEstimate estimate_cost(const security_settings::ModelTiers& models, double cap);
// Writes the member "estimate" of `object`.
void write_estimate_json(nlohmann::ordered_json& object, const CostEstimate& estimate);
// Writes {heavy, standard} as the member `member` of `object`.
void write_models_json(nlohmann::ordered_json& object, std::string_view member, const security_settings::ModelTiers& models);
// The reply of kestrum_lite_settings.
nlohmann::ordered_json settings_json(const LiteSettings& settings);

// Everything that would stop a run in a repository: each problem the owner can fix is a
// blocker; a problem with the request itself is the failure.
struct PreflightReport {
    std::string workspace;
    std::filesystem::path repository;
    bool lite = false;
    std::optional<repo::LiteContract> contract = {};
    std::vector<std::string> contract_errors = {};
    std::string commands_state = "none";
    std::optional<std::string> commands_error = {};
    std::vector<project_commands::CommandCheck> command_checks = {};
    CostEstimate estimate = {};
    security_settings::ModelTiers models = {};
    std::vector<std::string> blockers = {};
};
// Blocking: reads files and runs git.
Result<PreflightReport> preflight(std::string_view workspace, const std::vector<std::string>& roots, const std::optional<std::string>& pins,
                                  const security_settings::ModelTiers& models, double cap);
nlohmann::ordered_json preflight_json(const PreflightReport& report);

}  // namespace qir::kestrum::lite

#pragma once
// Preview and save of the wizard's project file, and their command bodies.
#include "core/result.hpp"
#include "kestrum/setup/answers.hpp"
#include "kestrum/setup/checks.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
class Args;
}

namespace qir::kestrum::setup {

struct PlanWarning {
    std::string key;
    std::string refused;
    bool operator==(const PlanWarning&) const = default;
};
struct PlanDiffLine {
    std::string kind;
    std::string text;
    bool operator==(const PlanDiffLine&) const = default;
};
struct SetupPlan {
    std::string workspace;
    std::string path = PROJECT_FILE;
    std::string status;  // "new", "update", "same" or "blocked"
    std::vector<PlanDiffLine> diff;
    std::string sha256;
    std::vector<std::string> contract_errors;
    std::vector<PlanWarning> warnings;
    std::optional<std::string> reason;
    std::optional<std::string> old_sha256;
    std::optional<std::string> new_sha256;
    std::optional<std::string> new_text;
    bool can_save = false;
};

SetupPlan plan_setup(const std::filesystem::path& root, const Answers& answers);
SetupPlan refused_plan(const std::string& workspace, const std::string& sentence, const std::optional<std::string>& old_sha256);
std::string plan_fingerprint(std::string_view workspace, const std::optional<std::string>& old_sha256, const std::optional<std::string>& new_sha256);
std::string confirmation_text(const SetupPlan& plan, const Answers& answers);
// A plan that may be written, the plan whose status is "same" (nothing to write), or the
// refusal sentence.
Result<SetupPlan> check_plan(const std::filesystem::path& root, const Answers& answers, std::string_view sha256);
Result<void> write_plan(const std::filesystem::path& root, const SetupPlan& plan);
nlohmann::ordered_json write_diff_json(const std::vector<PlanDiffLine>& diff);
nlohmann::ordered_json preview_json(const SetupPlan& plan);

// The command bodies; every refusal of the set-up is a JSON string in a successful reply, and
// only arguments the interface got wrong fail the call.
Result<nlohmann::ordered_json> project_setup_preview(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> project_setup_save(shell::App& app, const shell::Args& args);

}  // namespace qir::kestrum::setup

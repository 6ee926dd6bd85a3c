#pragma once
// The plan of one preset against one repository (every file it would touch, condensed into one
// SHA-256 that ties an apply to the preview the user saw), and the apply that writes it.
#include "core/result.hpp"
#include "kestrum/preset/ledger.hpp"
#include "kestrum/preset/list.hpp"
#include "kestrum/preset/plan_item.hpp"
#include "kestrum/preset/preset.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qir::kestrum::preset {

std::string_view status_word(PlanStatus status);  // lower case, as the preview sends it

struct PresetPlan {
    std::string workspace;  // display text
    PresetListEntry preset;
    std::vector<PlanItem> items;
    std::optional<CommandsMerge> merge;
    Record record;
    FileMap device_files;
    std::string sha256;
    bool nothing_to_do = false;
};

struct PlanWrite {
    std::string path, content;
    std::optional<std::string> expected_sha256;  // none: the file must be absent
    bool operator==(const PlanWrite&) const = default;
};
struct PlanOutcome {
    std::vector<PlanWrite> writes;
    std::optional<std::string> record_text;
    FileMap device_map;
};

Result<PresetPlan> build_plan(const std::filesystem::path& repository, std::string_view pack_id, std::string_view pack_name,
                              const KestrumPreset& preset, const FileMap& device_files);
PlanOutcome plan_outcome(const PresetPlan& plan, std::string_view pack_id, const KestrumPreset& preset, const std::vector<std::string>& ticked);
nlohmann::ordered_json preview_json(const PresetPlan& plan);

struct ApplyResult {
    std::string workspace;
    std::vector<std::string> written;
    std::vector<std::pair<std::string, std::string>> skipped;  // (path, reason)
    bool unchanged = true;
    bool record_written = false;
    std::vector<std::string> commands_added;
};
struct RecheckedPlan {
    PresetPlan plan;
    PlanOutcome outcome;
};
Result<RecheckedPlan> recheck_plan(const std::filesystem::path& repository, std::string_view pack_id, std::string_view pack_name,
                                   const KestrumPreset& preset, const FileMap& device_files, std::string_view sha256,
                                   const std::vector<std::string>& ticked);
Result<ApplyResult> write_plan(const std::filesystem::path& repository, const PresetPlan& plan, const PlanOutcome& outcome,
                               const std::vector<std::string>& ticked);
ApplyResult apply_result(const PresetPlan& plan, const std::vector<std::string>& written, bool record_written, const std::vector<std::string>& ticked);
std::vector<std::pair<std::string, std::string>> skipped_entries(const PresetPlan& plan, const std::vector<std::string>& written,
                                                                 const std::vector<std::string>& ticked);
nlohmann::ordered_json apply_json(const ApplyResult& result);

}  // namespace qir::kestrum::preset

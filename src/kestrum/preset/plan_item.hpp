#pragma once
// One file a preset plan would touch, and what the project-file merge adds to it.
#include "kestrum/repo/repo_writer.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qir::kestrum::preset {

enum class PlanStatus { New, Same, Update, Conflict, Merge, Blocked };

struct PlanItem {
    std::string path;
    std::string source;  // "file", "rules", "ci" or "project_yml"
    std::string content;
    std::string new_sha256;
    std::optional<std::string> old_sha256;
    PlanStatus status = PlanStatus::New;
    bool needs_consent = false;
    std::optional<std::string> reason;
    std::vector<repo::DiffLine> diff;
};

struct SkippedCommand {
    std::string key, existing, wanted;
};
struct CommandsMerge {
    std::vector<std::pair<std::string, std::string>> added;  // (key, command)
    std::vector<std::string> same;
    std::vector<SkippedCommand> skipped;
};

}  // namespace qir::kestrum::preset

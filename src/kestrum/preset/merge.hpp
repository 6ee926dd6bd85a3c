#pragma once
// Adding a preset's commands and test gates to ".torvan/project.yml" as a line edit (the user's
// comments, order and quoting stay).
#include "core/result.hpp"
#include "kestrum/preset/plan_item.hpp"
#include "kestrum/preset/preset.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qir::kestrum::preset {

std::optional<std::string> key_line_value(std::string_view line, std::string_view key, std::size_t indent);
std::optional<std::size_t> find_top_key(const std::vector<std::string>& lines, std::string_view key);
struct BlockExtent {
    bool has_children = false;
    std::size_t child_indent = 0;
    std::size_t end = 0;
};
BlockExtent block_extent(const std::vector<std::string>& lines, std::size_t key_line, std::size_t indent);
Result<void> insert_block_entries(std::vector<std::string>& lines, std::size_t key_line, std::size_t indent, std::string_view key,
                                  const std::vector<NamedCommand>& entries);
// The project.yml item of a plan and its merge, for the folder's template name.
std::pair<PlanItem, CommandsMerge> merge_project_yml(const std::filesystem::path& repository, const KestrumPreset& preset,
                                                     std::string_view project_name);

}  // namespace qir::kestrum::preset

#pragma once
// Rewriting an existing project file: only the lines the wizard owns change.
#include "core/result.hpp"
#include "core/yaml_subset.hpp"
#include "kestrum/setup/answers.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qir::kestrum::setup {

// The file with the managed lines and the environment block rewritten and every other line
// kept; a refusal sentence when its layout cannot be rewritten line by line, or when a kept
// setting would read differently afterwards.
Result<std::string> rewrite_project_file(std::string_view old_text, const std::vector<std::string>& managed, const Answers& answers);
struct KeyEntry {
    std::string key;
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const KeyEntry&) const = default;
};
std::vector<KeyEntry> key_entries(const std::vector<std::string>& lines, std::size_t first, std::size_t end, std::size_t indent);
// The settings outside the managed keys: the top level's and the environment block's.
using YamlPairs = std::vector<const yaml_subset::YamlEntry*>;
std::pair<YamlPairs, YamlPairs> kept_settings(const yaml_subset::YamlValue& document);
bool same_value(const yaml_subset::YamlValue& a, const yaml_subset::YamlValue& b);

}  // namespace qir::kestrum::setup

#pragma once
// The one gate every preset passes before anything else uses it: the checks in their fixed
// order, the first problem the only message.
#include "core/result.hpp"
#include "kestrum/preset/preset.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::kestrum::preset {

// The first problem of the preset in a fixed order, as "kestrum_preset: {reason}".
Result<void> validate_preset(const KestrumPreset& preset);
// Each of these fails with the bare reason.
Result<void> check_path(std::string_view label, std::string_view path, bool globs, bool file_mode);
Result<void> check_named_command(const NamedCommand& command, std::string_view list);
std::optional<std::string> first_bad_npm_name(const std::vector<std::string>& names);
std::optional<std::string> first_bad_composer_name(const std::vector<std::string>& names);
bool is_template_id(std::string_view id);

struct Placeholder {
    std::string name;
    std::size_t start = 0, end = 0;  // byte positions of the opening "{{" and just past the "}}"
    bool operator==(const Placeholder&) const = default;
};
std::vector<Placeholder> template_placeholders(std::string_view content);
Result<void> check_template_vars(std::string_view content, std::string_view path);

// Every character but tab, line feed and carriage return visible text.
bool is_plain_text(std::string_view text);
// host "github" or "gitlab"; `gates` the preset's test gates in order.
Result<void> check_ci_template(std::string_view host, std::string_view text, const std::vector<NamedCommand>& gates);
std::optional<std::string> ci_forbidden_word(std::string_view text, const std::vector<NamedCommand>& gates);

}  // namespace qir::kestrum::preset

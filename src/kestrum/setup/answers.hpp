#pragma once
// The set-up wizard's answers: read strictly from the interface, normalised, checked, and turned
// into the lines of the project file the wizard owns.
#include "core/result.hpp"
#include "kestrum/repo/contract.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::kestrum::setup {

struct GitAnswers {
    std::string hosting, remote, default_branch, branch_policy, push, pull, pr;
    bool operator==(const GitAnswers&) const = default;
};
struct LocalDevAnswers {
    std::string method, start_command, url, notes;
    bool operator==(const LocalDevAnswers&) const = default;
};
struct DeployAnswers {
    std::string method, notes;
    bool operator==(const DeployAnswers&) const = default;
};
struct Answers {
    std::string name;
    GitAnswers git;
    LocalDevAnswers local_dev;
    std::vector<repo::Gate> tests;
    DeployAnswers deploy;
    bool operator==(const Answers&) const = default;
};

// The interface's answers, read strictly: an unknown member, a missing required one, or one
// of another JSON type (null included) is refused with a reason that names it.
Result<Answers> read_answers(const nlohmann::json& value);
void write_answers_json(nlohmann::ordered_json& out, const Answers& answers);

// Every text trimmed; hosting "none" makes push, pull and pr "never".
Answers normalize_answers(Answers answers);
// The first problem of normalised answers as one sentence; nothing when they pass.
std::optional<std::string> check_answers(const Answers& answers);
// Which member of a {name, command} record a JSON member name is; nothing for another name.
enum class GateField { Name, Command };
std::optional<GateField> name_command_field(std::string_view member);
// The answered name, else the folder's own name when plain, else "project".
std::string setup_name(std::string_view name, const std::filesystem::path& root);
std::vector<std::string> managed_lines(std::string_view project_name);
// The `environment` block, with the kept children of an existing block after `deploy`.
std::vector<std::string> environment_block(const Answers& answers, const std::vector<std::string>& kept_children);
// A YAML double-quoted scalar (backslash and double quote escaped; the values that reach it
// are visible text).
std::string yaml_quote(std::string_view text);
std::string yaml_choice(std::string_view text, const std::vector<std::string_view>& allowed);
std::string fresh_file_text(const std::vector<std::string>& managed, const std::vector<std::string>& block);

}  // namespace qir::kestrum::setup

#include "work/ai_farm.hpp"

#include "core/json_member.hpp"
#include "storage/settings.hpp"
#include "storage/workspace_list.hpp"
#include "work/tasks.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <filesystem>

namespace qir::ai_farm {
namespace {

using nlohmann::json;
using Ordered = nlohmann::ordered_json;

constexpr std::array<std::string_view, 9> FIELDS = {"id", "title", "rationale", "category", "effort", "risk", "files", "agreement", "sources"};
constexpr std::size_t REQUIRED_FIELDS = 6;

constexpr std::string_view NOT_A_DIRECTORY = "Not a directory: {}";
constexpr std::string_view NOT_REGISTERED = "{} is not a registered workspace. Add it on the Code page first.";
constexpr std::string_view TASK_TITLE = "Farm: {}";
constexpr std::string_view LIKELY_FILES = "\nLikely files: {}\n";
constexpr std::string_view INSTRUCTION =
    "Implement the following in the project at {}.\n\nTASK: {}\nWHY: {}\nCATEGORY: {} | EFFORT: {} | RISK: {}{}\n"
    "Follow the project's own rules files and existing conventions — match the surrounding code rather than importing a "
    "different style.\n\nWork on a NEW git branch, never directly on main: if you are not already on a task branch, create "
    "one before your first edit. Do not commit or push unless the work is complete and verified.\n\nVERIFY before you claim "
    "completion: run the project's typecheck/build/tests and report the actual output. If you have no shell tool of your "
    "own, run them through QIR's run_system_command tool (the user approves each command); never claim a check passed that "
    "you could not run. If something fails, say so plainly with the error rather than describing the change as done. "
    "Finish with a short summary of what changed, what you verified, and anything you deliberately left out.";

// An optional list of texts: absent is empty; null, another kind or a non-text element fails.
Result<std::vector<std::string>> text_list(const json_member::Record& record, const json& object, std::string_view member) {
    auto it = object.find(member);
    if (it == object.end()) return std::vector<std::string>{};
    if (!it->is_array()) return record.wrong(member, *it, "a sequence");
    std::vector<std::string> texts;
    for (const auto& element : *it) {
        if (!element.is_string()) return record.wrong(member, element, "a sequence of strings");
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

Result<Proposal> read_object(const json& object) {
    auto record = TRY(json_member::Record::of(object));
    Proposal proposal;
    proposal.id = TRY(record.text("id"));
    proposal.title = TRY(record.text("title"));
    proposal.rationale = TRY(record.text("rationale"));
    proposal.category = TRY(record.text("category"));
    proposal.effort = TRY(record.text("effort"));
    proposal.risk = TRY(record.text("risk"));
    proposal.files = TRY(text_list(record, object, "files"));
    // Present means a whole number from 0 up: null, a sign or a fraction fails.
    if (auto it = object.find("agreement"); it != object.end()) {
        bool whole = it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0);
        if (!whole) return record.wrong("agreement", *it, "an unsigned 64-bit integer");
        proposal.agreement = it->get<std::uint64_t>();
    }
    proposal.sources = TRY(text_list(record, object, "sources"));
    return proposal;
}

}  // namespace

Result<Proposal> read_proposal(const json& value) {
    if (value.is_object()) return read_object(value);
    if (!value.is_array()) return fail(fmt::format("invalid type: {}, expected struct Proposal", value.type_name()));
    if (value.size() > FIELDS.size()) return fail(fmt::format("invalid length {}, expected struct Proposal with at most 9 elements", value.size()));
    if (value.size() < REQUIRED_FIELDS) return fail(fmt::format("missing field `{}`", FIELDS[value.size()]));
    json object = json::object();
    for (std::size_t i = 0; i < value.size(); ++i) object[std::string(FIELDS[i])] = value[i];
    return read_object(object);
}

Ordered proposal_json(const Proposal& proposal) {
    return Ordered{{"id", proposal.id},           {"title", proposal.title},   {"rationale", proposal.rationale},
                   {"category", proposal.category}, {"effort", proposal.effort}, {"risk", proposal.risk},
                   {"files", proposal.files},     {"agreement", proposal.agreement}, {"sources", proposal.sources}};
}

std::string build_instruction(const std::string& workspace, const Proposal& proposal) {
    std::string likely = proposal.files.empty() ? std::string() : fmt::format(LIKELY_FILES, fmt::join(proposal.files, ", "));
    return fmt::format(INSTRUCTION, workspace, proposal.title, proposal.rationale, proposal.category, proposal.effort, proposal.risk, likely);
}

Result<std::string> build(shell::App& app, const std::string& workspace, const Proposal& proposal, const std::optional<std::string>& engine) {
    std::error_code ec;
    if (!std::filesystem::is_directory(workspace, ec)) return fail(fmt::format(NOT_A_DIRECTORY, workspace));
    // Only a folder the owner registered: paths as stored, not normalised.
    auto registered = workspace_list::registered_paths(settings::get_string(app, "qir_workspaces"));
    if (std::find(registered.begin(), registered.end(), workspace) == registered.end()) return fail(fmt::format(NOT_REGISTERED, workspace));
    return tasks::create_task(app, tasks::NewTask{.title = fmt::format(TASK_TITLE, proposal.title),
                                                  .prompt = build_instruction(workspace, proposal),
                                                  .task_type = std::string(TASK_TYPE),
                                                  .workspace = tasks::TaskWorkspace{workspace, std::nullopt},
                                                  .engine = engine,
                                                  .unattended = false});
}

}  // namespace qir::ai_farm

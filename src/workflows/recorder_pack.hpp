#pragma once
// A finished recording sent to a hosted model, which proposes a procedure, and a proposal
// saved as a skill pack that lists, loads into chat and runs like any other.
#include "workflows/recorder.hpp"

namespace qir::recorder {

// The JSON text of a generator reply: from its first "{" through its last "}", or "{}" when
// it has either none.
std::string proposal_json_text(std::string_view reply);
// The pack a proposed procedure becomes (nothing is written): a new pack named `pack_name`
// with one procedure, "proc-1", whose steps come from the proposal's "steps" ("tool" as the
// tool, "input" as its arguments, "description" as what the step does), and one command with
// the proposal's trigger. A proposal that is no object, or lacks a text member, gets the
// defaults: the pack name as name and trigger, "Recorded workflow" as description.
Result<skills::SkillPackContent> proposal_pack(std::string_view pack_name, const nlohmann::json& proposal);

// Body of "recorder_generate_procedure" {sessionJson}: the hosted model's proposal.
Result<nlohmann::json> recorder_generate_procedure(shell::App& app, const shell::Args& args);
// Body of "recorder_save_as_skill" {packName, procedureJson}: the pack written (replacing
// one of the same id), indexed and pinned alone; answers its id.
Result<nlohmann::json> recorder_save_as_skill(shell::App& app, const shell::Args& args);

}  // namespace qir::recorder

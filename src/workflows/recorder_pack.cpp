#include "workflows/recorder_pack.hpp"

#include "core/json_depth.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "engines/hosted/cloud_keys.hpp"
#include "engines/hosted/cloud_llm_chat.hpp"
#include "engines/hosted/cloud_llm_providers.hpp"
#include "packs/skills_author.hpp"
#include "packs/skills_index.hpp"
#include "packs/skills_install.hpp"
#include "packs/skills_store.hpp"
#include "rt/runtime.hpp"
#include "shell/ipc.hpp"
#include "storage/settings.hpp"
#include "workflows/composer.hpp"
#include "workflows/composer_pack.hpp"

#include <fmt/format.h>

#include <chrono>

namespace qir::recorder {
namespace {

using nlohmann::json;

constexpr std::string_view RECORDER_LOG = "qir_desktop_lib::recorder";
constexpr std::string_view RECORDED_DESCRIPTION = "Recorded workflow";
constexpr std::string_view RECORDED_PROCEDURE_ID = "proc-1";
constexpr std::string_view GENERATOR_SYSTEM =
    "You are QIR's workflow generator. Given a recorded sequence of user actions (app switches, clipboard changes, URL "
    "navigations), produce a structured procedure that can be replayed using MCP tools. Return ONLY a JSON object with: "
    "{\"name\": \"workflow name\", \"description\": \"what it does\", \"trigger\": \"natural language phrase to activate\", "
    "\"steps\": [{\"tool\": \"mcp_tool_name\", \"input\": {}, \"description\": \"step desc\"}]}. Map actions to available MCP "
    "tools like system_automation, web search, etc.";
constexpr std::string_view GENERATOR_USER = "Workflow name: {}\nRecorded actions:\n{}";

// A text member of an object, or the fallback.
std::string proposal_text(const json& proposal, const char* key, std::string_view fallback) {
    if (proposal.is_object() && proposal.contains(key) && proposal[key].is_string()) return proposal[key].get<std::string>();
    return std::string(fallback);
}

skills::ProcedureStep proposed_step(const json& step) {
    skills::ProcedureStep out;
    out.tool_name = proposal_text(step, "tool", "");
    out.action = out.description = proposal_text(step, "description", "");
    json input = step.is_object() && step.contains("input") ? step["input"] : json::object();
    out.parameters = input.dump(-1, ' ', false, json::error_handler_t::replace);
    return out;
}

}  // namespace

std::string proposal_json_text(std::string_view reply) {
    auto open = reply.find('{');
    auto close = reply.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos) return "{}";
    if (close < open) return std::string(reply.substr(close, open - close + 1));  // "}...{": never one value
    return std::string(reply.substr(open, close + 1 - open));
}

Result<skills::SkillPackContent> proposal_pack(std::string_view pack_name, const json& proposal) {
    std::string description = proposal_text(proposal, "description", RECORDED_DESCRIPTION);
    skills::SkillPackContent content = TRY(skills::new_pack_content(pack_name, description, {}));
    skills::Procedure procedure;
    procedure.id = RECORDED_PROCEDURE_ID;
    procedure.name = proposal_text(proposal, "name", pack_name);
    procedure.description = description;
    procedure.trigger = proposal_text(proposal, "trigger", pack_name);
    procedure.created_at = procedure.updated_at = content.manifest.created_at;
    if (proposal.is_object() && proposal.contains("steps") && proposal["steps"].is_array())
        for (const json& step : proposal["steps"]) procedure.steps.push_back(proposed_step(step));
    content.commands.push_back({procedure.trigger, procedure.id, description});
    content.procedures.push_back(std::move(procedure));
    content.manifest.procedure_count = 1;
    TRY_VOID(skills::validate_pack_content(content));
    return content;
}

Result<json> recorder_generate_procedure(shell::App& app, const shell::Args& args) {
    auto session_text = TRY(args.text("sessionJson"));
    auto session = composer::read_recording_session(session_text);
    if (!session) return fail(fmt::format("Invalid session JSON: {}", session.error()));

    std::string provider_id = settings::get_string(app, "cloud_provider").value_or("anthropic");
    // The key lives in the vault; the plain settings never hold it once start-up has moved it.
    std::optional<std::string> key = cloud_llm::provider_api_key(provider_id);
    if (!key || key->empty()) return fail(std::string("No cloud API key configured"));
    std::string model = settings::get_string(app, fmt::format("cloud_{}_model", provider_id)).value_or("");
    cloud_llm::CloudProvider provider =
        provider_id == "anthropic"
            ? cloud_llm::anthropic_provider(model.empty() ? cloud_llm::default_model("anthropic") : model)
            : cloud_llm::provider_config(provider_id, provider_id, "", model.empty() ? std::string("gpt-4o") : model);

    nlohmann::ordered_json actions = nlohmann::ordered_json::array();
    for (const RecordedAction& action : session->actions) actions.push_back(action_json(action));
    std::string actions_text = actions.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::vector<cloud_llm::ChatMessage> messages{
        {"system", std::string(GENERATOR_SYSTEM), {}},
        {"user", fmt::format(GENERATOR_USER, session->name, actions_text), {}},
    };
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(rt::clock().now().time_since_epoch()).count();
    auto reply = TRY(cloud_llm::chat_with_provider(app, std::move(messages), provider, *key, fmt::format("recorder-gen-{}", seconds)));

    auto proposal = json_depth::parse_checked(proposal_json_text(reply));
    if (!proposal) return fail(fmt::format("Failed to parse procedure: {}", proposal.error()));
    return std::move(*proposal);
}

Result<json> recorder_save_as_skill(shell::App& app, const shell::Args& args) {
    auto pack_name = TRY(args.text("packName"));
    auto procedure_text = TRY(args.text("procedureJson"));
    auto proposal = json_depth::parse_checked(procedure_text);
    if (!proposal) return fail(fmt::format("Invalid procedure JSON: {}", proposal.error()));
    skills::SkillPackContent content = TRY(proposal_pack(pack_name, *proposal));
    const std::string pack_id = content.manifest.id;
    // Saving again under the same name replaces the pack there, the recorder's earlier save or
    // one made by hand: it is first kept as a version the user can restore, and a pack that
    // cannot be kept is left alone.
    if (util::exists_no_follow(TRY(skills::pack_dir(app, pack_id)))) {
        if (auto kept = skills::keep_pack_version(app, pack_id); !kept) {
            log::warn(RECORDER_LOG, "[recorder] could not keep a version of {}: {}", pack_id, kept.error());
            return fail(fmt::format("Skill pack '{}' already exists", pack_id));
        }
    }
    TRY_VOID(skills::write_pack_folder(app, content, pack_id, /*replace=*/true));
    skills::index_pack(app, pack_id);
    TRY_VOID(skills::set_loaded_pack_ids(app, {pack_id}));
    log::info(RECORDER_LOG, "[recorder] Saved workflow as skill pack: {}", pack_id);
    return pack_id;
}

}  // namespace qir::recorder

#include "packs/pack_tools.hpp"

#include "core/json_member.hpp"
#include "core/unicode.hpp"
#include "engines/tool_calls/cloud_llm_exec.hpp"
#include "packs/pack_context.hpp"
#include "packs/skills.hpp"
#include "packs/skills_author.hpp"
#include "packs/skills_search.hpp"
#include "storage/db.hpp"
#include "turns/chat_turn.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace qir::pack_tools {
namespace {

using nlohmann::json;
using cloud_llm::ToolRun;

constexpr std::size_t DETAILS_BUDGET = 60000;
// The local model's context window is small: its turns read a pack within this.
constexpr std::size_t LOCAL_DETAILS_BUDGET = 8000;
constexpr std::size_t SEARCH_DEFAULT_LIMIT = 10;
constexpr std::size_t SEARCH_MAX_LIMIT = 50;

std::string text_arg(const json& args, const char* key) { return json_member::text(args, key).value_or(""); }

ToolRun create_pack(shell::App& app, const json& args, const std::string&) {
    std::vector<std::string> tags;
    if (auto given = args.find("tags"); given != args.end() && given->is_array())
        for (const auto& tag : *given)
            if (tag.is_string()) tags.push_back(tag.get<std::string>());
    auto manifest = skills::create_pack(app, text_arg(args, "name"), text_arg(args, "description"), std::move(tags));
    if (!manifest) return cloud_llm::tool_failed(manifest.error());
    return cloud_llm::tool_done(fmt::format("Created skill pack '{}' with ID: {}", manifest->name, manifest->id));
}

ToolRun add_context(shell::App& app, const json& args, const std::string&) {
    std::string pack_id = text_arg(args, "pack_id");
    std::string filename = text_arg(args, "filename");
    if (auto written = skills::write_context_file(app, pack_id, filename, text_arg(args, "content")); !written)
        return cloud_llm::tool_failed(written.error());
    return cloud_llm::tool_done(fmt::format("Added context file '{}' to skill pack '{}'.", filename, pack_id));
}

ToolRun add_procedure(shell::App& app, const json& args, const std::string&) {
    std::string pack_id = text_arg(args, "pack_id");
    auto procedure = args.find("procedure");
    if (procedure == args.end() || !procedure->is_object()) return cloud_llm::tool_failed("procedure is required");
    std::string compact = procedure->dump(-1, ' ', false, json::error_handler_t::replace);
    if (auto saved = skills::save_procedure(app, pack_id, compact); !saved) return cloud_llm::tool_failed(saved.error());
    return cloud_llm::tool_done(fmt::format("Added procedure '{}' to skill pack '{}'.", text_arg(*procedure, "id"), pack_id));
}

ToolRun add_command(shell::App& app, const json& args, const std::string&) {
    std::string pack_id = text_arg(args, "pack_id");
    std::string trigger = text_arg(args, "trigger");
    // The description is optional for the model.
    auto added = skills::add_command(app, pack_id, trigger, text_arg(args, "procedure_id"), text_arg(args, "description"));
    if (!added) return cloud_llm::tool_failed(added.error());
    return cloud_llm::tool_done(fmt::format("Added command '{}' to skill pack '{}'.", trigger, pack_id));
}

// Pins the pack beside those already pinned; a pinned pack leaves the list as it is.
ToolRun load_pack(shell::App& app, const json& args, const std::string&) {
    std::string pack_id = text_arg(args, "pack_id");
    auto pinned = skills::loaded_pack_ids(app);
    if (!pinned) return cloud_llm::tool_failed(pinned.error());
    if (std::ranges::find(*pinned, pack_id) != pinned->end())
        return cloud_llm::tool_done(fmt::format("Skill pack '{}' is already loaded.", pack_id));
    pinned->push_back(pack_id);
    if (auto set = skills::set_loaded_pack_ids(app, *pinned); !set) return cloud_llm::tool_failed(set.error());
    return cloud_llm::tool_done(fmt::format("Loaded skill pack '{}'. Its context and procedures are active from the next message.", pack_id));
}

ToolRun pack_details(shell::App& app, const json& args, const std::string&) {
    std::string pack_id = text_arg(args, "pack_id");
    const chat_turn::CurrentTurn* turn = chat_turn::current_turn();
    bool local = turn && turn->kind == chat_turn::TurnKind::Local;
    std::string details = pack_context::pack_details(app, pack_id, local ? LOCAL_DETAILS_BUDGET : DETAILS_BUDGET);
    if (unicode::trim_white_space(details).empty()) return cloud_llm::tool_done(fmt::format("Pack '{}' not found or has no content.", pack_id));
    return cloud_llm::tool_done(std::move(details));
}

ToolRun search_packs(shell::App& app, const json& args, const std::string&) {
    std::string query = text_arg(args, "query");
    std::size_t limit = SEARCH_DEFAULT_LIMIT;
    if (auto given = args.find("limit"); given != args.end() && given->is_number_integer())
        limit = static_cast<std::size_t>(std::clamp<std::int64_t>(given->get<std::int64_t>(), 1, SEARCH_MAX_LIMIT));
    auto state = db::try_db_state(app);
    if (!state) return cloud_llm::tool_failed("The pack index is not open.");
    Result<std::vector<skills::PackSearchHit>> hits = [&] {
        auto conn = state->lock();
        return skills::search_pack_index(conn, query, limit);
    }();
    if (!hits) return cloud_llm::tool_failed(fmt::format("Pack search failed: {}", hits.error()));
    if (hits->empty()) return cloud_llm::tool_done(fmt::format("No packs matched '{}'.", query));
    std::string out;
    for (const skills::PackSearchHit& hit : *hits)
        out += fmt::format("- {} (id: {}) — {} | tags: {} | triggers: {}\n", hit.name, hit.pack_id, hit.description, hit.tags, hit.triggers);
    return cloud_llm::tool_done(std::move(out));
}

}  // namespace

void install() {
    cloud_llm::set_builtin_handler("qir_get_pack_details", pack_details);
    cloud_llm::set_builtin_handler("qir_search_packs", search_packs);
    cloud_llm::set_builtin_handler("qir_create_skill_pack", create_pack);
    cloud_llm::set_builtin_handler("qir_add_skill_context", add_context);
    cloud_llm::set_builtin_handler("qir_add_skill_procedure", add_procedure);
    cloud_llm::set_builtin_handler("qir_add_skill_command", add_command);
    cloud_llm::set_builtin_handler("qir_load_skill_pack", load_pack);
}

}  // namespace qir::pack_tools

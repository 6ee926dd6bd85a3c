// The composer's second half: a stopped session becomes a prompt, the model's reply a
// generated pack, and a generated pack an installed one.
#include "workflows/composer.hpp"

#include "core/json_depth.hpp"
#include "core/json_strict.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "engines/hosted/cloud_llm_chat.hpp"
#include "engines/hosted/cloud_llm_providers.hpp"
#include "packs/skills.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"
#include "tools/tool_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace qir::composer {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view LOG_TARGET = "qir_desktop_lib::composer";
constexpr std::string_view NO_KEY = "No cloud API key configured. Add one in Settings → Cloud LLM.";
constexpr std::string_view FENCE = "```";
constexpr std::string_view JSON_FENCE = "```json";

constexpr std::string_view PROMPT_OPENING =
    "You are QIR's skill pack generator. A user demonstrated a workflow while narrating. Reverse-engineer this into a "
    "reusable, parameterized skill pack.";
constexpr std::string_view PROMPT_INSTRUCTIONS = R"(## Instructions
1. Map each demonstrated action to the closest MCP tool (if one exists)
2. Identify hardcoded values that should become parameters (names, IDs, URLs)
3. Group related actions into logical procedure steps
4. Create a natural-language trigger phrase
5. Generate context explaining when/how to use this skill

Return ONLY a JSON object matching this schema:
{
  "manifest": { "id": "kebab-case-id", "name": "...", "description": "...", "category": "...", "pack_type": "operator", "tags": ["..."] },
  "procedures": [{ "name": "...", "steps": [{ "action": "description", "tool_name": "mcp_tool or null", "server_id": "or null", "parameters": {} }] }],
  "commands": [{ "trigger": "natural language phrase with {param}", "procedure": "procedure_name", "parameter_mapping": {} }],
  "context_files": [{ "filename": "overview.md", "content": "..." }],
  "parameters": [{ "name": "...", "param_type": "string", "example_value": "...", "description": "...", "source_action_index": 0 }]
})";

// Members whose values are free JSON, where a repeated key is no record's fault.
constexpr std::array<std::string_view, 4> FREE_VALUES{"details", "parameters", "parameter_mapping", "input"};

bool is_record(std::span<const json_strict::Level> open) {
    for (std::size_t i = 0; i + 1 < open.size(); ++i)
        if (open[i].object && std::ranges::find(FREE_VALUES, open[i].key) != FREE_VALUES.end() &&
            !(i == 0 && open[i].key == "parameters"))  // the pack's own "parameters" is a list of records
            return false;
    return true;
}

// Reads the members of one record.
class Record {
public:
    explicit Record(const json& value) : m_value(value) {}
    Result<void> object() const {
        if (!m_value.is_object()) return fail(std::string("invalid type: expected a struct"));
        return {};
    }
    Result<const json*> member(const char* name) const {
        if (!m_value.contains(name)) return fail(fmt::format("missing field `{}`", name));
        return &m_value[name];
    }
    Result<std::string> text(const char* name) const {
        const json* v = TRY(member(name));
        if (!v->is_string()) return fail(fmt::format("invalid type for field `{}`: expected a string", name));
        return v->get<std::string>();
    }
    Result<std::optional<std::string>> optional_text(const char* name) const {
        if (!m_value.contains(name) || m_value[name].is_null()) return std::optional<std::string>{};
        return std::optional<std::string>(TRY(text(name)));
    }
    Result<std::uint64_t> unsigned_number(const char* name) const {
        const json* v = TRY(member(name));
        if (!v->is_number_unsigned()) return fail(fmt::format("invalid type for field `{}`: expected u64", name));
        return v->get<std::uint64_t>();
    }
    json any(const char* name) const { return m_value.contains(name) ? m_value[name] : json(); }
    template <class T, class F>
    Result<std::vector<T>> list(const char* name, F read_one) const {
        const json* v = TRY(member(name));
        if (!v->is_array()) return fail(fmt::format("invalid type for field `{}`: expected a sequence", name));
        std::vector<T> out;
        for (const json& item : *v) out.push_back(TRY(read_one(item)));
        return out;
    }

private:
    const json& m_value;
};

Result<json> parse_strict(std::string_view text) {
    json value = json_depth::parse(text);
    if (value.is_discarded()) return fail(std::string("expected one JSON value"));
    if (auto repeated = json_strict::repeated_member(text, is_record)) return fail(fmt::format("duplicate field `{}`", *repeated));
    return value;
}

Result<std::string> text_item(const json& v) {
    if (!v.is_string()) return fail(std::string("invalid type: expected a string"));
    return v.get<std::string>();
}

Result<GeneratedStep> read_step(const json& v) {
    Record r(v);
    TRY_VOID(r.object());
    GeneratedStep s;
    s.action = TRY(r.text("action"));
    s.tool_name = TRY(r.optional_text("tool_name"));
    s.server_id = TRY(r.optional_text("server_id"));
    s.parameters = *TRY(r.member("parameters"));
    return s;
}

Result<GeneratedProcedure> read_procedure(const json& v) {
    Record r(v);
    TRY_VOID(r.object());
    return GeneratedProcedure{TRY(r.text("name")), TRY(r.list<GeneratedStep>("steps", read_step))};
}

Result<GeneratedCommand> read_command(const json& v) {
    Record r(v);
    TRY_VOID(r.object());
    GeneratedCommand c;
    c.trigger = TRY(r.text("trigger"));
    c.procedure = TRY(r.text("procedure"));
    c.parameter_mapping = *TRY(r.member("parameter_mapping"));
    return c;
}

Result<GeneratedContext> read_context(const json& v) {
    Record r(v);
    TRY_VOID(r.object());
    GeneratedContext c;
    c.filename = TRY(r.text("filename"));
    c.content = TRY(r.text("content"));
    return c;
}

Result<DetectedParameter> read_parameter(const json& v) {
    Record r(v);
    TRY_VOID(r.object());
    DetectedParameter p;
    p.name = TRY(r.text("name"));
    p.param_type = TRY(r.text("param_type"));
    p.example_value = TRY(r.text("example_value"));
    p.description = TRY(r.text("description"));
    p.source_action_index = TRY(r.unsigned_number("source_action_index"));
    return p;
}

Result<recorder::RecordedAction> read_recorded_step(const json& v) {
    Record r(v);
    TRY_VOID(r.object());
    recorder::RecordedAction a;
    a.timestamp = TRY(r.text("timestamp"));
    a.action_type = TRY(r.text("action_type"));
    a.app_name = TRY(r.text("app_name"));
    a.window_title = TRY(r.text("window_title"));
    a.details_json = TRY(r.member("details"))->dump(-1, ' ', false, json::error_handler_t::replace);
    return a;
}

Result<NarrationSegment> read_segment(const json& v) {
    Record r(v);
    TRY_VOID(r.object());
    NarrationSegment n;
    n.timestamp = TRY(r.text("timestamp"));
    n.transcript = TRY(r.text("transcript"));
    if (v.contains("action_index") && !v["action_index"].is_null()) n.action_index = TRY(r.unsigned_number("action_index"));
    return n;
}

ordered_json text_or_null(const std::optional<std::string>& text) { return text ? ordered_json(*text) : ordered_json(); }

}  // namespace

Result<GeneratedSkillPack> read_generated_pack(std::string_view text) {
    json value = TRY(parse_strict(text));
    Record r(value);
    TRY_VOID(r.object());
    GeneratedSkillPack pack;
    const json& manifest = *TRY(r.member("manifest"));
    Record m(manifest);
    TRY_VOID(m.object());
    pack.manifest.id = TRY(m.text("id"));
    pack.manifest.name = TRY(m.text("name"));
    pack.manifest.description = TRY(m.text("description"));
    pack.manifest.category = TRY(m.text("category"));
    pack.manifest.pack_type = TRY(m.text("pack_type"));
    pack.manifest.tags = TRY(m.list<std::string>("tags", text_item));
    pack.procedures = TRY(r.list<GeneratedProcedure>("procedures", read_procedure));
    pack.commands = TRY(r.list<GeneratedCommand>("commands", read_command));
    pack.context_files = TRY(r.list<GeneratedContext>("context_files", read_context));
    pack.parameters = TRY(r.list<DetectedParameter>("parameters", read_parameter));
    return pack;
}

Result<ComposerSession> read_session(std::string_view text) {
    json value = TRY(parse_strict(text));
    Record r(value);
    TRY_VOID(r.object());
    ComposerSession s;
    s.id = TRY(r.text("id"));
    s.name = TRY(r.text("name"));
    s.started_at = TRY(r.text("started_at"));
    s.ended_at = TRY(r.optional_text("ended_at"));
    s.actions = TRY(r.list<RecordedStep>("actions", read_recorded_step));
    s.narration_segments = TRY(r.list<NarrationSegment>("narration_segments", read_segment));
    return s;
}

Result<recorder::RecordingSession> read_recording_session(std::string_view text) {
    json value = TRY(parse_strict(text));
    Record r(value);
    TRY_VOID(r.object());
    recorder::RecordingSession s;
    s.session_id = TRY(r.text("id"));
    s.name = TRY(r.text("name"));
    s.started_at = TRY(r.text("started_at"));
    s.ended_at = TRY(r.optional_text("ended_at"));
    s.actions = TRY(r.list<recorder::RecordedAction>("actions", read_recorded_step));
    return s;
}

ordered_json generated_pack_json(const GeneratedSkillPack& pack) {
    ordered_json procedures = ordered_json::array();
    for (const auto& p : pack.procedures) {
        ordered_json steps = ordered_json::array();
        for (const auto& s : p.steps)
            steps.push_back(ordered_json{{"action", s.action}, {"tool_name", text_or_null(s.tool_name)},
                                         {"server_id", text_or_null(s.server_id)}, {"parameters", s.parameters}});
        procedures.push_back(ordered_json{{"name", p.name}, {"steps", std::move(steps)}});
    }
    ordered_json commands = ordered_json::array();
    for (const auto& c : pack.commands)
        commands.push_back(ordered_json{{"trigger", c.trigger}, {"procedure", c.procedure}, {"parameter_mapping", c.parameter_mapping}});
    ordered_json files = ordered_json::array();
    for (const auto& f : pack.context_files) files.push_back(ordered_json{{"filename", f.filename}, {"content", f.content}});
    ordered_json params = ordered_json::array();
    for (const auto& p : pack.parameters)
        params.push_back(ordered_json{{"name", p.name}, {"param_type", p.param_type}, {"example_value", p.example_value},
                                      {"description", p.description}, {"source_action_index", p.source_action_index}});
    const auto& m = pack.manifest;
    return ordered_json{{"manifest", ordered_json{{"id", m.id}, {"name", m.name}, {"description", m.description},
                                                  {"category", m.category}, {"pack_type", m.pack_type}, {"tags", m.tags}}},
                        {"procedures", std::move(procedures)},
                        {"commands", std::move(commands)},
                        {"context_files", std::move(files)},
                        {"parameters", std::move(params)}};
}

std::string generation_prompt(const ComposerSession& session, const std::vector<std::pair<std::string, std::string>>& tools) {
    std::vector<std::string> action_lines;
    for (std::size_t i = 0; i < session.actions.size(); ++i) {
        const RecordedStep& step = session.actions[i];
        json details = json_depth::parse(step.details_json);
        if (details.is_discarded()) details = nullptr;
        std::string said;
        for (const NarrationSegment& n : session.narration_segments) {
            if (n.action_index && *n.action_index == i) {
                said = fmt::format(" [User said: \"{}\"]", n.transcript);
                break;
            }
        }
        action_lines.push_back(fmt::format("{}. [{}] {} in {} - {}{}", i + 1, step.action_type, step.app_name, step.window_title,
                                           details.dump(-1, ' ', false, json::error_handler_t::replace), said));
    }
    std::vector<std::string> tool_lines;
    for (const auto& [name, description] : tools) tool_lines.push_back(fmt::format("- {}: {}", name, description));
    return fmt::format("{}\n\n## Demonstrated Actions\n{}\n\n## Available MCP Tools\n{}\n\n{}", PROMPT_OPENING,
                       qir::text::join(action_lines, "\n"), qir::text::join(tool_lines, "\n"), PROMPT_INSTRUCTIONS);
}

std::optional<std::string> extract_pack_json(std::string_view reply) {
    std::size_t after_fence = std::string_view::npos;
    if (auto at = reply.find(JSON_FENCE); at != std::string_view::npos) {
        std::string_view rest = reply.substr(at + JSON_FENCE.size());
        if (auto close = rest.find(FENCE); close != std::string_view::npos) return std::string(unicode::trim_white_space(rest.substr(0, close)));
        after_fence = at + FENCE.size();
    } else if (auto plain = reply.find(FENCE); plain != std::string_view::npos) {
        after_fence = plain + FENCE.size();
    }
    if (after_fence != std::string_view::npos) {
        std::string_view rest = reply.substr(after_fence);
        if (auto close = rest.find(FENCE); close != std::string_view::npos) {
            std::string candidate(unicode::trim_white_space(rest.substr(0, close)));
            if (!candidate.empty() && candidate.front() == '{') return candidate;
        }
    }
    auto open = reply.find('{');
    auto close = reply.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
    if (close + 1 < open) return std::nullopt;  // the last "}" stands well before the first "{"
    return std::string(reply.substr(open, close + 1 - open));
}

Result<ordered_json> composer_generate(shell::App& app, const shell::Args& args) {
    auto session_text = TRY(args.text("sessionJson"));
    auto session = read_session(session_text);
    if (!session) return fail("Invalid session: " + session.error());
    std::vector<std::pair<std::string, std::string>> tools;
    for (const auto& tool : tool_list::build_engine_tool_list(app, /*include_google_workspace=*/false))
        tools.emplace_back(tool.name, tool.description);
    std::string prompt = generation_prompt(*session, tools);

    auto provider = cloud_llm::resolve_provider(app, "anthropic");
    if (!provider) return fail(fmt::format("LLM generation failed: {}", NO_KEY));
    std::string model = settings::get_string(app, fmt::format("cloud_{}_model", provider->id)).value_or("");
    auto reply = cloud_llm::complete_once(app, provider->id, model, prompt);
    if (!reply) return fail(fmt::format("LLM generation failed: {}", reply.error()));
    auto candidate = extract_pack_json(*reply);
    if (!candidate) return fail(std::string("Could not parse skill pack from LLM response"));
    auto pack = read_generated_pack(*candidate);
    if (!pack) return fail("Invalid generated pack: " + pack.error());
    log::info(LOG_TARGET, "[composer] generated pack: {} with {} procedures, {} params", pack->manifest.name, pack->procedures.size(),
              pack->parameters.size());
    return generated_pack_json(*pack);
}

Result<json> composer_save(shell::App& app, const shell::Args& args) {
    auto pack_text = TRY(args.text("packJson"));
    auto pack = read_generated_pack(pack_text);
    if (!pack) return fail("Invalid pack: " + pack.error());
    // Every name the model wrote is checked before anything is written.
    std::string pack_id = skills::slugify(pack->manifest.name);
    if (pack_id.empty()) return fail(std::string("Name produces an empty slug"));
    TRY(skills::plain_id(pack_id));
    for (const auto& file : pack->context_files) TRY(skills::plain_filename(file.filename));

    TRY(skills::create_pack(app, pack->manifest.name, pack->manifest.description, pack->manifest.tags));
    std::string now = rt::now_text();
    for (std::size_t n = 0; n < pack->procedures.size(); ++n) {
        const GeneratedProcedure& generated = pack->procedures[n];
        skills::Procedure procedure;
        procedure.id = fmt::format("proc-{}", n + 1);
        procedure.name = generated.name;
        procedure.description = generated.name;
        procedure.created_at = procedure.updated_at = now;
        for (const GeneratedStep& g : generated.steps) {
            skills::ProcedureStep step;
            step.action = step.description = g.action;
            step.tool_name = g.tool_name.value_or("");
            step.server_id = g.server_id.value_or("");
            step.parameters = g.parameters.dump(-1, ' ', false, json::error_handler_t::replace);
            procedure.steps.push_back(std::move(step));
        }
        std::string text = TRY(skills::procedure_to_json(procedure));
        TRY_VOID(skills::save_procedure(app, pack_id, text));
    }
    std::string first = pack->procedures.empty() ? "" : "proc-1";
    for (const auto& command : pack->commands) TRY_VOID(skills::add_command(app, pack_id, command.trigger, first, command.trigger));
    for (const auto& file : pack->context_files) TRY_VOID(skills::write_context_file(app, pack_id, file.filename, file.content));
    log::info(LOG_TARGET, "[composer] saved skill pack: {}", pack_id);
    return pack_id;
}

}  // namespace qir::composer

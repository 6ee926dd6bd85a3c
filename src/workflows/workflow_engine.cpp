#include "workflows/workflow_engine.hpp"

#include "core/file_read.hpp"
#include "core/json_depth.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/utc.hpp"
#include "core/util.hpp"
#include "engines/tool_calls/cloud_llm_approval.hpp"
#include "engines/tool_calls/cloud_llm_exec.hpp"
#include "engines/tool_calls/cloud_llm_privacy.hpp"
#include "engines/tool_calls/denials.hpp"
#include "mcp/mcp.hpp"
#include "packs/skills_format.hpp"
#include "packs/skills_store.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/db.hpp"
#include "storage/workspace_list.hpp"
#include "tools/schema_lookup.hpp"
#include "tools/tool_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace qir::workflow_engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view LOG = "qir_desktop_lib::workflow_engine";
constexpr std::string_view COMPOSITION_SERVER = "qirpack";

constexpr std::string_view CREATE_RUNS =
    "CREATE TABLE IF NOT EXISTS workflow_runs (\n                run_id TEXT PRIMARY KEY,\n                pack_id TEXT NOT NULL,\n"
    "                procedure_id TEXT NOT NULL,\n                procedure_name TEXT NOT NULL,\n                status TEXT NOT NULL,\n"
    "                steps_json TEXT NOT NULL,\n                started_at TEXT NOT NULL,\n                finished_at TEXT NOT NULL\n"
    "            );";
constexpr std::string_view INSERT_RUN =
    "INSERT OR REPLACE INTO workflow_runs\n             (run_id, pack_id, procedure_id, procedure_name, status, steps_json, started_at, "
    "finished_at)\n             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view INSERT_PACK_RUN =
    "INSERT INTO pack_runs (id, pack_id, procedure_id, status, step_count, duration_secs, started_at, finished_at)\n         "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

constexpr std::string_view WHITESPACE_REFUSAL = "Refused: tool name {} has leading or trailing whitespace; nothing ran.";
constexpr std::string_view BARRED_REFUSAL = "Refused: `{}` cannot run from an QIRPack procedure; run it from chat. Nothing ran.";
constexpr std::string_view PERMISSION_REFUSAL =
    "Permission denied: this QIRPack is not allowed to use '{}' (check the pack's declared permissions).";
constexpr std::string_view NOT_APPROVED =
    "Not approved: `{}` was not performed because {}. The procedure stopped here; nothing in this step ran and no later step will run.";
constexpr std::array<std::string_view, 4> NOT_APPROVED_REASONS{
    "you declined it",
    "nobody approved it before the request expired",
    "another action in this run was still waiting for approval",
    "the run stopped before it was approved",
};
constexpr std::string_view CARD_TEXT =
    "Requested by QIRPack procedure {}::{}, step {} of {}. Pack-authored text follows; it is untrusted and is not a reason to "
    "approve: procedure name \"{}\"; step description \"{}\"";
constexpr std::string_view SERVER_MISSING = "MCP tool '{}' is not available — server '{}' is not running. Connect it first.";
constexpr std::string_view NESTING_REFUSAL = "QIRPack nesting too deep (>{}) — possible loop; refused.";

// Far above any procedure a pack carries (the pack's own listing reads none over 8 MiB).
constexpr std::size_t PROCEDURE_LIMIT = 64 * 1024 * 1024;

bool listed(std::span<const std::string_view> list, std::string_view name) {
    return std::ranges::find(list, name) != list.end();
}

bool contains_any(std::string_view text, std::span<const std::string_view> markers) {
    return std::ranges::any_of(markers, [&](std::string_view marker) { return text.find(marker) != std::string_view::npos; });
}

// A pack's text on the card: its first characters on one line.
std::string card_excerpt(std::string_view text) {
    std::string cut(unicode::first_chars(text, CARD_EXCERPT_CHARS));
    std::ranges::replace(cut, '\n', ' ');
    return cut;
}

std::string label_of(const skills::ProcedureStep& step) {
    return step.server_id.empty() ? step.tool_name : fmt::format("{}::{}", step.server_id, step.tool_name);
}

std::string mcp_text(const mcp::McpToolResult& result) {
    std::string out;
    bool first = true;
    for (const mcp::McpContent& part : result.content) {
        if (part.type != "text" || !part.text) continue;
        if (!first) out += '\n';
        out += *part.text;
        first = false;
    }
    return out;
}

struct Attempt {
    bool ok = false;
    std::string output;
};

Attempt succeeded(std::string output) { return {true, std::move(output)}; }
Attempt failed(std::string output) { return {false, std::move(output)}; }

// What one run knows while its steps run.
struct RunContext {
    shell::App& app;
    const WorkflowRun& run;
    const skills::Procedure& procedure;
    const skills::PackPermissions& permissions;
    const std::string& workspace;
    const std::map<std::string, json>& vars;
    std::uint32_t depth;
};

void emit_step(shell::App& app, const ordered_json& payload) { app.events().emit_ordered("workflow-step", payload); }

// The owner's answer, as the attempt's outcome when it is not a go-ahead.
std::optional<Attempt> ask_owner(const RunContext& ctx, const std::string& server_id, const std::string& tool,
                                 const json& arguments, const std::string& card) {
    auto outcome = cloud_llm::request_tool_approval(ctx.app, ctx.run.run_id, server_id, tool, arguments, card,
                                                    cloud_llm::TOOL_APPROVAL_EXPIRY_SECS);
    if (outcome.kind == cloud_llm::ApprovalOutcome::Kind::Approved) return std::nullopt;
    if (outcome.kind == cloud_llm::ApprovalOutcome::Kind::Executed)
        return Attempt{!outcome.is_error, std::move(outcome.text)};
    return failed(not_approved_text(tool, cloud_llm::approval_outcome_code(outcome).value_or(0)));
}

Attempt run_mcp_step(const RunContext& ctx, const skills::ProcedureStep& step, const json& arguments,
                     const tool_policy::ToolClassification& classification, bool needs_approval, const std::string& card) {
    if (classification.server && mcp::is_wordpress_site_server(classification.server->server_id))
        return failed(std::string(tool_policy::WORDPRESS_REFUSED));
    std::string server = classification.server ? classification.server->server_id : std::string();
    if (needs_approval) {
        if (auto answered = ask_owner(ctx, server, step.tool_name, arguments, card)) return std::move(*answered);
    }
    auto called = tool_policy::call_mcp_tool_for_engine(ctx.app, step.tool_name, arguments, ctx.run.run_id, classification,
                                                        needs_approval, /*audited=*/true);
    if (!called) return failed(called.error());
    if (!*called) return failed(fmt::format(SERVER_MISSING, step.tool_name, step.server_id));
    return Attempt{!(*called)->is_error, mcp_text(**called)};
}

Attempt run_builtin_step(const RunContext& ctx, const skills::ProcedureStep& step, const json& arguments, const std::string& card) {
    if (step_builtin_needs_approval(step.tool_name)) {
        if (auto answered = ask_owner(ctx, "", step.tool_name, arguments, card)) return std::move(*answered);
    }
    cloud_llm::ToolRun run = cloud_llm::execute_tool(ctx.app, step.tool_name, arguments, ctx.run.run_id);
    switch (run.kind) {
        case cloud_llm::ToolRun::Kind::Done: return succeeded(std::move(run.text));
        case cloud_llm::ToolRun::Kind::Failed: return failed(std::move(run.text));
        case cloud_llm::ToolRun::Kind::NotHandled: break;
    }
    return failed(fmt::format("builtin tool '{}' not found", step.tool_name));
}

Attempt run_composition(const RunContext& ctx, const skills::ProcedureStep& step, const json& arguments) {
    if (ctx.depth + 1 > MAX_DEPTH) return failed(fmt::format(NESTING_REFUSAL, MAX_DEPTH + 1));
    const json* pack = arguments.is_object() && arguments.contains("pack_id") ? &arguments["pack_id"] : nullptr;
    if (!pack || !pack->is_string() || pack->get_ref<const std::string&>().empty())
        return failed("composition step requires a 'pack_id' parameter");
    std::string pack_id = *pack;
    std::string procedure_id = step.tool_name;
    if (arguments.contains("procedure_id") && arguments["procedure_id"].is_string()) procedure_id = arguments["procedure_id"];
    json vars = arguments.contains("vars") ? arguments["vars"] : json();
    auto nested = run_procedure(ctx.app, pack_id, procedure_id, vars, ctx.depth + 1);
    if (!nested) return failed(nested.error());
    if (nested->status == "completed")
        return succeeded(fmt::format("Ran QIRPack {}::{} — {} ({} steps)", pack_id, procedure_id, nested->status, nested->steps.size()));
    std::string last = nested->steps.empty() ? "no step ran" : nested->steps.back().output;
    return failed(fmt::format("QIRPack {}::{} stopped ({}) at step {} of its run: {}", pack_id, procedure_id, nested->status,
                              nested->steps.size(), last));
}

// One step, from its announcement to its result.
WorkflowStepResult run_step(const RunContext& ctx, std::size_t index, const skills::ProcedureStep& step) {
    WorkflowStepResult result{index, step.description, label_of(step), "", ""};
    emit_step(ctx.app, ordered_json{{"run_id", ctx.run.run_id}, {"index", index}, {"status", "running"},
                                    {"description", step.description}, {"tool", result.tool}});
    json arguments = substitute_value(json_depth::parse(step.parameters), ctx.workspace, ctx.vars);
    if (arguments.is_discarded()) arguments = nullptr;

    if (auto refused = refusal(step.tool_name, ctx.permissions)) {
        emit_step(ctx.app, ordered_json{{"run_id", ctx.run.run_id}, {"index", index}, {"status", "denied"}, {"output", *refused}});
        result.status = "denied";
        result.output = std::move(*refused);
        return result;
    }

    bool composition = step.server_id == COMPOSITION_SERVER;
    ToolKind kind = tool_kind(step.tool_name);
    bool needs_approval = step_builtin_needs_approval(step.tool_name);
    tool_policy::ToolClassification classification;
    if (!composition && kind == ToolKind::Mcp) {
        classification = tool_policy::classify_tool_call(ctx.app, step.tool_name);
        std::string server = classification.server ? classification.server->server_id : std::string();
        needs_approval = needs_approval || classification.needs_approval ||
                         !cloud_llm::out_of_scope_paths(ctx.app, server, step.tool_name, arguments).empty();
    }
    std::size_t max_retries =
        (needs_approval || composition || listed(SELF_APPROVING_TOOLS, step.tool_name)) ? 0 : MAX_RETRIES;
    std::string card = fmt::format(CARD_TEXT, ctx.run.pack_id, ctx.run.procedure_id, index + 1, ctx.procedure.steps.size(),
                                   card_excerpt(ctx.procedure.name), card_excerpt(step.description));

    auto attempt_once = [&]() -> Attempt {
        if (composition) return run_composition(ctx, step, arguments);
        if (kind == ToolKind::Informational) return succeeded(fmt::format("(informational step: {})", step.description));
        std::string server = classification.server ? classification.server->server_id : std::string();
        if (auto refused = schema_lookup::validate_tool_call(ctx.app, server, step.tool_name, arguments)) return failed(*refused);
        if (kind == ToolKind::Mcp) return run_mcp_step(ctx, step, arguments, classification, needs_approval, card);
        return run_builtin_step(ctx, step, arguments, card);
    };

    Attempt attempt = attempt_once();
    for (std::size_t tries = 0; !attempt.ok && tries < max_retries && may_retry(attempt.output); ++tries) {
        // The back-off counts from the failure, not from whenever this thread gets to wait:
        // a clock that moves once the retry is announced must not push the retry back.
        const rt::SteadyTime resume = rt::clock().steady_now() + std::chrono::milliseconds(retry_delay_ms(tries));
        emit_step(ctx.app, ordered_json{{"run_id", ctx.run.run_id}, {"index", index}, {"status", "retrying"}, {"attempt", tries + 1},
                                        {"max", max_retries}, {"error", attempt.output}});
        rt::sleep_until(resume);
        attempt = attempt_once();
    }

    if (attempt.ok && step.validate) {
        if (auto broken = validation_failure(*step.validate, attempt.output, ctx.workspace, ctx.vars)) {
            attempt.ok = false;
            attempt.output = fmt::format("{}\n[validation] {}", attempt.output, *broken);
        }
    }
    result.status = attempt.ok ? "done" : "failed";
    result.output = std::move(attempt.output);
    emit_step(ctx.app, ordered_json{{"run_id", ctx.run.run_id}, {"index", index}, {"status", result.status}, {"output", result.output}});
    return result;
}

// Whole seconds between two stored times; 0 when either cannot be read back.
std::int64_t duration_secs(const std::string& started, const std::string& finished) {
    auto a = utc::parse_rfc3339(started);
    auto b = utc::parse_rfc3339(finished);
    if (!a || !b) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(*b - *a).count();
}

Result<void> insert_run(sqlite3* conn, const WorkflowRun& run, const std::string& steps_json) {
    TRY_VOID(db::exec(conn, CREATE_RUNS));
    auto statement = TRY(db::Statement::prepare(conn, INSERT_RUN));
    const std::string* values[] = {&run.run_id, &run.pack_id,    &run.procedure_id, &run.procedure_name,
                                   &run.status, &steps_json,     &run.started_at,   &run.finished_at};
    for (int i = 0; i < 8; ++i) TRY_VOID(statement.bind_text(i + 1, *values[i]));
    TRY(statement.step());
    return {};
}

Result<void> insert_pack_run(sqlite3* conn, const WorkflowRun& run) {
    auto statement = TRY(db::Statement::prepare(conn, INSERT_PACK_RUN));
    TRY_VOID(statement.bind_text(1, run.run_id));
    TRY_VOID(statement.bind_text(2, run.pack_id));
    TRY_VOID(statement.bind_text(3, run.procedure_id));
    TRY_VOID(statement.bind_text(4, run.status));
    TRY_VOID(statement.bind_int64(5, static_cast<std::int64_t>(run.steps.size())));
    TRY_VOID(statement.bind_int64(6, duration_secs(run.started_at, run.finished_at)));
    TRY_VOID(statement.bind_text(7, run.started_at));
    TRY_VOID(statement.bind_text(8, run.finished_at));
    TRY(statement.step());
    return {};
}

// The run's two rows; trouble with the database never fails the run.
void record_run(shell::App& app, const WorkflowRun& run) {
    auto state = db::try_db_state(app);
    if (!state) return;
    ordered_json steps = ordered_json::array();
    for (const auto& step : run.steps) steps.push_back(step_result_json(step));
    std::string steps_json = steps.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    {
        auto conn = state->lock();
        if (auto stored = insert_run(conn, run, steps_json); !stored) log::warn(LOG, "[workflow] run {} was not recorded: {}", run.run_id, stored.error());
    }
    {
        auto conn = state->lock();
        if (auto stored = insert_pack_run(conn, run); !stored) log::warn(LOG, "[workflow] pack run {} was not recorded: {}", run.run_id, stored.error());
    }
}

// A procedure file of a pack, never through a link that could lead out of the pack; the
// reason alone when it cannot be read.
Result<std::string> read_procedure_text(const fs::path& path) {
    auto text = file_read::read_all_detailed(path, PROCEDURE_LIMIT);
    if (!text) return fail(std::move(text.error().reason));
    return std::move(*text);
}

}  // namespace

ordered_json step_result_json(const WorkflowStepResult& step) {
    return ordered_json{{"index", step.index}, {"description", step.description}, {"tool", step.tool}, {"status", step.status},
                        {"output", step.output}};
}

ordered_json run_json(const WorkflowRun& run) {
    ordered_json steps = ordered_json::array();
    for (const auto& step : run.steps) steps.push_back(step_result_json(step));
    return ordered_json{{"run_id", run.run_id},         {"pack_id", run.pack_id}, {"procedure_id", run.procedure_id},
                        {"procedure_name", run.procedure_name}, {"status", run.status}, {"steps", std::move(steps)},
                        {"started_at", run.started_at}, {"finished_at", run.finished_at}};
}

ToolKind tool_kind(std::string_view tool_name) {
    std::string_view name = util::trim_ascii(tool_name);
    if (name.empty() || name == "auto") return ToolKind::Informational;
    return tool_policy::is_builtin_tool(tool_name) ? ToolKind::Builtin : ToolKind::Mcp;
}

bool step_builtin_needs_approval(std::string_view tool_name) {
    std::string_view name = util::trim_ascii(tool_name);
    if (name.empty() || name == "auto") return false;
    return tool_policy::builtin_needs_approval(tool_name) && !listed(SELF_APPROVING_TOOLS, tool_name);
}

std::optional<std::string> refusal(std::string_view tool_name, const skills::PackPermissions& permissions) {
    std::string_view name = util::trim_ascii(tool_name);
    if (!name.empty() && name != tool_name) return fmt::format(WHITESPACE_REFUSAL, json(std::string(tool_name)).dump());
    if (listed(BARRED_TOOLS, tool_name)) return fmt::format(BARRED_REFUSAL, tool_name);
    if (tool_name.empty()) return std::nullopt;
    auto matches = [&](const std::string& entry) {
        if (entry.ends_with('*')) return tool_name.starts_with(std::string_view(entry).substr(0, entry.size() - 1));
        return entry == tool_name;
    };
    bool denied = std::ranges::find(permissions.denied_tools, tool_name) != permissions.denied_tools.end();
    bool allowed = permissions.allowed_tools.empty() || std::ranges::any_of(permissions.allowed_tools, matches);
    if (denied || !allowed) return fmt::format(PERMISSION_REFUSAL, tool_name);
    return std::nullopt;
}

bool may_retry(std::string_view failure) {
    for (std::string_view final_text : {"MCP server timed out: no answer in time", "may have run", "may still be running"})
        if (failure.find(final_text) != std::string_view::npos) return false;
    std::string lower = text::ascii_lower(failure);
    if (contains_any(lower, NO_RETRY_MARKERS)) return false;
    return contains_any(lower, RETRY_MARKERS);
}

std::uint64_t retry_delay_ms(std::size_t attempt) {
    return std::min(RETRY_BASE_MS << std::min<std::size_t>(attempt, 20), RETRY_CAP_MS);
}

std::string not_approved_text(std::string_view tool, std::uint8_t code) {
    std::uint8_t reason = code < NOT_APPROVED_REASONS.size() ? code : 0;
    return fmt::format(NOT_APPROVED, denials::tool_label(tool, reason).label, NOT_APPROVED_REASONS[reason]);
}

std::optional<std::string> validation_failure(const skills::StepValidation& check, const std::string& output,
                                              const std::string& workspace, const std::map<std::string, json>& vars) {
    if (check.output_contains && output.find(*check.output_contains) == std::string::npos)
        return fmt::format("expected output to contain '{}'", *check.output_contains);
    if (check.output_not_contains && output.find(*check.output_not_contains) != std::string::npos)
        return fmt::format("output unexpectedly contained '{}'", *check.output_not_contains);
    if (check.file_exists) {
        std::string path = substitute_text(*check.file_exists, workspace, vars);
        std::error_code error;
        if (!fs::exists(fs::path(path), error)) return fmt::format("expected file '{}' to exist", path);
    }
    return std::nullopt;
}

std::string substitute_text(std::string text, const std::string& workspace, const std::map<std::string, json>& vars) {
    text = qir::text::replace_all(std::move(text), "<workspace>", workspace);
    for (const auto& [name, value] : vars) {  // a std::map visits names in ascending order
        std::string placeholder = "{" + name + "}";
        if (text.find(placeholder) == std::string::npos) continue;
        std::string inserted = value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, json::error_handler_t::replace);
        text = qir::text::replace_all(std::move(text), placeholder, inserted);
    }
    return text;
}

json substitute_value(const json& value, const std::string& workspace, const std::map<std::string, json>& vars) {
    if (value.is_string()) return substitute_text(value.get<std::string>(), workspace, vars);
    if (value.is_array()) {
        json out = json::array();
        for (const auto& item : value) out.push_back(substitute_value(item, workspace, vars));
        return out;
    }
    if (value.is_object()) {
        json out = json::object();
        for (const auto& [key, item] : value.items()) out[key] = substitute_value(item, workspace, vars);
        return out;
    }
    return value;
}

std::map<std::string, json> variables_of(const json& vars) {
    std::map<std::string, json> out;
    if (vars.is_object())
        for (const auto& [name, value] : vars.items()) out.emplace(name, value);
    return out;
}

Result<skills::Procedure> load_procedure(shell::App& app, std::string_view pack_id, std::string_view procedure_id) {
    auto folder = TRY(skills::procedures_dir(app, pack_id));
    std::string plain = TRY(skills::plain_id(procedure_id));
    fs::path named = folder / (plain + ".json");
    std::error_code error;
    if (fs::exists(fs::symlink_status(named, error))) {
        auto text = TRY(read_procedure_text(named));
        auto procedure = skills::parse_procedure(text);
        if (!procedure) return fail(fmt::format("Invalid procedure JSON in {}: {}", named.string(), procedure.error()));
        return std::move(*procedure);
    }
    fs::directory_iterator entries(folder, error);
    if (error) return fail(fmt::format("No procedures for pack '{}': {}", pack_id, error.message()));
    for (const auto& entry : entries) {
        if (entry.path().extension() != ".json") continue;
        auto text = read_procedure_text(entry.path());
        if (!text) continue;
        auto procedure = skills::parse_procedure(*text);
        if (procedure && procedure->id == procedure_id) return std::move(*procedure);
    }
    return fail(fmt::format("Procedure '{}' not found in pack '{}'", procedure_id, pack_id));
}

Result<WorkflowRun> run_procedure(shell::App& app, std::string_view pack_id, std::string_view procedure_id, const json& vars,
                                  std::uint32_t depth) {
    skills::Procedure procedure = TRY(load_procedure(app, pack_id, procedure_id));
    skills::PackPermissions permissions;
    if (auto manifest = skills::read_manifest(app, pack_id); manifest && manifest->permissions)
        permissions = std::move(*manifest->permissions);

    WorkflowRun run;
    run.run_id = util::uuid_v4();
    run.pack_id = pack_id;
    run.procedure_id = procedure_id;
    run.procedure_name = procedure.name;
    run.started_at = rt::now_text();
    std::string workspace = workspace_list::workspace_root(app);
    std::map<std::string, json> variables = variables_of(vars);

    app.events().emit_ordered("workflow-started", ordered_json{{"run_id", run.run_id}, {"pack_id", run.pack_id}, {"procedure_id", run.procedure_id},
                                              {"procedure_name", run.procedure_name}, {"step_count", procedure.steps.size()}});
    RunContext ctx{app, run, procedure, permissions, workspace, variables, depth};
    bool ok = true;
    for (std::size_t index = 0; index < procedure.steps.size() && ok; ++index) {
        run.steps.push_back(run_step(ctx, index, procedure.steps[index]));
        ok = run.steps.back().status == "done";
    }
    run.status = ok ? "completed" : "failed";
    run.finished_at = rt::now_text();
    record_run(app, run);
    app.events().emit_ordered("workflow-finished", run_json(run));
    return run;
}

Result<ordered_json> run_pack_procedure(shell::App& app, const shell::Args& args) {
    auto pack_id = TRY(args.text("packId"));
    auto procedure_id = TRY(args.text("procedureId"));
    const json* vars = TRY(args.opt_value("vars"));
    auto run = TRY(run_procedure(app, pack_id, procedure_id, vars ? *vars : json(), 0));
    return run_json(run);
}

}  // namespace qir::workflow_engine

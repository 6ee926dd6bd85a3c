#include "workflows/automation_consent.hpp"

#include "core/json_depth.hpp"
#include "core/json_member.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "mcp/mcp.hpp"
#include "protection/app_lock.hpp"
#include "protection/local_auth.hpp"
#include "protection/security_settings.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/audit.hpp"
#include "storage/db.hpp"
#include "storage/signing.hpp"
#include "tools/tool_policy.hpp"
#include "workflows/automations.hpp"

#include <fmt/core.h>


#include <algorithm>
#include <span>
#include <mutex>

namespace qir::automation_consent {
namespace {

constexpr const char* AUDIT_KIND = "automation_consent";
constexpr std::string_view LOG_TARGET = "qir_desktop_lib::automation_consent";
constexpr const char* FIX_NOTE = "This action will fail until it is fixed.";
constexpr const char* NO_DATABASE = "The local database is not ready.";
constexpr const char* BAD_ID_OR_TOOL = "The MCP server id or tool name may only use letters, digits, '.', '_' and '-'.";
constexpr const char* NOT_AN_OBJECT = "The MCP tool arguments must be a JSON object, like {\"channel\": \"#general\"}.";
constexpr const char* UNREADABLE = "the stored approval is unreadable";

// Saves run one at a time, including the time the owner prompt is open.
std::mutex SAVE_LOCK;

constexpr std::string_view KESTRUM_ACTIONS[] = {"kestrum_intake_run", "kestrum_run_ticket", "kestrum_test_run", "kestrum_ship",
                                                "kestrum_done"};
constexpr std::string_view OWNER_CHECK_EACH_TIME[] = {
    "kestrum_intake_run",       "kestrum_run_ticket",    "kestrum_ship",
    "kestrum_done",             "grant_folder_write_access", "google_ads_create_campaign",
    "google_ads_create_ad_group", "google_ads_create_responsive_search_ad", "google_ads_add_keywords",
    "google_ads_add_negative_keywords", "google_ads_pause_campaign", "submit_sitemap",
    "analytics_report",         "analytics_properties",  "search_console_performance",
    "search_console_sites",     "list_sitemaps",         "business_profile_locations",
    "tag_manager_containers"};

bool listed(std::span<const std::string_view> names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}
bool holds(const std::vector<std::string>& names, std::string_view name) { return std::ranges::find(names, name) != names.end(); }

bool valid_tool_name(std::string_view tool) {
    if (tool.empty() || tool.size() > 128) return false;
    return std::ranges::all_of(tool, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    });
}

ManifestEntry invalid_entry(std::size_t index, const automations::AutomationAction& action, std::string summary) {
    return {index, action.type, RunMode::Invalid, std::move(summary), {FIX_NOTE}, std::nullopt};
}

ManifestEntry describe_mcp(std::size_t index, const automations::AutomationAction& action, const ServerSnapshot& servers) {
    auto server_id = config_text(action.config, "server_id");
    auto tool = config_text(action.config, "tool");
    if (server_id.empty() || tool.empty())
        return invalid_entry(index, action, "MCP tool action without a server or a tool name");
    if (!valid_tool_name(tool) || !security_settings::is_valid_identifier(server_id))
        return invalid_entry(index, action, BAD_ID_OR_TOOL);
    auto arguments = mcp_arguments(action.config);
    if (!arguments) return invalid_entry(index, action, fmt::format("{} on {}: {}", tool, server_id, arguments.error()));

    const ConsentServer* server = nullptr;
    if (auto found = servers.find(server_id); found != servers.end()) server = &found->second;
    std::string label = server && !server->name.empty() && server->name != server_id
                            ? fmt::format("{} ({})", server->name, server_id)
                            : server_id;
    bool mutating = tool_policy::builtin_needs_approval(tool) || tool == "qir_background_task" ||
                    (server && holds(server->changing_tools, tool));

    ManifestEntry entry{index, action.type, RunMode::RunsAsConfigured, {}, {}, std::nullopt};
    entry.details.push_back(fmt::format("Server: {}", label));
    entry.details.push_back(fmt::format("Tool: {}", tool));
    if (arguments->empty()) entry.details.emplace_back("Sends no arguments");
    for (const auto& [key, value] : arguments->items())  // nlohmann::json keeps keys in byte order
        entry.details.push_back(fmt::format("Sends {} = {}", key, canonical_json(value)));
    bool offered = server && holds(server->tools, tool);
    if (server && !offered) entry.details.push_back(fmt::format("{} does not offer {} right now, so this action will fail.", label, tool));
    std::optional<std::string> fingerprint;
    if (server && offered && !server->always_asks) fingerprint = server->fingerprint;

    auto tool_reason = always_asks_reason(tool);
    if (!mutating) {
        entry.summary = fmt::format("Reads with {} on {}. Changes nothing, so it runs without asking.", tool, label);
    } else if (auto kind = tool_policy::private_read_kind(tool)) {
        entry.summary = fmt::format("Reads {} with {} on {}. Asks you every run: it always shows a card.",
                                    tool_policy::private_read_label(*kind), tool, label);
        entry.run_mode = RunMode::AsksEveryRun;
    } else if (tool_reason || (server && server->always_asks)) {
        entry.summary = fmt::format("Changes something with {} on {}. Asks you every run: {}.", tool, label,
                                    tool_reason ? *tool_reason : *server->always_asks);
        entry.run_mode = RunMode::AsksEveryRun;
    } else if (server && !offered) {
        entry.summary = fmt::format("Changes something with {} on {}, which does not offer it now. It can't be approved in advance.",
                                    tool, label);
        entry.run_mode = RunMode::AsksEveryRun;
    } else if (!fingerprint) {
        entry.summary = fmt::format("Changes something with {} on {}. {} is not connected, so it can't be approved in advance: it asks "
                                    "you every run until you approve it again while the server is connected.",
                                    tool, label, server_id);
        entry.run_mode = RunMode::AsksEveryRun;
    } else {
        entry.summary = fmt::format("Changes something with {} on {}. Runs without asking, exactly as listed here. Any other tool, "
                                    "argument or server, or a change to this server, asks you first.",
                                    tool, label);
        entry.run_mode = RunMode::Consented;
    }
    entry.mcp = McpTarget{server_id, tool, std::move(*arguments), mutating, std::move(fingerprint)};
    return entry;
}

ManifestEntry describe_ai_task(std::size_t index, const automations::AutomationAction& action, const ServerSnapshot& servers) {
    ManifestEntry entry{index, action.type, RunMode::AsksEveryRun,
                        "Runs an AI task. The AI chooses its tools while it runs, so every tool that changes something asks "
                        "you first; unanswered, it is not done and the run stops after 5 minutes.",
                        {}, std::nullopt};
    if (auto prompt = config_text(action.config, "prompt"); !prompt.empty())
        entry.details.push_back(fmt::format("Prompt: {}", shorten(prompt, 400)));
    if (auto goal = config_text(action.config, "goal"); !goal.empty())
        entry.details.push_back(fmt::format("Goal: {}", shorten(goal, 400)));
    for (const auto& [id, server] : servers) {  // std::map: ascending ids
        std::vector<std::string> tools;
        for (const auto& tool : server.tools)
            if (tool_policy::builtin_needs_approval(tool) || holds(server.changing_tools, tool)) tools.push_back(tool);
        if (tools.empty()) continue;
        std::ranges::sort(tools);
        entry.details.push_back(fmt::format("May call on {}: {}", id, text::join(tools, ", ")));
    }
    entry.details.emplace_back("May call QIR's built-in tools that change things (write files, run commands, start background tasks).");
    return entry;
}

// ---- reading a stored manifest ----

Result<std::string> text_field(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end()) return fail(fmt::format("missing field `{}`", key));
    if (!found->is_string()) return fail(fmt::format("invalid type for `{}`", key));
    return found->get<std::string>();
}

Result<std::uint64_t> unsigned_field(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end()) return fail(fmt::format("missing field `{}`", key));
    if (!found->is_number_unsigned() && !(found->is_number_integer() && found->get<std::int64_t>() >= 0))
        return fail(fmt::format("invalid type for `{}`", key));
    return found->get<std::uint64_t>();
}

Result<RunMode> run_mode_of(const nlohmann::json& object) {
    auto name = TRY(text_field(object, "run_mode"));
    for (auto mode : {RunMode::RunsAsConfigured, RunMode::Consented, RunMode::AsksEveryRun, RunMode::Invalid})
        if (run_mode_name(mode) == name) return mode;
    return fail(fmt::format("unknown variant `{}`", name));
}

Result<McpTarget> target_from_value(const nlohmann::json& value) {
    if (!value.is_object()) return fail("invalid type for `mcp`");
    McpTarget target;
    target.server_id = TRY(text_field(value, "server_id"));
    target.tool = TRY(text_field(value, "tool"));
    auto arguments = value.find("arguments");
    if (arguments == value.end()) return fail("missing field `arguments`");
    if (!arguments->is_object()) return fail("invalid type for `arguments`");
    target.arguments = *arguments;
    auto mutating = value.find("mutating");
    if (mutating == value.end()) return fail("missing field `mutating`");
    if (!mutating->is_boolean()) return fail("invalid type for `mutating`");
    target.mutating = mutating->get<bool>();
    if (auto fingerprint = value.find("server_fingerprint"); fingerprint != value.end() && !fingerprint->is_null()) {
        if (!fingerprint->is_string()) return fail("invalid type for `server_fingerprint`");
        target.server_fingerprint = fingerprint->get<std::string>();
    }
    return target;
}

Result<ManifestEntry> entry_from_value(const nlohmann::json& value) {
    if (!value.is_object()) return fail("invalid type for an entry");
    ManifestEntry entry;
    entry.index = TRY(unsigned_field(value, "index"));
    entry.action_type = TRY(text_field(value, "action_type"));
    entry.run_mode = TRY(run_mode_of(value));
    entry.summary = TRY(text_field(value, "summary"));
    auto details = value.find("details");
    if (details == value.end()) return fail("missing field `details`");
    if (!details->is_array()) return fail("invalid type for `details`");
    for (const auto& line : *details) {
        if (!line.is_string()) return fail("invalid type for `details`");
        entry.details.push_back(line.get<std::string>());
    }
    if (auto target = value.find("mcp"); target != value.end() && !target->is_null()) entry.mcp = TRY(target_from_value(*target));
    return entry;
}

// ---- the commands' helpers ----

Result<std::optional<std::string>> optional_id(const shell::Args& args) {
    auto id = TRY(args.opt<std::string>("id"));
    if (id && id->empty()) return std::optional<std::string>{};
    return id;
}

Result<automations::Automation> load_existing(db::DbState& state, const std::string& id) {
    auto conn = state.lock();
    return automations::load_automation(conn, id);
}

nlohmann::json plain(const nlohmann::ordered_json& value) { return nlohmann::json::parse(value.dump()); }

bool any_consented(const Manifest& manifest) {
    return std::ranges::any_of(manifest.entries, [](const ManifestEntry& e) { return e.run_mode == RunMode::Consented; });
}

}  // namespace

std::string canonical_json(const nlohmann::json& value) { return signing::json_bytes(value); }

std::string canonical_sha256(const nlohmann::json& value) { return util::sha256_hex(canonical_json(value)); }

nlohmann::json definition_value(const automations::Automation& automation) {
    auto actions = nlohmann::json::array();
    for (const auto& action : automation.actions) actions.push_back({{"type", action.type}, {"config", action.config}});
    return {{"id", automation.id},
            {"name", automation.name},
            {"description", automation.description},
            {"site", automation.site},
            {"trigger", {{"type", automation.trigger.type}, {"config", automation.trigger.config}}},
            {"actions", std::move(actions)}};
}

std::string definition_hash(const automations::Automation& automation) {
    return canonical_sha256(definition_value(automation));
}

std::string_view run_mode_name(RunMode mode) {
    switch (mode) {
        case RunMode::RunsAsConfigured: return "runs_as_configured";
        case RunMode::Consented: return "consented";
        case RunMode::AsksEveryRun: return "asks_every_run";
        case RunMode::Invalid: return "invalid";
    }
    return "invalid";
}

ServerSnapshot server_snapshot(shell::App& app, const std::optional<std::string>& server_id) {
    auto state = mcp::mcp_state(app);
    if (!state) return {};
    std::vector<tool_policy::LiveServerSnapshot> copies;
    mcp::with_servers(*state, [&](const mcp::LiveServers& servers) {
        for (const auto& [id, live] : servers)
            if (!server_id || id == *server_id) copies.push_back(tool_policy::snapshot_of(live->info));
    });
    auto managed = tool_policy::managed_mcp_dirs(app);
    // Fingerprints read program files: blocking work, with no server held.
    auto described = rt::on_blocking_pool([&] { return tool_policy::describe_live_servers(copies, managed); });
    if (!described) return {};
    ServerSnapshot out;
    for (auto& [id, server] : *described)
        out.emplace(id, ConsentServer{std::move(server.name), std::move(server.fingerprint), std::move(server.tool_names),
                                      std::move(server.changing_tools), std::move(server.launch_description)});
    return out;
}

Manifest build_manifest(const automations::Automation& automation, const ServerSnapshot& servers) {
    Manifest manifest;
    manifest.automation_id = automation.id;
    manifest.automation_name = automation.name;
    manifest.definition_hash = definition_hash(automation);
    for (std::size_t i = 0; i < automation.actions.size(); ++i)
        manifest.entries.push_back(describe_action(i, automation.actions[i], servers));
    return manifest;
}

ManifestEntry describe_action(std::size_t index, const automations::AutomationAction& action, const ServerSnapshot& servers) {
    const auto& type = action.type;
    const auto& config = action.config;
    if (type == "ai_task") return describe_ai_task(index, action, servers);
    if (type == "mcp_tool") return describe_mcp(index, action, servers);
    ManifestEntry entry{index, type, RunMode::RunsAsConfigured, {}, {}, std::nullopt};
    if (type == "webhook") {
        auto url = config_text(config, "url");
        if (url.empty()) return {index, type, RunMode::Invalid, "Calls a webhook, but no URL is set", {}, std::nullopt};
        auto method = config_text(config, "method");
        if (method.empty()) method = "POST";
        auto body = config_text(config, "body");
        if (body.empty()) body = "{}";
        entry.summary = fmt::format("Calls the webhook {}", url);
        entry.details.push_back(fmt::format("{} {}", method, url));
        if (method != "GET") entry.details.push_back(fmt::format("Body: {}", shorten(body, 400)));
    } else if (type == "email") {
        auto to = config_text(config, "to");
        if (to.empty()) return {index, type, RunMode::Invalid, "Sends an email, but no recipient is set", {}, std::nullopt};
        auto template_name = config_text(config, "template");
        entry.summary = fmt::format("Sends an email to {}", to);
        entry.details.push_back(fmt::format("Subject: {}", shorten(config_text(config, "subject"), 200)));
        entry.details.push_back(fmt::format("Template: {}", template_name.empty() ? "custom" : template_name));
    } else if (type == "report") {
        auto report_type = config_text(config, "report_type");
        auto format = config_text(config, "format");
        entry.summary = fmt::format("Generates the {} report ({})", report_type.empty() ? "weekly_summary" : report_type,
                                    format.empty() ? "dashboard" : format);
    } else if (type == "notification") {
        entry.summary = fmt::format("Shows a notification on this computer: \"{}\"", shorten(config_text(config, "title"), 120));
    } else {
        return {index, type, RunMode::Invalid, fmt::format("Unknown action type \"{}\": it will fail", shorten(type, 40)), {},
                std::nullopt};
    }
    return entry;
}

nlohmann::ordered_json manifest_value(const Manifest& manifest) {
    auto entries = nlohmann::ordered_json::array();
    for (const auto& e : manifest.entries) {
        nlohmann::ordered_json entry;
        entry["index"] = e.index;
        entry["action_type"] = e.action_type;
        entry["run_mode"] = std::string(run_mode_name(e.run_mode));
        entry["summary"] = e.summary;
        entry["details"] = e.details;
        if (e.mcp) {
            nlohmann::ordered_json target;
            target["server_id"] = e.mcp->server_id;
            target["tool"] = e.mcp->tool;
            target["arguments"] = nlohmann::ordered_json::parse(e.mcp->arguments.dump());
            target["mutating"] = e.mcp->mutating;
            target["server_fingerprint"] =
                e.mcp->server_fingerprint ? nlohmann::ordered_json(*e.mcp->server_fingerprint) : nlohmann::ordered_json(nullptr);
            entry["mcp"] = std::move(target);
        }
        entries.push_back(std::move(entry));
    }
    nlohmann::ordered_json out;
    out["version"] = manifest.version;
    out["automation_id"] = manifest.automation_id;
    out["automation_name"] = manifest.automation_name;
    out["definition_hash"] = manifest.definition_hash;
    out["entries"] = std::move(entries);
    return out;
}

std::string manifest_json(const Manifest& manifest) {
    return manifest_value(manifest).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string manifest_hash(const Manifest& manifest) { return canonical_sha256(nlohmann::json::parse(manifest_json(manifest))); }

Result<Manifest> manifest_from_value(const nlohmann::json& value) {
    if (!value.is_object()) return fail("invalid type: expected a manifest");
    Manifest manifest;
    auto version = TRY(unsigned_field(value, "version"));
    if (version > UINT32_MAX) return fail("invalid value for `version`");
    manifest.version = static_cast<std::uint32_t>(version);
    manifest.automation_id = TRY(text_field(value, "automation_id"));
    manifest.automation_name = TRY(text_field(value, "automation_name"));
    manifest.definition_hash = TRY(text_field(value, "definition_hash"));
    auto entries = value.find("entries");
    if (entries == value.end()) return fail("missing field `entries`");
    if (!entries->is_array()) return fail("invalid type for `entries`");
    for (const auto& entry : *entries) manifest.entries.push_back(TRY(entry_from_value(entry)));
    return manifest;
}

std::optional<std::string> always_asks_reason(std::string_view tool) {
    if (tool == "qir_background_task") return "it starts AI work, which always asks in an automation";
    if (listed(KESTRUM_ACTIONS, tool)) return "it is a kestrum action that always asks";
    // On this platform the owner check is the password prompt.
    if (listed(OWNER_CHECK_EACH_TIME, tool)) return "it needs your password each time it runs";
    if (tool_policy::private_read_kind(tool))
        return "it reads your screen, activity history, clipboard, selected text or open document, which always asks";
    return std::nullopt;
}

Result<nlohmann::json> mcp_arguments(const nlohmann::json& config) {
    if (!config.is_object()) return nlohmann::json::object();
    auto args = config.find("args");
    if (args == config.end() || args->is_null()) return nlohmann::json::object();
    if (args->is_object()) return *args;
    if (!args->is_string()) return fail(NOT_AN_OBJECT);
    const auto& text = args->get_ref<const std::string&>();
    if (unicode::trim_white_space(text).empty()) return nlohmann::json::object();
    auto read = json_depth::parse_checked(text);
    if (!read) return fail(fmt::format("The MCP tool arguments are not valid JSON ({}).", read.error()));
    nlohmann::json parsed = std::move(*read);
    if (!parsed.is_object()) return fail(NOT_AN_OBJECT);
    return parsed;
}

std::string shorten(std::string_view text, std::size_t max_chars) {
    std::string flat(text);
    std::ranges::replace(flat, '\n', ' ');
    std::ranges::replace(flat, '\r', ' ');
    if (unicode::char_count(flat) <= max_chars) return flat;
    return std::string(unicode::first_chars(flat, max_chars)) + "…";
}

std::string config_text(const nlohmann::json& config, std::string_view key) {
    if (!config.is_object()) return {};
    auto found = config.find(key);
    return found != config.end() && found->is_string() ? found->get<std::string>() : std::string{};
}

std::optional<ConsentRow> load_consent_row(sqlite3* conn, const std::string& automation_id) {
    auto statement = db::Statement::prepare(
        conn, "SELECT manifest_json, manifest_hash, granted_at, revoked_at FROM automation_consents WHERE automation_id = ?1");
    if (!statement || !statement->bind_text(1, automation_id)) return std::nullopt;
    auto row = statement->step();
    if (!row || !*row) return std::nullopt;
    auto manifest = statement->column_text(0);
    auto hash = statement->column_text(1);
    auto granted = statement->column_text(2);
    if (!manifest || !hash || !granted) return std::nullopt;
    ConsentRow out{std::move(*manifest), std::move(*hash), std::move(*granted), std::nullopt};
    if (!statement->column_is_null(3)) out.revoked_at = statement->column_text(3).value_or("");
    return out;
}

Result<bool> revoke_consent(sqlite3* conn, const std::string& automation_id) {
    auto statement = TRY(db::Statement::prepare(
        conn, "UPDATE automation_consents SET revoked_at = ?2 WHERE automation_id = ?1 AND revoked_at IS NULL"));
    TRY_VOID(statement.bind_text(1, automation_id));
    TRY_VOID(statement.bind_text(2, rt::now_text()));
    TRY_VOID(statement.run());
    return db::changed_rows(conn) > 0;
}

Result<bool> remove_consent(sqlite3* conn, const std::string& automation_id) {
    auto statement = TRY(db::Statement::prepare(conn, "DELETE FROM automation_consents WHERE automation_id = ?1"));
    TRY_VOID(statement.bind_text(1, automation_id));
    TRY_VOID(statement.run());
    return db::changed_rows(conn) > 0;
}

std::optional<std::string> check_at_run(const std::optional<ConsentRow>& row, const std::string& current_definition_hash,
                                        std::size_t index, const std::string& server_id, const std::string& tool,
                                        const nlohmann::json& arguments, const std::optional<std::string>& fingerprint) {
    if (!row) return "you have not approved this automation to run it without asking";
    if (row->revoked_at) return "the automation was edited after you approved it";
    auto value = json_depth::parse(row->manifest_json);
    if (value.is_discarded()) return UNREADABLE;
    if (canonical_sha256(value) != row->manifest_hash) return "the stored approval does not match its hash";
    auto manifest = manifest_from_value(value);
    if (!manifest) return UNREADABLE;
    if (manifest->version != 1) return "the stored approval is from another version of QIR";
    if (manifest->definition_hash != current_definition_hash) return "the automation changed after you approved it";
    auto entry = std::ranges::find_if(manifest->entries, [&](const ManifestEntry& e) { return e.index == index; });
    if (entry == manifest->entries.end()) return "this action is not in what you approved";
    if (!entry->mcp || entry->action_type != "mcp_tool") return "this action is not an approved MCP tool call";
    const auto& stored = *entry->mcp;
    if (stored.server_id != server_id) return fmt::format("it uses the server {}, not {} as approved", server_id, stored.server_id);
    if (stored.tool != tool) return fmt::format("it calls {}, not {} as approved", tool, stored.tool);
    if (canonical_json(stored.arguments) != canonical_json(arguments)) return "its arguments differ from what you approved";
    if (entry->run_mode != RunMode::Consented) return "this action was not approved to run without asking";
    if (always_asks_reason(tool)) return "this tool always asks";
    if (!fingerprint) return fmt::format("the server {} is not running", server_id);
    if (!stored.server_fingerprint || *stored.server_fingerprint != *fingerprint)
        return fmt::format("the server {} changed after you approved it (its command, address, settings or program)", server_id);
    return std::nullopt;
}

Result<automations::Automation> parse_definition(const std::string& id, std::string_view data,
                                                 const std::optional<automations::Automation>& existing) {
    auto value = TRY(json_depth::parse_checked(data));
    const nlohmann::json* trigger = nullptr;
    const nlohmann::json* actions = nullptr;
    if (value.is_object()) {
        if (auto found = value.find("trigger"); found != value.end()) trigger = &*found;
        if (auto found = value.find("actions"); found != value.end()) actions = &*found;
    }
    automations::Automation a;
    a.trigger = automations::default_trigger();
    if (trigger) {
        auto read = automations::trigger_from_value(*trigger);
        if (!read) return fail(fmt::format("The trigger isn't readable: {}", read.error()));
        a.trigger = std::move(*read);
    }
    if (actions) {
        auto read = automations::actions_from_value(*actions);
        if (!read) return fail(fmt::format("The actions aren't readable: {}", read.error()));
        a.actions = std::move(*read);
    }
    a.id = id;
    a.name = json_member::text(value, "name").value_or("");
    a.description = json_member::text(value, "description").value_or("");
    a.site = json_member::text(value, "site").value_or("");
    if (existing) {
        a.enabled = existing->enabled;
        a.last_run = existing->last_run;
        a.run_count = existing->run_count;
        a.created_at = existing->created_at;
    } else {
        auto enabled = value.is_object() ? value.find("enabled") : value.end();
        a.enabled = value.is_object() && enabled != value.end() && enabled->is_boolean() ? enabled->get<bool>() : true;
        a.created_at = rt::now_text();
    }
    return a;
}

Result<std::string> owner_prompt_text(std::string_view name, const std::vector<ManifestEntry>& entries) {
    bool plain_name = !unicode::trim_white_space(name).empty() && unicode::char_count(name) <= 80 &&
                      name.find('"') == std::string_view::npos && name.find("\u201C") == std::string_view::npos &&
                      name.find("\u201D") == std::string_view::npos && text::is_visible_text(name);
    if (!plain_name)
        return fail("Not saved: give the automation a short plain name (up to 80 characters, no quotation marks) so the "
                    "password prompt can show it.");
    std::string lines;
    for (const auto& entry : entries) {
        if (entry.run_mode != RunMode::Consented || !entry.mcp) continue;
        if (!lines.empty()) lines += "; ";
        lines += fmt::format("{} on {} with {}", entry.mcp->tool, entry.mcp->server_id, canonical_json(entry.mcp->arguments));
    }
    auto prompt = fmt::format("let the automation \"{}\" run on its own, without asking: {}", name, lines);
    if (unicode::char_count(prompt) > 700)
        return fail("Not saved: what this automation would run on its own is too long to show in full in the password prompt. "
                    "Shorten its arguments or split it into separate automations.");
    if (!text::is_visible_text(prompt)) return fail("Not saved: a tool, server or argument can't be shown plainly in the password prompt.");
    return prompt;
}

std::string audit_summary(const Manifest& manifest) {
    std::string listed_entries;
    for (const auto& entry : manifest.entries) {
        if (entry.run_mode != RunMode::Consented || !entry.mcp) continue;
        if (!listed_entries.empty()) listed_entries += ", ";
        listed_entries += fmt::format("#{} {}/{}", entry.index + 1, entry.mcp->server_id, entry.mcp->tool);
    }
    return fmt::format("\"{}\" manifest {} [{}]", shorten(manifest.automation_name, 80), manifest_hash(manifest).substr(0, 16),
                       listed_entries);
}

Result<bool> store_consent(sqlite3* conn, const automations::Automation& automation, bool exists,
                           const std::optional<Manifest>& manifest, const std::string& granted_at) {
    TRY_VOID(db::exec(conn, "BEGIN DEFERRED"));
    auto write = [&]() -> Result<bool> {
        if (exists) {
            TRY_VOID(automations::update_automation_row(conn, automation.id, automation.name, automation.description,
                                                        automations::serialize_automation_trigger(automation.trigger).dump(),
                                                        automations::serialize_automation_actions(automation.actions).dump(),
                                                        automation.site));
        } else {
            TRY_VOID(automations::insert_automation(conn, automation));
        }
        bool withdrawn = false;
        if (manifest) {
            auto statement = TRY(db::Statement::prepare(
                conn, "INSERT INTO automation_consents (automation_id, manifest_json, manifest_hash, granted_at, revoked_at) "
                      "VALUES (?1, ?2, ?3, ?4, NULL) ON CONFLICT(automation_id) DO UPDATE SET manifest_json = "
                      "excluded.manifest_json, manifest_hash = excluded.manifest_hash, granted_at = excluded.granted_at, "
                      "revoked_at = NULL"));
            TRY_VOID(statement.bind_text(1, manifest->automation_id));
            TRY_VOID(statement.bind_text(2, manifest_json(*manifest)));
            TRY_VOID(statement.bind_text(3, manifest_hash(*manifest)));
            TRY_VOID(statement.bind_text(4, granted_at));
            TRY_VOID(statement.run());
        } else {
            withdrawn = TRY(revoke_consent(conn, automation.id));
        }
        TRY_VOID(db::exec(conn, "COMMIT"));
        return withdrawn;
    };
    auto written = write();
    if (!written)
        if (auto undone = db::exec(conn, "ROLLBACK"); !undone) log::warn(LOG_TARGET, "The consent write could not roll back: {}", undone.error());
    return written;
}

Result<nlohmann::json> preview_automation_consent(shell::App& app, const shell::Args& args) {
    auto id = TRY(optional_id(args));
    auto data = TRY(args.text("data"));
    std::optional<automations::Automation> existing;
    if (auto state = db::try_db_state(app); state && id) {
        if (auto loaded = load_existing(*state, *id)) existing = std::move(*loaded);
    }
    auto candidate = TRY(parse_definition(id.value_or(""), data, existing));
    auto manifest = build_manifest(candidate, server_snapshot(app));
    nlohmann::ordered_json out;
    out["manifest"] = manifest_value(manifest);
    out["hash"] = manifest_hash(manifest);
    out["needs_consent"] = any_consented(manifest);
    return plain(out);
}

Result<nlohmann::json> save_automation_with_consent(shell::App& app, const shell::Args& args) {
    if (app_lock::LOCKED.load()) return fail("QIR is locked. Unlock it to save this automation.");
    auto id = TRY(optional_id(args));
    auto data = TRY(args.text("data"));
    auto shown_hash = TRY(args.text("shownHash"));
    std::lock_guard save(SAVE_LOCK);
    auto state = db::try_db_state(app);
    if (!state) return fail(NO_DATABASE);
    std::optional<automations::Automation> existing;
    if (id) existing = TRY(load_existing(*state, *id));
    auto candidate = TRY(parse_definition(id.value_or(""), data, existing));
    if (unicode::trim_white_space(candidate.name).empty()) return fail("Not saved: the automation needs a name.");

    const std::string audit_target = id.value_or("new automation");
    auto refuse = [&](std::string_view detail, std::string error) -> Error {
        (void)audit::record(app, AUDIT_KIND, audit_target, detail, "refused");  // a row the audit cannot write is logged there
        return fail(std::move(error));
    };
    auto manifest = build_manifest(candidate, server_snapshot(app));
    if (manifest_hash(manifest) != shown_hash)
        return refuse("not saved: what was shown is not what would be saved",
                      "Not saved: what this automation does changed since it was shown. Review it again.");

    const bool approving = any_consented(manifest);
    if (approving) {
        auto prompt = owner_prompt_text(candidate.name, manifest.entries);
        if (!prompt) return refuse(fmt::format("not saved: {}", prompt.error()), prompt.error());
        // No other owner prompt may open, and nothing this save reads may change unseen,
        // between the prompt and the second look.
        auto turn = local_auth::take_owner_prompt_turn();
        auto confirmed = local_auth::authenticate(*prompt);
        if (!confirmed)
            return refuse(fmt::format("device-owner check failed: {}; {}", confirmed.error(), audit_summary(manifest)),
                          fmt::format("Not saved: {}", confirmed.error()));
        auto again = build_manifest(candidate, server_snapshot(app));
        bool changed = manifest_hash(again) != shown_hash;
        if (id && !changed) {
            auto reloaded = load_existing(*state, *id);
            changed = !reloaded || definition_hash(*reloaded) != definition_hash(*existing);
        }
        if (changed)
            return refuse("not saved: changed while the prompt was open",
                          "Not saved: this automation or a server it uses changed while you were confirming. Review it again.");
    }

    if (candidate.id.empty()) candidate.id = util::uuid_v4();
    manifest.automation_id = candidate.id;
    manifest.definition_hash = definition_hash(candidate);
    // The approval never takes effect without its audit row.
    if (approving && !audit::record(app, AUDIT_KIND, candidate.id, fmt::format("granted by the device owner: {}", audit_summary(manifest)),
                                    "granted"))
        return fail("Not saved: the approval could not be written to the audit log.");

    auto granted_at = rt::now_text();
    auto conn = state->lock();
    auto stored = store_consent(conn, candidate, existing.has_value(), approving ? std::optional<Manifest>(manifest) : std::optional<Manifest>(), granted_at);
    if (!stored) {
        // A row the audit cannot write is logged there.
        (void)audit::append_row(conn, AUDIT_KIND, candidate.id, fmt::format("not saved: write failed: {}", shorten(stored.error(), 200)),
                                "refused");
        return fail(fmt::format("Not saved: {}", stored.error()));
    }
    if (*stored && !approving)
        // A row the audit cannot write is logged there.
        (void)audit::append_row(conn, AUDIT_KIND, candidate.id, "consent withdrawn: saved with nothing to approve", "revoked");
    return plain(automations::serialize_automation(candidate));
}

Result<nlohmann::json> automation_consent_status(shell::App& app, const shell::Args& args) {
    auto id = TRY(args.text("id"));
    auto state = db::try_db_state(app);
    if (!state) return fail(NO_DATABASE);
    automations::Automation automation;
    std::optional<ConsentRow> row;
    {
        auto conn = state->lock();
        automation = TRY(automations::load_automation(conn, id));
        row = load_consent_row(conn, id);
    }
    auto manifest = build_manifest(automation, server_snapshot(app));
    auto current_hash = definition_hash(automation);
    std::vector<std::uint64_t> approved;
    if (row && !row->revoked_at) {
        auto stored = json_depth::parse(row->manifest_json);
        if (!stored.is_discarded())
            if (auto read = manifest_from_value(stored))
                for (const auto& entry : read->entries)
                    if (entry.run_mode == RunMode::Consented) approved.push_back(entry.index);
    }
    bool examined = false;
    auto reasons = nlohmann::json::array();
    std::uint64_t asks_every_run = 0;
    for (const auto& entry : manifest.entries) {
        if (entry.run_mode == RunMode::AsksEveryRun) ++asks_every_run;
        bool consented = entry.run_mode == RunMode::Consented;
        bool was_approved = std::ranges::find(approved, entry.index) != approved.end() && entry.run_mode != RunMode::Invalid;
        if (!(consented || was_approved) || !entry.mcp || !entry.mcp->mutating) continue;
        examined = true;
        auto reason = check_at_run(row, current_hash, entry.index, entry.mcp->server_id, entry.mcp->tool, entry.mcp->arguments,
                                   consented ? entry.mcp->server_fingerprint : std::optional<std::string>());
        if (reason)
            reasons.push_back(fmt::format("Action {} ({} on {}): {}", entry.index + 1, entry.mcp->tool, entry.mcp->server_id,
                                          consented ? *reason : entry.summary));
    }
    nlohmann::ordered_json out;
    out["state"] = !examined ? "not_needed" : (reasons.empty() ? "approved" : "needs_approval");
    out["reasons"] = nlohmann::ordered_json::parse(reasons.dump());
    out["asks_every_run"] = asks_every_run;
    out["granted_at"] = row && !row->revoked_at ? nlohmann::ordered_json(row->granted_at) : nlohmann::ordered_json(nullptr);
    return plain(out);
}

}  // namespace qir::automation_consent

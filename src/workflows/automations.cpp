#include "workflows/automations.hpp"

#include "core/json_depth.hpp"
#include "core/json_member.hpp"
#include "core/json_strict.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/utc.hpp"
#include "core/util.hpp"
#include "engines/cli/cli_llm_agent.hpp"
#include "engines/cli/cli_llm_claude.hpp"
#include "engines/cli/mcp_host.hpp"
#include "engines/hosted/cloud_keys.hpp"
#include "engines/hosted/cloud_llm_chat.hpp"
#include "engines/hosted/cloud_llm_providers.hpp"
#include "engines/hosted/ollama.hpp"
#include "engines/hosted/ollama_chat.hpp"
#include "shell/app.hpp"
#include "shell/http_exchange.hpp"
#include "shell/notifications.hpp"
#include "storage/audit.hpp"
#include "storage/db.hpp"
#include "storage/keystore.hpp"
#include "storage/settings.hpp"
#include "tools/tool_list.hpp"
#include "turns/run_scope.hpp"
#include "workflows/automation_mcp_action.hpp"
#include "workflows/automation_records.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <climits>
#include <span>

namespace qir::automations {
namespace {

AutomationHooks g_hooks;  // installed once at start-up, before any run

constexpr const char* DEFAULT_ENGINE = "ollama";
constexpr std::string_view DEFAULT_OLLAMA_MODEL = "qwen3.5:9b";
constexpr const char* NO_API_KEY =
    "No API key configured for {}. Configure it in Settings, or switch to a CLI or local engine.";

// One run in a counter for as long as it lives.
class RunCounted {
public:
    explicit RunCounted(std::atomic<std::uint64_t>* counter) : m_counter(counter) {
        if (m_counter) ++*m_counter;
    }
    ~RunCounted() {
        if (m_counter) --*m_counter;
    }
    RunCounted(const RunCounted&) = delete;
    RunCounted& operator=(const RunCounted&) = delete;

private:
    std::atomic<std::uint64_t>* m_counter;
};

// A text member of an action's config; a non-object config has none.
std::optional<std::string> config_text(const AutomationAction& action, std::string_view key) {
    return json_member::text(action.config, key);
}
// A required member: the empty text counts as missing.
std::optional<std::string> required_config_text(const AutomationAction& action, std::string_view key) {
    auto text = config_text(action, key);
    if (text && text->empty()) return std::nullopt;
    return text;
}

std::int64_t unix_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(rt::clock().now().time_since_epoch()).count();
}

Result<std::string> ai_task_action(shell::App& app, const AutomationAction& action, std::stop_token stop) {
    auto prompt = required_config_text(action, "prompt");
    auto goal = required_config_text(action, "goal");
    std::string task;
    if (prompt && goal) task = fmt::format("{}\n\nGoal: {}", *prompt, *goal);
    else if (prompt) task = *prompt;
    else if (goal) task = *goal;
    else return fail("AI task requires a prompt or goal");
    auto origin = fmt::format("auto-{}", unix_millis());
    auto system = g_hooks.system_prompt ? g_hooks.system_prompt(app, task) : std::string();
    return run_ai_task(app, std::move(system), std::move(task), std::move(origin), std::move(stop));
}

Result<std::string> webhook_action(const AutomationAction& action) {
    auto url = required_config_text(action, "url");
    if (!url) return fail("Webhook URL not configured");
    auto method = config_text(action, "method").value_or("POST");
    if (method != "GET" && method != "PUT") method = "POST";
    auto body_text = config_text(action, "body").value_or("{}");
    auto body = json_depth::parse(body_text);
    if (body.is_discarded()) body = nlohmann::json::object();

    shell::http_exchange::Request request;
    request.method = method;
    request.url = *url;
    if (method != "GET") request.json_body = compact(body);
    // A peer that never answers must not hold the scheduler, which runs one automation at a time.
    request.time_limit = WEBHOOK_TIME_LIMIT;
    request.body_limit = WEBHOOK_BODY_LIMIT;
    auto response = shell::http_exchange::send(request);
    if (!response) return fail(fmt::format("Webhook request failed: {}", response.error()));
    if (response->success()) return fmt::format("Webhook {} returned {}", *url, shell::http_exchange::status_text_or_unknown(response->status));
    return fail(fmt::format("Webhook {} returned {}: {}", *url, shell::http_exchange::status_text_or_unknown(response->status),
                            shell::http_exchange::body_text(*response)));
}

Result<nlohmann::json> platform_post(shell::App& app, std::string_view path, const nlohmann::json& body) {
    if (!g_hooks.platform_post) return fail("The platform is not available yet.");
    return g_hooks.platform_post(app, path, body);
}

Result<std::string> email_action(shell::App& app, const AutomationAction& action) {
    auto to = required_config_text(action, "to");
    if (!to) return fail("Email recipient not configured");
    nlohmann::json body = {{"subject", config_text(action, "subject").value_or("QIR Automation")},
                           {"template", config_text(action, "template").value_or("custom")},
                           {"to", *to}};
    auto sent = platform_post(app, "/api/qir/automations/send-email/", body);
    if (!sent) return fail(fmt::format("Email failed: {}", sent.error()));
    return fmt::format("Email sent to {}", *to);
}

// A report the platform did not make fails, whatever its format: saying it was generated
// would be untrue.
Result<std::string> report_action(shell::App& app, const AutomationAction& action) {
    auto report_type = config_text(action, "report_type").value_or("weekly_summary");
    auto format = config_text(action, "format").value_or("dashboard");
    nlohmann::json body = {{"format", format}, {"report_type", report_type}};
    auto made = platform_post(app, "/api/qir/automations/generate-report/", body);
    if (!made) return fail(fmt::format("Report generation failed: {}", made.error()));
    return fmt::format("Report '{}' generated ({})", report_type, format);
}

Result<std::string> notification_action(shell::App& app, const AutomationAction& action) {
    auto title = config_text(action, "title").value_or("QIR Automation");
    auto message = config_text(action, "message").value_or("Automation triggered");
    shell::notify(app, title, message);
    return fmt::format("Notification sent: {}", title);
}

// The sign-in's vault entry; its value is not used here.
constexpr const char* ACCESS_TOKEN_ENTRY = "auth.access_token";
constexpr const char* SCHEDULER_LOG = "qir_desktop_lib::automations";

// An unsigned decimal with an optional "+"; anything else, and a value past 64 bits, is 1.
std::uint64_t interval_count(const std::string& text) {
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return 1;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 1;
        if (value > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return 1;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::int64_t unit_seconds(const std::string& unit) {
    if (unit == "minutes") return 60;
    if (unit == "days") return 86'400;
    if (unit == "weeks") return 604'800;
    return 3'600;
}

bool schedule_due(const Automation& automation, rt::WallTime now) {
    const auto& config = automation.trigger.config;
    auto count = interval_count(json_member::text(config, "interval").value_or("1"));
    auto unit = unit_seconds(json_member::text(config, "unit").value_or("hours"));
    if (!automation.last_run) return true;
    std::optional<rt::WallTime> last;
    if (auto parsed = utc::parse_rfc3339(*automation.last_run))
        last = std::chrono::time_point_cast<rt::WallTime::duration>(*parsed);
    else if (auto plain = utc::parse_sqlite_datetime(*automation.last_run))
        last = *plain;
    if (!last) return true;
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *last).count();
    if (elapsed < 0) return false;
    // Past the range of a signed count the length has no meaning; such a schedule never comes due.
    if (count > static_cast<std::uint64_t>(INT64_MAX / unit)) return false;
    return elapsed >= static_cast<std::int64_t>(count) * unit;
}

bool threshold_due(sqlite3* conn, const nlohmann::json& config) {
    if (!config.is_object()) return false;
    auto metric = json_member::text(config, "metric");
    if (!metric || metric->empty()) return false;
    auto op = json_member::text(config, "operator").value_or(">");
    double threshold = 0;
    if (auto found = config.find("value"); found != config.end()) {
        if (found->is_number()) {
            threshold = found->get<double>();
        } else if (found->is_string()) {
            const auto& text = found->get_ref<const std::string&>();
            char* end = nullptr;
            double value = std::strtod(text.c_str(), &end);
            if (!text.empty() && end == text.c_str() + text.size()) threshold = value;
        }
    }
    auto statement = db::Statement::prepare(
        conn, "SELECT CAST(value AS REAL) FROM metrics WHERE label = ?1 ORDER BY updated_at DESC LIMIT 1");
    if (!statement || !statement->bind_text(1, *metric)) return false;
    auto row = statement->step();
    if (!row || !*row || statement->column_is_null(0)) return false;
    double value = statement->column_double(0);
    if (op == ">") return value > threshold;
    if (op == "<") return value < threshold;
    if (op == "=") return std::fabs(value - threshold) < std::numeric_limits<double>::epsilon();
    if (op == ">=") return value >= threshold;
    if (op == "<=") return value <= threshold;
    return false;
}

bool event_due(const nlohmann::json& config, const std::deque<AutomationEvent>& events) {
    auto event = json_member::text(config, "event");
    if (!event || event->empty()) return false;
    auto product = json_member::text(config, "product").value_or("");
    return std::ranges::any_of(events, [&](const AutomationEvent& e) {
        return e.event_name == *event && (product.empty() || e.product == product);
    });
}

}  // namespace

void set_hooks(AutomationHooks hooks) { g_hooks = hooks; }

void close_interrupted_runs(shell::App& app) {
    auto state = db::try_db_state(app);
    if (!state) return;
    auto conn = state->lock();
    auto statement = db::Statement::prepare(
        conn, "UPDATE automation_runs SET status = 'failed', completed_at = datetime('now'), error = ?1 "
              "WHERE status = 'running'");
    if (!statement || !statement->bind_text(1, INTERRUPTED_RUN_ERROR) || !statement->step())
        log::warn("qir_desktop_lib::automations", "[automations] runs left running could not be closed");
}

Result<std::string> run_action(shell::App& app, const Automation& automation, const std::string& run_id,
                               const AutomationAction& action, std::size_t index, std::stop_token stop) {
    if (action.type == "ai_task") return ai_task_action(app, action, std::move(stop));
    if (action.type == "webhook") return webhook_action(action);
    if (action.type == "email") return email_action(app, action);
    if (action.type == "report") return report_action(app, action);
    if (action.type == "notification") return notification_action(app, action);
    if (action.type == "mcp_tool") return run_mcp_tool_action(app, automation, run_id, action, index);
    return fail(fmt::format("Unknown action type: {}", action.type));
}

Result<nlohmann::json> run_automation(shell::App& app, const Automation& automation, std::stop_token stop) {
    auto run_id = util::uuid_v4();
    auto started_at = rt::now_text();
    auto state = db::try_db_state(app);
    if (!state) return fail("The local database is not ready.");
    {
        auto conn = state->lock();
        auto statement = TRY(db::Statement::prepare(
            conn, "INSERT INTO automation_runs (id, automation_id, started_at, status, result_json) "
                  "VALUES (?1, ?2, ?3, ?4, ?5)"));
        TRY_VOID(statement.bind_text(1, run_id));
        TRY_VOID(statement.bind_text(2, automation.id));
        TRY_VOID(statement.bind_text(3, started_at));
        TRY_VOID(statement.bind_text(4, "running"));
        TRY_VOID(statement.bind_text(5, "{}"));
        TRY_VOID(statement.run());
    }
    app.emit("automation-run", nlohmann::json{{"automation_id", automation.id}, {"run_id", run_id}, {"status", "running"}});

    auto actions = nlohmann::json::array();
    std::optional<std::string> error;
    for (std::size_t index = 0; index < automation.actions.size(); ++index) {
        const auto& action = automation.actions[index];
        auto result = run_action(app, automation, run_id, action, index, stop);
        audit::record_deferred(app, "automation_action", action.type,
                               result ? "" : std::string(unicode::first_chars(result.error(), 200)),
                               result ? "success" : "error");
        nlohmann::json entry = {{"action_index", index}, {"action_type", action.type}};
        if (result) {
            entry["status"] = "success";
            entry["result"] = *result;
            actions.push_back(std::move(entry));
            continue;
        }
        entry["status"] = "error";
        entry["error"] = result.error();
        actions.push_back(std::move(entry));
        error = result.error();
        break;
    }
    auto actions_text = compact(actions);
    if (actions_text.empty()) actions_text = "[]";
    std::string status = error ? "failed" : "completed";
    {
        auto conn = state->lock();
        auto finish = TRY(db::Statement::prepare(
            conn, "UPDATE automation_runs SET completed_at = datetime('now'), status = ?1, result_json = ?2, error = ?3 "
                  "WHERE id = ?4"));
        TRY_VOID(finish.bind_text(1, status));
        TRY_VOID(finish.bind_text(2, actions_text));
        if (error) TRY_VOID(finish.bind_text(3, *error));
        else TRY_VOID(finish.bind_null(3));
        TRY_VOID(finish.bind_text(4, run_id));
        TRY_VOID(finish.run());
        auto counted = TRY(db::Statement::prepare(
            conn, "UPDATE automations SET last_run = datetime('now'), run_count = run_count + 1 WHERE id = ?1"));
        TRY_VOID(counted.bind_text(1, automation.id));
        TRY_VOID(counted.run());
    }
    nlohmann::json result = {{"actions", actions},
                             {"error", error ? nlohmann::json(*error) : nlohmann::json(nullptr)},
                             {"run_id", run_id},
                             {"status", status}};
    app.emit("automation-run", nlohmann::json{{"automation_id", automation.id}, {"result", result}, {"run_id", run_id},
                                              {"status", status}});
    return result;
}

std::shared_ptr<AutomationEngineState> automation_engine_state(shell::App& app) {
    return app.state().try_get<AutomationEngineState>();
}

void queue_events(AutomationEngineState& state, std::vector<AutomationEvent> events) {
    auto queue = state.queue.lock();
    for (auto& event : events) queue->push_back(std::move(event));
}

void run_scheduler_pass(shell::App& app) {
    // Nobody signed in: nothing fires, and queued events wait for the first pass after sign-in.
    if (!keystore::get_secret(ACCESS_TOKEN_ENTRY)) return;
    auto state = db::try_db_state(app);
    if (!state) return;
    Result<std::vector<Automation>> listed;
    {
        auto conn = state->lock();
        listed = list_automations(conn);
    }
    if (!listed) {
        log::warn(SCHEDULER_LOG, "Automation scheduler tick failed: {}", listed.error());
        return;
    }
    std::deque<AutomationEvent> events;
    if (auto engine = automation_engine_state(app)) events = std::exchange(*engine->queue.lock(), {});

    const auto now = rt::clock().now();
    for (const auto& automation : *listed) {
        // A trigger that could not be read falls back to a schedule for display only.
        if (!automation.enabled || !automation.trigger_readable) continue;
        const auto& type = automation.trigger.type;
        bool due = false;
        if (type == "schedule") {
            due = schedule_due(automation, now);
        } else if (type == "threshold") {
            auto conn = state->lock();
            due = threshold_due(conn, automation.trigger.config);
        } else if (type == "event") {
            due = event_due(automation.trigger.config, events);
        }
        if (!due) continue;
        log::info(SCHEDULER_LOG, "Firing automation: {} ({})", automation.name, automation.id);
        auto result = run_automation(app, automation);
        if (result)
            log::info(SCHEDULER_LOG, "Automation '{}' completed with status: {}", automation.name,
                                                 json_member::text(*result, "status").value_or("unknown"));
        else
            log::warn(SCHEDULER_LOG, "Automation '{}' failed: {}", automation.name, result.error());
    }
}

std::string engine_name(shell::App& app, const std::optional<std::string>& engine) {
    if (engine && !unicode::trim_white_space(*engine).empty()) return *engine;
    auto settings = settings::read_qir_settings(app);
    return json_member::text(settings, "activeEngine").value_or(DEFAULT_ENGINE);
}

Result<std::string> run_with_active_engine(shell::App& app, const EngineRequest& request, std::stop_token stop) {
    return run_with_active_engine_at(app, request, std::move(stop), std::string(ollama::BASE_URL));
}

Result<std::string> run_with_active_engine_at(shell::App& app, const EngineRequest& request, std::stop_token stop,
                                              const std::string& ollama_base_url) {
    // Counted while they run: the approval rules treat the gateway's calls as part of them.
    // The guards lower each counter once, also when the caller drops the run.
    RunCounted remote(request.origin.size() > 10 && request.origin.starts_with("remote-job-") ? &run_scope::remote_job_runs
                                                                                            : nullptr);
    RunCounted unattended(run_scope::is_unattended_run(request.origin) ? &run_scope::unattended_runs : nullptr);
    // A registered seam takes the place of the routes (the tests' engine double).
    if (auto seam = app.state().try_get<EngineSeam>(); seam && seam->call) return seam->call(app, request, std::move(stop));

    // A remote job never changes files, whatever it asked for.
    const bool writable = request.may_change_files && !request.origin.starts_with("remote-job-");
    const auto engine = engine_name(app, request.engine);
    auto tools = tool_list::build_engine_tool_list(app, false);
    auto setting = [&](const std::string& key) { return settings::get_string(app, key); };

    if (engine == "ollama") {
        auto model = setting("ollama_model").value_or(std::string(DEFAULT_OLLAMA_MODEL));
        std::vector<ollama::OllamaChatMessage> messages = {{"system", request.system, {}}, {"user", request.prompt, {}}};
        return ollama::run_chat_turn_at(ollama_base_url, messages, tools, app, model, request.origin, std::move(stop));
    }
    if (engine == "anthropic" || engine == "openai" || engine == "custom") {
        auto key = cloud_llm::provider_api_key(engine);
        if (!key || key->empty()) return fail(fmt::format(NO_API_KEY, engine));
        auto model = setting(fmt::format("cloud_{}_model", engine)).value_or("");
        if (model.empty()) model = cloud_llm::default_model(engine);
        cloud_llm::CloudProvider provider;
        if (engine == "anthropic") {
            provider = cloud_llm::anthropic_provider(model);
        } else {
            // The provider layer's own rule: a custom engine without an address of its own is
            // refused rather than sent, key and all, to OpenAI.
            auto endpoint = TRY(cloud_llm::provider_endpoint(app, engine));
            provider = cloud_llm::provider_config(engine, engine, endpoint, model);
        }
        std::vector<cloud_llm::ChatMessage> messages = {{"system", request.system, {}}, {"user", request.prompt, {}}};
        return cloud_llm::chat_with_provider(app, std::move(messages), tools, provider, *key, request.origin, std::move(stop));
    }
    if (engine == "claude") {
        cli_llm::ClaudeRunInputs inputs;
        inputs.system_prompt = request.system;
        inputs.prompt = request.prompt;
        inputs.conversation_key = request.origin;
        inputs.model = setting("cloud_anthropic_model").value_or("");
        inputs.effort = "auto";
        inputs.writable = writable;
        inputs.stop = std::move(stop);
        return cli_llm::chat_claude_cli(app, inputs);
    }
    // Any other name is the agent command-line engines' to judge, unknown names included.
    return cli_llm::chat_agent_cli_auto(app, engine, fmt::format("{}\n\n{}", request.system, request.prompt), request.origin, {},
                                        writable, std::move(stop));
}

Result<std::string> run_ai_task(shell::App& app, std::string system, std::string prompt, std::string origin,
                                std::stop_token stop) {
    EngineRequest request;
    request.system = std::move(system);
    request.prompt = std::move(prompt);
    request.origin = std::move(origin);
    return run_with_active_engine(app, request, std::move(stop));
}

rt::Timer spawn_scheduler(shell::App& app) { return spawn_scheduler(app, run_scheduler_pass); }

rt::Timer spawn_scheduler(shell::App& app, shell::Pass<> pass) {
    return shell::run_every(app, SCHEDULER_FIRST_DELAY, SCHEDULER_PERIOD, std::move(pass));
}

}  // namespace qir::automations

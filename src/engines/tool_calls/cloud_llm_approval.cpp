#include "engines/tool_calls/cloud_llm_approval.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "engines/tool_calls/cloud_llm.hpp"
#include "mcp/mcp.hpp"
#include "mcp/secret_mask.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/app_loop.hpp"
#include "shell/events.hpp"
#include "storage/clients.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"
#include "tools/approval_gate.hpp"
#include "tools/tool_policy.hpp"
#include "turns/chat_turn.hpp"
#include "turns/run_scope.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

namespace qir::cloud_llm {
namespace {

using nlohmann::json;
constexpr std::string_view LOG = "qir_desktop_lib::cloud_llm";

constexpr std::string_view AUDIT_INSTRUCTION =
    "You are a skeptical business advisor reviewing an AI action before it executes. Find every flaw, risk, and unintended "
    "consequence. Be concise. Rate risk as exactly one of: low, medium, high. Format: RISK: <level>\\nANALYSIS: <2-4 sentences>";
constexpr std::string_view NEVER_RUN = "Action was never run.";
constexpr std::string_view NOT_EXECUTED = "Not executed.";
constexpr std::string_view RESULT_LATE =
    "The action was approved and started, but its result did not arrive in time. It may or may not have completed; tell the user "
    "to check before trying again.";


std::string cut(std::string_view text, std::size_t chars) { return std::string(unicode::first_chars(text, chars)); }

// The "approval-requested" record crosses the event stream, whose queues hold a few MiB, to
// a card that shows a few lines: arguments larger than this are announced as a preview. The
// request keeps them whole, as the approval runs, audits and signs what was asked.
constexpr std::size_t PREVIEW_BYTES = 64 * 1024;
constexpr std::size_t PREVIEW_TEXT_CHARS = 2000;

// Takes `cost` from `budget` when it fits; false, leaving it as it was, when it does not.
bool spend(std::size_t& budget, std::size_t cost) {
    if (cost > budget) return false;
    budget -= cost;
    return true;
}

// A preview of `value` whose compact JSON text takes at most `budget` bytes, spent as it is
// built: texts longer than PREVIEW_TEXT_CHARS characters are cut and end in "…", and members
// and items past the first that does not fit are left out. An object's plain members (the
// path, address or name a card names) are taken before its nested ones, which may be large.
// Nothing when not even the value itself (a container's brackets) fits.
std::optional<json> preview_of(const json& value, std::size_t& budget) {
    if (value.is_structured()) {
        if (!spend(budget, 2)) return std::nullopt;
        json out = value.is_object() ? json::object() : json::array();
        for (bool nested : {false, true}) {
            if (value.is_array() && !nested) continue;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (value.is_object() && it->is_structured() != nested) continue;
                std::size_t left = budget;
                const std::size_t separator = out.empty() ? 0 : 1;
                const std::size_t key = value.is_object() ? json(it.key()).dump(-1, ' ', false, json::error_handler_t::replace).size() + 1 : 0;
                if (!spend(left, separator + key)) break;
                auto item = preview_of(*it, left);
                if (!item) break;
                budget = left;
                if (value.is_object()) out[it.key()] = std::move(*item);
                else out.push_back(std::move(*item));
            }
        }
        return out;
    }
    json shown = value;
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        std::string_view head = unicode::first_chars(text, PREVIEW_TEXT_CHARS);
        if (head.size() < text.size()) shown = std::string(head) + "…";
    }
    if (!spend(budget, shown.dump(-1, ' ', false, json::error_handler_t::replace).size())) return std::nullopt;
    return shown;
}

// The request of one call, scoped to no site; `input` must outlive it.
ApprovalRequest approval_request(const std::string& origin, const std::string& server_id, const std::string& tool, const json& input,
                                 const std::string& context, std::uint64_t expiry_secs) {
    ApprovalRequest request;
    request.conversation_id = origin;
    request.server_id = server_id;
    request.tool_name = tool;
    request.input = &input;
    request.context = context;
    request.expiry_secs = expiry_secs;
    return request;
}

std::optional<std::int64_t> insert_card(shell::App& app, const std::string& origin, const std::string& context,
                                        const std::string& tool, const std::string& input_text) {
    auto database = db::try_db_state(app);
    if (!database) return std::nullopt;
    auto conn = database->lock();
    auto insert = db::Statement::prepare(
        conn, "INSERT INTO outcome_cards (created_at, updated_at, conversation_id, trigger, tool_name, proposed_change, status) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!insert) return std::nullopt;
    std::string at = rt::now_text();
    // The proposed change may carry the user's credentials: known token forms are masked first.
    std::string proposed = cut(mcp::redact_secrets(input_text, {}), 2000);
    if (!insert->bind_text(1, at) || !insert->bind_text(2, at) || !insert->bind_text(3, cut(origin, 120)) ||
        !insert->bind_text(4, cut(context, 800)) || !insert->bind_text(5, cut(tool, 120)) || !insert->bind_text(6, proposed) ||
        !insert->bind_text(7, "awaiting_approval"))
        return std::nullopt;
    if (!insert->step()) return std::nullopt;
    auto row = db::Statement::prepare(conn, "SELECT last_insert_rowid()");
    if (!row) return std::nullopt;
    auto has = row->step();
    if (!has || !*has) return std::nullopt;
    return row->column_int64(0);
}

struct Audit {
    std::optional<std::string> analysis;
    std::optional<std::string> risk;
};

Audit read_audit_reply(const std::string& reply) {
    Audit audit{reply, std::string("medium")};
    std::size_t at = 0;
    while (at <= reply.size()) {
        std::size_t end = reply.find('\n', at);
        if (end == std::string::npos) end = reply.size();
        std::string_view line = util::trim_ascii(std::string_view(reply).substr(at, end - at));
        if (line.starts_with("RISK:")) {
            std::string level = text::ascii_lower(util::trim_ascii(line.substr(5)));
            if (level == "low" || level == "medium" || level == "high") audit.risk = level;
        } else if (line.starts_with("ANALYSIS:")) {
            audit.analysis = std::string(util::trim_ascii(line.substr(9)));
        }
        at = end + 1;
    }
    return audit;
}

std::atomic<AuditCompletion> AUDIT_COMPLETION{nullptr};

// The second model's view of the call, within AUDIT_LIMIT on the process clock; nothing when
// the audit is off, has no model, fails or takes too long.
Audit run_audit(shell::App& app, const std::string& tool, const std::string& input_text, const std::string& context) {
    if (settings::get_string(app, "adversarial_audit_enabled") != "true") return {};
    AuditCompletion complete = AUDIT_COMPLETION.load();
    if (!complete) return {};
    // The call's arguments and context come from the model and the outside world: the audit
    // reads them fenced, so text inside them cannot steer the verdict.
    std::string prompt = fmt::format("{}\n\nTool: {}\nInput: {}\nContext: {}", AUDIT_INSTRUCTION, tool,
                                     wrap_untrusted("tool-input:" + tool, cut(input_text, 500), 500),
                                     wrap_untrusted("approval-context", context, 2000));
    auto answer = std::make_shared<rt::Channel<std::optional<std::string>>>();
    // The completion may go on past the limit, when this call no longer waits for it.
    shell::spawn_holding(app, [answer, complete, prompt = std::move(prompt)](shell::App& app) { answer->send(complete(app, prompt)); });
    rt::Timer limit = rt::run_after(AUDIT_LIMIT, [answer](std::stop_token) { answer->close(); });
    auto got = answer->recv();
    limit.stop();
    if (!got) {
        log::warn(LOG, "[approval] adversarial audit for {} timed out; asking without it", tool);
        return {};
    }
    if (!*got) return {};
    return read_audit_reply(**got);
}

std::atomic<CognitiveStateReader> COGNITIVE_STATE_READER{nullptr};

// The card names the state only when the engine is more than half sure of it.
constexpr double CARD_COGNITIVE_ABOVE = 0.5;

std::optional<std::string> cognitive_state_text(shell::App& app) {
    auto reader = COGNITIVE_STATE_READER.load();
    if (!reader) return std::nullopt;
    auto reading = reader(app);
    if (!reading || reading->confidence <= CARD_COGNITIVE_ABOVE) return std::nullopt;
    return reading->state;
}

struct LiveInfo {
    std::optional<std::string> name;
    std::optional<mcp::ServerIdentity> identity;
};

LiveInfo live_server_info(shell::App& app, const std::string& server_id) {
    if (server_id.empty()) return {};
    auto state = mcp::mcp_state(app);
    if (!state) return {};
    return mcp::with_servers(*state, [&](const mcp::LiveServers& servers) -> LiveInfo {
        auto live = servers.find(server_id);
        if (live == servers.end()) return {};
        const mcp::McpServerInfo& server = live->second->info;
        return {server.name, mcp::ServerIdentity{server.id, server.fingerprint, server.argv, server.env_names}};
    });
}

std::optional<std::string> site_of(const std::string& server_id, const std::optional<std::string>& given) {
    constexpr std::string_view PREFIX = "wordpress-site@";
    if (server_id.starts_with(PREFIX)) {
        std::string domain = server_id.substr(PREFIX.size());
        if (clients::normalize_site_domain(domain) == domain) return domain;
    }
    return given;
}

// The push is a timer, not a task that sleeps: a pending request holds no pool thread, and
// its time is kept from the moment given even when the pool is slow to start the timer.
void push_approval_to_phone(shell::App& app, const approval_gate::PhonePush& push, rt::SteadyTime when) {
    if (approval_gate::approval_phone_route(app, push.origin) == 0) return;
    shell::run_at(app, when, [push](shell::App& app) {
        auto queue = approval_gate::approval_queue_state(app);
        if (!queue) return;
        bool pending = approval_gate::with_pending(*queue, [&](auto& map) { return approval_gate::is_pending(map, push.action_id); });
        if (!pending || approval_gate::approval_phone_route(app, push.origin) == 0) return;
        log::info(LOG, "[approval] Pushing to mobile via relay: {}", push.action_id);
        approval_gate::phone_send(app, push);
    });
}

// What the wait found: an outcome, or nothing yet.
std::optional<ApprovalOutcome> poll_once(approval_gate::ApprovalQueueState& queue, const std::string& id) {
    if (approval_gate::with_pending(queue, [&](auto& pending) { return approval_gate::is_pending(pending, id); })) return std::nullopt;
    if (approval_gate::take_rejected(queue, id)) return ApprovalOutcome::declined();
    if (approval_gate::take_withdrawn(queue, id)) return ApprovalOutcome::cancelled();
    return approval_gate::with_results(queue, [&](auto& results) -> std::optional<ApprovalOutcome> {
        auto slot = results.find(id);
        if (slot == results.end()) return ApprovalOutcome::approved();
        if (std::holds_alternative<approval_gate::Running>(slot->second)) return std::nullopt;
        auto finished = std::get<approval_gate::Finished>(std::move(slot->second));
        results.erase(slot);
        return ApprovalOutcome::executed(std::move(finished.text), finished.is_error);
    });
}

// An approval counts while its age in whole seconds is below APPROVED_CALL_KEPT (599 s yes,
// 600 s no).
template <class Age>
bool young_enough(Age age) { return std::chrono::duration_cast<std::chrono::seconds>(age) < APPROVED_CALL_KEPT; }

std::mutex g_approved_lock;  // guards g_approved
std::map<std::string, rt::SteadyTime> g_approved;

void remember_approved_key(const std::string& key) {
    std::lock_guard guard(g_approved_lock);
    rt::SteadyTime now = rt::clock().steady_now();
    std::erase_if(g_approved, [&](const auto& entry) { return !young_enough(now - entry.second); });
    g_approved.insert_or_assign(key, now);
}

void write_end_card(shell::App& app, std::optional<std::int64_t> card, const ApprovalRequest& request, const ApprovalOutcome& outcome) {
    if (!card) return;
    const Evidence never_run{std::string(NEVER_RUN), ClaimKind::Inferred};
    switch (outcome.kind) {
    case ApprovalOutcome::Kind::Declined:
        outcome_cards_write(app, *card, CardStatus::Blocked, "User declined at the approval prompt", NOT_EXECUTED, never_run);
        break;
    case ApprovalOutcome::Kind::Expired:
        outcome_cards_write(app, *card, CardStatus::Blocked, fmt::format("No response within {}s; request withdrawn", request.expiry_secs),
                            NOT_EXECUTED, never_run);
        break;
    case ApprovalOutcome::Kind::Executed: {
        std::string execution;
        if (auto kind = tool_policy::private_read_kind(request.tool_name))
            execution = fmt::format("Read {}; content not stored.", tool_policy::private_read_label(*kind));
        else
            execution = mcp::redact_secrets(outcome.text, {});
        outcome_cards_write(app, *card, outcome.is_error ? CardStatus::PartiallyFailed : CardStatus::Executing,
                            "Approved on the desktop", execution, std::nullopt);
        break;
    }
    case ApprovalOutcome::Kind::Approved:
        // The outcome does not say where it was approved, so the card names no place.
        outcome_cards_write(app, *card, CardStatus::Executing, "Approved by the user", "Approved; execution handed back to the caller.",
                            std::nullopt);
        break;
    case ApprovalOutcome::Kind::NotQueued:
        break;  // written when the request was refused
    case ApprovalOutcome::Kind::Cancelled:
        outcome_cards_write(app, *card, CardStatus::Blocked, "Withdrawn by QIR: the run stopped before it was approved", NOT_EXECUTED,
                            never_run);
        break;
    }
}

}  // namespace

void set_cognitive_state_reader(CognitiveStateReader reader) { COGNITIVE_STATE_READER.store(reader); }

void set_audit_completion(AuditCompletion completion) { AUDIT_COMPLETION.store(completion); }

ApprovalOutcome approval_request_flow(shell::App& app, const ApprovalRequest& request) {
    static const json EMPTY = json::object();
    const json& input = request.input ? *request.input : EMPTY;
    const std::string& origin = request.conversation_id;
    const std::string& tool = request.tool_name;
    std::stop_token stop = request.stop ? *request.stop : chat_turn::current_stop_token();
    // The wait for the owner may hold the App (a task command's run, a gateway call, a job): the
    // App's end ends it as the caller's stop does.
    std::stop_source wait_ended;
    std::stop_callback caller_stopped(stop, [&wait_ended] { wait_ended.request_stop(); });
    std::stop_callback app_ending(app.life()->ending(), [&wait_ended] { wait_ended.request_stop(); });

    // 1.
    rt::SteadyTime started = rt::clock().steady_now();
    std::optional<std::string> cognitive = cognitive_state_text(app);
    std::string id = util::uuid_v4();
    std::string input_text = input.dump(-1, ' ', false, json::error_handler_t::replace);

    // 2.
    std::optional<std::int64_t> card = insert_card(app, origin, request.context, tool, input_text);
    // 3.
    Audit audit = run_audit(app, tool, input_text, request.context);

    const Evidence never_run{std::string(NEVER_RUN), ClaimKind::Inferred};
    // 4.
    if (current_turn_stopped(origin, started)) {
        log::info(LOG, "[approval] {} not queued: its turn in {} was stopped", tool, origin);
        if (card) outcome_cards_write(app, *card, CardStatus::Blocked, "Not queued: the turn was stopped", NOT_EXECUTED, never_run);
        return ApprovalOutcome::cancelled();
    }
    // 5. and 6.
    std::optional<std::string> site = site_of(request.server_id, request.site);
    LiveInfo live = live_server_info(app, request.server_id);

    // 7.
    auto queue = approval_gate::approval_queue_state(app);
    if (!queue) {
        // Registered at start-up; without it nobody could answer, so nothing may run.
        log::error(LOG, "[approval] the approval queue is not registered; {} refused", tool);
        return ApprovalOutcome::cancelled();
    }
    approval_gate::PendingApproval entry;
    entry.id = id;
    entry.conversation_id = origin;
    entry.tool_name = tool;
    entry.server_id = request.server_id;
    entry.adversarial_analysis = audit.analysis;
    entry.risk_level = audit.risk;
    entry.site_domain = site;
    entry.server_identity = live.identity;
    entry.input_json = input_text;
    entry.approve_on_phone = origin.starts_with("remote-job-") && approval_gate::approval_phone_route(app, origin) == 1;
    if (auto waiting = approval_gate::enqueue(*queue, entry)) {
        log::warn(LOG, "[approval] {} refused without queuing: {} is still awaiting approval in {}", tool, *waiting, origin);
        if (card)
            outcome_cards_write(app, *card, CardStatus::Blocked, fmt::format("Not queued: `{}` was still awaiting approval in this run", *waiting),
                                NOT_EXECUTED, never_run);
        return ApprovalOutcome::not_queued(*waiting);
    }

    // 8.
    nlohmann::ordered_json announced;
    announced["id"] = id;
    announced["conversation_id"] = origin;
    announced["tool_name"] = tool;
    announced["server_id"] = request.server_id;
    announced["server_name"] = live.name ? json(*live.name) : json(nullptr);
    announced["cognitive_state"] = cognitive ? json(*cognitive) : json(nullptr);
    if (input_text.size() <= PREVIEW_BYTES) {
        announced["input"] = input;
    } else {
        // The preview is smaller than the arguments, so something was cut: the page says so.
        std::size_t budget = PREVIEW_BYTES;
        announced["input"] = preview_of(input, budget).value_or(json::object());
        announced["input_truncated"] = true;
    }
    announced["adversarial_analysis"] = audit.analysis ? json(*audit.analysis) : json(nullptr);
    announced["risk_level"] = audit.risk ? json(*audit.risk) : json(nullptr);
    announced["site_domain"] = site ? json(*site) : json(nullptr);
    announced["needs_voice_auth"] = settings::get_string(app, "voice_auth_enabled") == "true";
    announced["approve_on_phone"] = entry.approve_on_phone;
    const rt::SteadyTime announced_at = rt::clock().steady_now();
    app.events().emit_ordered("approval-requested", announced);

    // 9.
    if (current_turn_stopped(origin, started) && approval_gate::withdraw(*queue, id)) {
        log::info(LOG, "[approval] withdrew {}: its turn in {} was stopped", id, origin);
        approval_gate::announce_withdrawn(app, id);
    }

    // 10.
    std::int64_t now_unix = std::chrono::duration_cast<std::chrono::seconds>(rt::clock().now().time_since_epoch()).count();
    push_approval_to_phone(app,
                           approval_gate::PhonePush{id, tool, request.server_id, live.name, input_text, origin, site,
                                                    now_unix + static_cast<std::int64_t>(request.expiry_secs)},
                           announced_at + (origin.starts_with("remote-job-") ? rt::Duration::zero() : std::chrono::seconds(30)));

    // 11.
    approval_gate::CancelGuard guard(app, id);
    rt::SteadyTime deadline = rt::clock().steady_now() + std::chrono::seconds(request.expiry_secs);

    // 12.
    ApprovalOutcome outcome;
    for (;;) {
        if (auto found = poll_once(*queue, id)) {
            outcome = std::move(*found);
            break;
        }
        rt::SteadyTime now = rt::clock().steady_now();
        if (now > deadline) {
            bool taken = approval_gate::with_pending(*queue, [&](auto& pending) { return approval_gate::take_pending(pending, id).has_value(); });
            if (taken) {
                app.emit("approval-expired", json{{"id", id}, {"reason", "expired"}});
                outcome = ApprovalOutcome::expired();
                break;
            }
            if (now - deadline > std::chrono::seconds(30)) {
                log::warn(LOG, "[approval] {} was approved but its result never arrived", tool);
                approval_gate::with_results(*queue, [&](auto& results) { results.erase(id); });
                outcome = ApprovalOutcome::executed(std::string(RESULT_LATE), true);
                break;
            }
        }
        // The sleep gives up this thread's place in the task pool: hundreds of requests may
        // wait at once, and the commands that decide them run on that pool.
        if (!rt::sleep_for(APPROVAL_POLL, wait_ended.get_token())) {
            // The caller gave up waiting: what a dropped request's cancel guard does, done here.
            guard.disarm();
            approval_gate::withdraw_on_cancel(app, id);
            outcome = ApprovalOutcome::cancelled();
            break;
        }
    }

    // 13.
    guard.disarm();
    approval_gate::phone_forget(id);
    write_end_card(app, card, request, outcome);
    // 14.
    if (outcome.kind == ApprovalOutcome::Kind::Approved) remember_approved_call(tool, input);
    return outcome;
}

ApprovalOutcome run_tool_approval(shell::App& app, const std::string& origin, const std::string& server_id, const std::string& tool,
                                  const json& input, const std::string& context, std::uint64_t expiry_secs) {
    ApprovalRequest request = approval_request(origin, server_id, tool, input, context, expiry_secs);
    request.site = run_scope::attended_only(origin, run_scope::active_site());
    return approval_request_flow(app, request);
}

ApprovalOutcome request_tool_approval(shell::App& app, const std::string& origin, const std::string& server_id, const std::string& tool,
                                      const json& input, const std::string& context, std::uint64_t expiry_secs) {
    return approval_request_flow(app, approval_request(origin, server_id, tool, input, context, expiry_secs));
}

ApprovalOutcome request_action_approval(shell::App& app, const std::string& origin, const std::string& tool, const json& input,
                                        const std::string& context, std::uint64_t expiry_secs) {
    return request_tool_approval(app, origin, "", tool, input, context, expiry_secs);
}

std::optional<std::uint8_t> approval_outcome_code(const ApprovalOutcome& outcome) {
    switch (outcome.kind) {
    case ApprovalOutcome::Kind::Declined: return 0;
    case ApprovalOutcome::Kind::Expired: return 1;
    case ApprovalOutcome::Kind::NotQueued: return 2;
    case ApprovalOutcome::Kind::Cancelled: return 3;
    case ApprovalOutcome::Kind::Executed:
    case ApprovalOutcome::Kind::Approved: return std::nullopt;
    }
    return std::nullopt;
}

void outcome_cards_write(shell::App& app, std::int64_t card_id, CardStatus status, std::string_view authority, std::string_view execution,
                         const std::optional<Evidence>& evidence) {
    static constexpr std::string_view STATUS[] = {"", "awaiting_approval", "executing", "succeeded", "partially_failed", "blocked", "unverifiable"};
    static constexpr std::string_view CLAIM[] = {"observed", "inferred", "forecast", "verified"};
    std::string_view status_text = STATUS[static_cast<std::size_t>(status)];
    if (status == CardStatus::Succeeded && !evidence) status_text = "unverifiable";
    auto database = db::try_db_state(app);
    if (!database) return;
    auto conn = database->lock();
    auto update = db::Statement::prepare(conn,
                                         "UPDATE outcome_cards SET updated_at = ?1, status = ?2, authority = ?3, execution = ?4, "
                                         "verification = ?5, verification_claim = ?6 WHERE id = ?7");
    if (!update) return;
    bool bound = update->bind_text(1, rt::now_text()) && update->bind_text(2, status_text) && update->bind_text(3, cut(authority, 600)) &&
                 update->bind_text(4, cut(execution, 2000)) && update->bind_text(5, evidence ? cut(evidence->text, 2000) : std::string()) &&
                 update->bind_text(6, evidence ? std::string(CLAIM[static_cast<std::size_t>(evidence->claim)]) : std::string()) &&
                 update->bind_int64(7, card_id);
    if (!bound) return;
    (void)update->step();  // a card never fails the request
}

std::string approved_call_key(std::string_view tool, const json& input) {
    std::string key(tool);
    key += '\0';
    key += input.dump(-1, ' ', false, json::error_handler_t::replace);
    return key;
}

void remember_approved_call(std::string_view tool, const json& input) { remember_approved_key(approved_call_key(tool, input)); }

bool consume_approved_call(std::string_view tool, const json& input) {
    std::string key = approved_call_key(tool, input);
    std::lock_guard guard(g_approved_lock);
    auto found = g_approved.find(key);
    if (found == g_approved.end()) return false;
    bool fresh = young_enough(rt::clock().steady_now() - found->second);
    g_approved.erase(found);
    return fresh;
}

}  // namespace qir::cloud_llm

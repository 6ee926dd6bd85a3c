#include "tools/delegation.hpp"

#include "core/encoding.hpp"
#include "core/json_depth.hpp"
#include "core/json_strict.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/utc.hpp"
#include "core/util.hpp"
#include "mcp/mcp.hpp"
#include "mcp/secret_mask.hpp"
#include "protection/app_lock.hpp"
#include "protection/fs_scope.hpp"
#include "protection/local_auth.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/app_loop.hpp"
#include "shell/events.hpp"
#include "shell/ipc.hpp"
#include "storage/audit.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"
#include "storage/signing.hpp"
#include "tools/approval_actions.hpp"
#include "tools/tool_policy.hpp"

#include <fmt/core.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace qir::delegation {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view LOG = "qir_desktop_lib::delegation";
constexpr std::string_view AUDIT_START = "delegation_start";
constexpr std::string_view AUDIT_REVOKE = "delegation_revoke";
// The scope of the device-owner token that starting a delegation spends.
constexpr std::string_view START_SCOPE = "delegation_start";
// Far enough for any real mandate, near enough that the expiry is always a representable date.
constexpr double MAX_DURATION_HOURS = 24.0 * 366 * 100;

constexpr std::array<std::string_view, 5> KESTRUM_JOB_TOOLS{"kestrum_intake_run", "kestrum_run_ticket", "kestrum_test_run",
                                                            "kestrum_ship", "kestrum_done"};

ordered_json boundary_to_json(const PermissionBoundary& b) {
    ordered_json out;
    out["allowed_tools"] = b.allowed_tools;
    out["allowed_servers"] = b.allowed_servers;
    out["blocked_patterns"] = b.blocked_patterns;
    out["max_actions"] = b.max_actions;
    out["require_classification"] = b.require_classification;
    return out;
}

ordered_json session_to_json(const DelegationSession& s) {
    ordered_json out;
    out["id"] = s.id;
    out["title"] = s.title;
    out["started_at"] = s.started_at;
    out["expires_at"] = s.expires_at;
    out["permission_boundary"] = boundary_to_json(s.permission_boundary);
    out["status"] = s.status;
    out["action_count"] = s.action_count;
    out["task_id"] = s.task_id;
    out["debrief"] = s.debrief;
    return out;
}

ordered_json action_to_json(const DelegationAction& a) {
    ordered_json out;
    out["sequence"] = a.sequence;
    out["timestamp"] = a.timestamp;
    out["tool_name"] = a.tool_name;
    out["server_id"] = a.server_id;
    out["input_hash"] = a.input_hash;
    out["output_hash"] = a.output_hash;
    out["input_preview"] = a.input_preview;
    out["output_preview"] = a.output_preview;
    out["prev_hash"] = a.prev_hash;
    out["action_hash"] = a.action_hash;
    out["signature"] = a.signature;
    return out;
}

Result<std::vector<std::string>> text_list(const json& value, std::string_view key) {
    if (!value.is_array()) return fail(fmt::format("invalid type for `{}`: expected a sequence", key));
    std::vector<std::string> out;
    for (const json& item : value) {
        if (!item.is_string()) return fail(fmt::format("invalid type for `{}`: expected a sequence of strings", key));
        out.push_back(item.get<std::string>());
    }
    return out;
}

Result<std::uint32_t> max_actions_of(const json& value) {
    if (!value.is_number_integer() || (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0))
        return fail(fmt::format("invalid value for `max_actions`: {}, expected u32", value.dump()));
    std::uint64_t n = value.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return fail(fmt::format("invalid value for `max_actions`: {}, expected u32", n));
    return static_cast<std::uint32_t>(n);
}

// Matches `text` against a glob in which "*" stands for any run of characters.
bool glob_match(std::string_view glob, std::string_view text) {
    std::size_t g = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (g < glob.size() && glob[g] == '*') {
            star = g++;
            mark = t;
        } else if (g < glob.size() && glob[g] == text[t]) {
            ++g;
            ++t;
        } else if (star != std::string_view::npos) {
            g = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (g < glob.size() && glob[g] == '*') ++g;
    return g == glob.size();
}

bool owner_check_required(shell::App& app) {
    auto sensitive = settings::get_string(app, "sensitive_auth_enabled");
    return !sensitive || *sensitive == "true";
}

// The owning server of a tool the caller named without one: none for built-in tools, else the
// live server that offers it.
std::string owning_server(shell::App& app, std::string_view tool) {
    if (tool_policy::is_builtin_tool(tool)) return {};
    auto classified = tool_policy::classify_tool_call(app, tool);
    return classified.server ? classified.server->server_id : std::string();
}

void expire_after(shell::App& app, const std::string& id, std::uint64_t seconds) {
    // The expiry runs whatever becomes of its handle, and finds the session's state itself.
    (void)shell::run_after(app, std::chrono::seconds(seconds), [id](shell::App& app) {
        auto state = delegation_state(app);
        if (!state) return;
        auto sessions = state->lock();
        auto found = sessions->find(id);
        if (found == sessions->end() || found->second.session.status != "active") return;
        DelegationSession& session = found->second.session;
        session.status = "expired";
        session.debrief = build_debrief(session, found->second.actions, rt::now_text());
        ordered_json done;
        done["session_id"] = id;
        done["reason"] = "expired";
        done["action_count"] = session.action_count;
        done["debrief"] = session.debrief;
        app.events().emit_ordered("delegation-completed", done);
        if (auto database = db::try_db_state(app)) {
            auto conn = database->lock();
            auto update = db::Statement::prepare(
                conn, "UPDATE delegation_sessions SET status = 'expired', debrief = ?1, completed_at = datetime('now') WHERE id = ?2");
            if (update && update->bind_text(1, session.debrief) && update->bind_text(2, id)) {
                if (!update->step()) log::warn(LOG, "[delegation] could not record the expiry of {}", id);
            }
        }
    });
}

// One session row on which a step just landed; none when a column cannot be read as its type.
std::optional<DelegationSession> read_session_row(const db::Statement& row) {
    DelegationSession s;
    auto text = [&](int i) { return row.column_text(i); };
    auto id = text(0), title = text(1), task = text(2), boundary = text(3), status = text(4), debrief = text(6), started = text(7),
         expires = text(8);
    if (!id || !title || !task || !status || !debrief || !started || !expires || !row.column_is_integer(5)) return std::nullopt;
    std::int64_t count = row.column_int64(5);
    if (count < 0 || count > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    s.id = *id;
    s.title = *title;
    s.task_id = *task;
    s.status = *status;
    s.debrief = *debrief;
    s.started_at = *started;
    s.expires_at = *expires;
    s.action_count = static_cast<std::uint32_t>(count);
    Result<PermissionBoundary> parsed = boundary ? parse_boundary(*boundary) : Result<PermissionBoundary>(fail(std::string("no boundary")));
    s.permission_boundary = parsed ? *parsed : PermissionBoundary{};
    return s;
}

// One action row (with previews when `previews`); none when a column cannot be read.
std::optional<DelegationAction> read_action_row(const db::Statement& row, bool previews) {
    if (!row.column_is_integer(0) || row.column_int64(0) < 0) return std::nullopt;
    DelegationAction a;
    a.sequence = static_cast<std::uint64_t>(row.column_int64(0));
    std::string* fields[] = {&a.timestamp, &a.tool_name, &a.input_hash, &a.output_hash, &a.prev_hash, &a.action_hash, &a.signature};
    for (int i = 0; i < 7; ++i) {
        auto value = row.column_text(i + 1);
        if (!value) return std::nullopt;
        *fields[i] = std::move(*value);
    }
    if (previews) {
        auto in = row.column_text(8), out = row.column_text(9);
        if (!in || !out) return std::nullopt;
        a.input_preview = std::move(*in);
        a.output_preview = std::move(*out);
    }
    return a;
}

struct Detail {
    DelegationSession session;
    std::vector<DelegationAction> actions;
    bool verified = false;
    std::optional<std::string> verification_result;
};

Result<Detail> load_detail(shell::App& app, const std::string& session_id) {
    auto database = db::try_db_state(app);
    if (!database) return fail("The database is not open.");
    auto conn = database->lock();
    Detail detail;
    {
        auto row = db::Statement::prepare(conn, "SELECT id, title, task_id, permission_boundary, status, action_count, debrief, "
                                                "started_at, expires_at FROM delegation_sessions WHERE id = ?1");
        if (!row) return fail(fmt::format("Session not found: {}", row.error()));
        TRY_VOID(row->bind_text(1, session_id));
        auto has = row->step();
        if (!has) return fail(fmt::format("Session not found: {}", has.error()));
        if (!*has) return fail("Session not found: Query returned no rows");
        auto session = read_session_row(*row);
        if (!session) return fail("Session not found: the stored row cannot be read");
        detail.session = std::move(*session);
    }
    {
        auto rows = TRY(db::Statement::prepare(conn, "SELECT sequence, timestamp, tool_name, input_hash, output_hash, prev_hash, action_hash, "
                                                     "signature, input_preview, output_preview FROM delegation_actions WHERE session_id = ?1 "
                                                     "ORDER BY sequence"));
        TRY_VOID(rows.bind_text(1, session_id));
        while (TRY(rows.step()))
            if (auto action = read_action_row(rows, true)) detail.actions.push_back(std::move(*action));
    }
    if (auto row = db::Statement::prepare(conn, "SELECT verified FROM delegation_sessions WHERE id = ?1"); row && row->bind_text(1, session_id)) {
        auto has = row->step();
        detail.verified = has && *has && row->column_is_integer(0) && row->column_int64(0) != 0;
    }
    if (auto row = db::Statement::prepare(conn, "SELECT verification_result FROM delegation_sessions WHERE id = ?1");
        row && row->bind_text(1, session_id)) {
        auto has = row->step();
        if (has && *has) detail.verification_result = row->column_text(0);
    }
    return detail;
}

}  // namespace

std::shared_ptr<DelegationState> delegation_state(shell::App& app) { return app.state().try_get<DelegationState>(); }

// ---- the boundary ----

Result<PermissionBoundary> parse_boundary(std::string_view text) {
    auto top_level = [](std::span<const json_strict::Level> open) { return open.size() == 1; };
    json value = json_depth::parse(text);
    if (value.is_discarded()) return fail(std::string("expected a JSON object or array"));
    if (!json_strict::members_unique(text, top_level)) return fail(std::string("duplicate field in the boundary"));
    PermissionBoundary b;
    static constexpr std::array<std::string_view, 5> KEYS{"allowed_tools", "allowed_servers", "blocked_patterns", "max_actions",
                                                          "require_classification"};
    std::array<const json*, 5> fields{};
    if (value.is_object()) {
        for (std::size_t i = 0; i < KEYS.size(); ++i) {
            auto found = value.find(std::string(KEYS[i]));
            if (found == value.end()) return fail(fmt::format("missing field `{}`", KEYS[i]));
            fields[i] = &*found;
        }
    } else if (value.is_array()) {
        if (value.size() != 5) return fail(fmt::format("invalid length {}, expected 5 elements", value.size()));
        for (std::size_t i = 0; i < 5; ++i) fields[i] = &value[i];
    } else {
        return fail(std::string("invalid type: expected a JSON object or array"));
    }
    b.allowed_tools = TRY(text_list(*fields[0], KEYS[0]));
    b.allowed_servers = TRY(text_list(*fields[1], KEYS[1]));
    b.blocked_patterns = TRY(text_list(*fields[2], KEYS[2]));
    b.max_actions = TRY(max_actions_of(*fields[3]));
    if (!fields[4]->is_boolean()) return fail(std::string("invalid type for `require_classification`: expected a boolean"));
    b.require_classification = fields[4]->get<bool>();
    return b;
}

std::string boundary_json(const PermissionBoundary& boundary) { return boundary_to_json(boundary).dump(); }

bool boundary_allows(const PermissionBoundary& boundary, std::string_view tool, std::string_view server_id) {
    if (std::find(KESTRUM_JOB_TOOLS.begin(), KESTRUM_JOB_TOOLS.end(), tool) != KESTRUM_JOB_TOOLS.end()) return false;
    if (approval_actions::is_device_owner_tool(tool)) return false;
    if (tool_policy::private_read_kind(tool)) return false;
    // Whole names: an entry "read" must not admit "thread_delete". A "*" makes the entry a glob.
    if (!boundary.allowed_tools.empty() &&
        std::none_of(boundary.allowed_tools.begin(), boundary.allowed_tools.end(), [&](const std::string& entry) {
            return entry.find('*') == std::string::npos ? entry == tool : glob_match(entry, tool);
        }))
        return false;
    if (!boundary.allowed_servers.empty() &&
        std::find(boundary.allowed_servers.begin(), boundary.allowed_servers.end(), server_id) == boundary.allowed_servers.end())
        return false;
    for (const std::string& blocked : boundary.blocked_patterns)
        if (tool.find(blocked) != std::string_view::npos) return false;
    return true;
}

// ---- hashing and signing ----

std::string genesis_hash() { return util::sha256_hex(GENESIS_TEXT); }

std::array<unsigned char, 32> generate_signing_key() {
    std::array<unsigned char, 32> seed{};
    if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
        // Without secure random bytes no key may be made: a predictable seed would forge every log.
        log::error(LOG, "[delegation] the secure random generator failed");
        std::abort();
    }
    return seed;
}

Result<std::array<unsigned char, 32>> verifying_key(const std::array<unsigned char, 32>& seed) {
    auto key = TRY(signing::SigningKey::from_seed(seed));
    return key.public_key();
}

Result<std::string> sign_hex(const std::array<unsigned char, 32>& seed, std::string_view message) {
    auto key = TRY(signing::SigningKey::from_seed(seed));
    return key.sign_hex(message);
}

bool verify_signature(std::span<const unsigned char> public_key, std::string_view message, std::string_view signature_hex) {
    if (public_key.size() != 32 || signature_hex.size() != 128) return false;
    return signing::verify_hex(encoding::hex_encode(public_key), message, signature_hex);
}

std::string chained_text(const DelegationAction& a) {
    return fmt::format("{}|{}|{}|{}|{}|{}", a.sequence, a.timestamp, a.tool_name, a.input_hash, a.output_hash, a.prev_hash);
}

// ---- sessions ----

std::string build_debrief(const DelegationSession& session, const std::vector<DelegationAction>& actions, std::string_view now) {
    if (actions.empty()) return fmt::format("Delegation '{}' completed with no actions taken.", session.title);
    std::vector<std::string> lines;
    lines.push_back(fmt::format("## Delegation Debrief: {}", session.title));
    lines.push_back(fmt::format("**Duration**: {} to {}", session.started_at, now));
    lines.push_back(fmt::format("**Actions executed**: {}", actions.size()));
    lines.emplace_back();
    lines.emplace_back("### Action Log:");
    for (const DelegationAction& a : actions)
        lines.push_back(fmt::format("{}. **{}** (seq {}) — {}", a.sequence + 1, a.tool_name, a.sequence, unicode::first_chars(a.output_preview, 100)));
    lines.emplace_back();
    const std::string& last = actions.back().action_hash;
    std::string head = last.substr(0, std::min<std::size_t>(8, last.size()));
    std::string tail = last.size() > 8 ? last.substr(last.size() - 8) : last;
    lines.push_back(fmt::format("**Chain integrity**: {} actions hash-chained, last hash: {}...{}", actions.size(), head, tail));
    return fmt::format("{}", fmt::join(lines, "\n"));
}

void expire_stale_sessions(shell::App& app) {
    auto database = db::try_db_state(app);
    if (!database) return;
    auto conn = database->lock();
    // No timer of this process serves a session started by an earlier one, and its run is no
    // longer mapped: left "active" it would read as a live mandate.
    if (auto done = db::exec(conn, "UPDATE delegation_sessions SET status = 'expired', completed_at = datetime('now') WHERE status = 'active'"); !done)
        log::warn(LOG, "[delegation] could not expire the sessions of an earlier run: {}", done.error());
}

std::optional<std::string> session_for_run(shell::App& app, std::string_view origin) {
    constexpr std::string_view PREFIX = "bg-task-delegation-";
    if (origin.size() < 19 || !origin.starts_with(PREFIX)) return std::nullopt;
    auto state = delegation_state(app);
    if (!state) return std::nullopt;
    auto sessions = state->lock();
    for (const auto& [id, active] : *sessions)
        if (origin.find(std::string_view(id).substr(0, 8)) != std::string_view::npos) return id;
    return std::nullopt;
}

bool tool_within_boundary(shell::App& app, const std::string& session_id, std::string_view tool, std::string_view server_id) {
    auto state = delegation_state(app);
    if (!state) return false;
    // The engine loops name no server: the boundary's server list is compared with the live
    // owner of the tool, found before the session's lock is taken.
    std::string owner = server_id.empty() ? owning_server(app, tool) : std::string(server_id);
    auto sessions = state->lock();
    auto found = sessions->find(session_id);
    if (found == sessions->end()) return false;
    const DelegationSession& session = found->second.session;
    if (session.status != "active") return false;
    if (!boundary_allows(session.permission_boundary, tool, owner)) return false;
    return session.action_count < session.permission_boundary.max_actions;
}

bool tool_within_boundary(shell::App& app, const std::string& session_id, std::string_view tool, std::string_view server_id,
                          const json& arguments) {
    if (!tool_within_boundary(app, session_id, tool, server_id)) return false;
    if (!tool_policy::is_builtin_tool(tool)) return true;
    // A built-in file tool reads and writes through its path arguments: a delegation never
    // widens the folders it may touch.
    std::vector<std::string> roots = fs_scope::allowed_roots(app);
    std::string base = settings::get_string(app, std::string(fs_scope::WORKSPACE_PATH_KEY)).value_or("");
    for (const std::string& path : fs_scope::collect_path_arguments(arguments, true))
        if (!fs_scope::resolve_in_roots(path, roots, base)) return false;
    return true;
}

Result<void> log_action(shell::App& app, const std::string& session_id, const std::string& tool, const std::string& server_id,
                        const json& input, const std::string& output) {
    auto state = delegation_state(app);
    if (!state) return fail("Delegation session not found");
    std::string owner = server_id.empty() ? owning_server(app, tool) : server_id;
    auto sessions = state->lock();
    auto found = sessions->find(session_id);
    if (found == sessions->end()) return fail("Delegation session not found");
    ActiveDelegation& active = found->second;
    DelegationSession& session = active.session;

    if (session.action_count >= session.permission_boundary.max_actions) {
        bool was_active = session.status == "active";
        session.status = "completed";
        ordered_json done;
        done["session_id"] = session_id;
        done["reason"] = "action_limit_reached";
        done["action_count"] = session.action_count;
        app.events().emit_ordered("delegation-completed", done);
        // The stored row follows, so that a later list does not show a spent mandate as active.
        if (was_active) {
            if (auto database = db::try_db_state(app)) {
                session.debrief = build_debrief(session, active.actions, rt::now_text());
                auto conn = database->lock();
                auto update = db::Statement::prepare(
                    conn, "UPDATE delegation_sessions SET status = 'completed', debrief = ?1, completed_at = datetime('now') WHERE id = ?2");
                bool stored = update && update->bind_text(1, session.debrief) && update->bind_text(2, session_id) && update->step();
                if (!stored) log::warn(LOG, "[delegation] could not record that {} reached its action limit", session_id);
            }
        }
        return fail("Action limit reached");
    }
    if (!boundary_allows(session.permission_boundary, tool, owner)) return fail(fmt::format("Tool {} not allowed in delegation boundary", tool));

    DelegationAction action;
    action.sequence = active.actions.size();
    action.timestamp = rt::now_text();
    action.tool_name = tool;
    action.server_id = server_id;
    std::string input_text;
    try {
        input_text = input.dump();
    } catch (const json::exception&) {
        input_text.clear();
    }
    action.input_hash = util::sha256_hex(input_text);
    action.output_hash = util::sha256_hex(output);
    // Previews are stored in the clear: known token forms are masked before they are cut.
    action.input_preview = std::string(unicode::first_chars(mcp::redact_secrets(input_text, {}), 500));
    action.output_preview = std::string(unicode::first_chars(mcp::redact_secrets(output, {}), 500));
    action.prev_hash = active.chain_head;
    action.action_hash = util::sha256_hex(chained_text(action));
    auto signature = sign_hex(active.secret_seed, action.action_hash);
    if (!signature) return fail(fmt::format("The action could not be signed: {}", signature.error()));
    action.signature = *signature;

    active.actions.push_back(action);
    active.chain_head = action.action_hash;
    session.action_count = static_cast<std::uint32_t>(active.actions.size());

    auto store = [&]() -> Result<void> {
        auto database = db::try_db_state(app);
        if (!database) return fail(std::string("the database is not open"));
        auto conn = database->lock();
        auto insert = TRY(db::Statement::prepare(
            conn, "INSERT INTO delegation_actions (session_id, sequence, timestamp, tool_name, input_hash, output_hash, prev_hash, "
                  "action_hash, signature, input_preview, output_preview) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
        TRY_VOID(insert.bind_text(1, session_id));
        TRY_VOID(insert.bind_int64(2, static_cast<std::int64_t>(action.sequence)));
        TRY_VOID(insert.bind_text(3, action.timestamp));
        TRY_VOID(insert.bind_text(4, action.tool_name));
        TRY_VOID(insert.bind_text(5, action.input_hash));
        TRY_VOID(insert.bind_text(6, action.output_hash));
        TRY_VOID(insert.bind_text(7, action.prev_hash));
        TRY_VOID(insert.bind_text(8, action.action_hash));
        TRY_VOID(insert.bind_text(9, action.signature));
        TRY_VOID(insert.bind_text(10, action.input_preview));
        TRY_VOID(insert.bind_text(11, action.output_preview));
        TRY_VOID(insert.run());
        auto update = TRY(db::Statement::prepare(conn, "UPDATE delegation_sessions SET action_count = ?1, chain_head_hash = ?2 WHERE id = ?3"));
        TRY_VOID(update.bind_int64(1, session.action_count));
        TRY_VOID(update.bind_text(2, active.chain_head));
        TRY_VOID(update.bind_text(3, session_id));
        TRY_VOID(update.run());
        return {};
    };
    if (auto stored = store(); !stored) {
        log::warn(LOG, "[delegation] action {} of {} ({}) was not stored: {}", action.sequence, session_id, tool, stored.error());
        ordered_json failed;
        failed["session_id"] = session_id;
        failed["sequence"] = action.sequence;
        failed["tool_name"] = tool;
        failed["error"] = stored.error();
        app.events().emit_ordered("delegation-log-failed", failed);
        return fail(fmt::format("The action was not stored in the delegation log: {}", stored.error()));
    }
    ordered_json logged;
    logged["session_id"] = session_id;
    logged["sequence"] = action.sequence;
    logged["tool_name"] = tool;
    app.events().emit_ordered("delegation-action-logged", logged);
    return {};
}

// ---- commands ----

Result<json> delegation_start(shell::App& app, const shell::Args& args) {
    auto title = TRY(args.text("title"));
    auto hours = TRY(args.get<double>("durationHours"));
    auto boundary_text = TRY(args.text("boundaryJson"));
    auto token = TRY(args.opt<std::string>("authToken"));

    // A delegation lifts approvals for a whole run: it takes what an approval takes, and more.
    if (app_lock::LOCKED.load()) {
        audit::record_deferred(app, AUDIT_START, "", title, "denied_locked");
        return fail("QIR is locked. Unlock it to start a delegation.");
    }
    auto boundary = parse_boundary(boundary_text);
    if (!boundary) return fail(fmt::format("Invalid boundary: {}", boundary.error()));
    if (!std::isfinite(hours) || std::fabs(hours) > MAX_DURATION_HOURS) return fail("The delegation's duration is out of range.");
    if (owner_check_required(app) && !(token && local_auth::consume_auth_token(START_SCOPE, *token))) {
        audit::record_deferred(app, AUDIT_START, "", title, "denied_no_local_auth");
        return fail("Starting a delegation needs you to confirm it's you. Start it again and complete the device check.");
    }

    std::string id = util::uuid_v4();
    rt::WallTime started = rt::clock().now();
    auto seconds = static_cast<std::int64_t>(std::trunc(hours * 3600.0));
    rt::WallTime expires = started + std::chrono::seconds(seconds);
    auto seed = generate_signing_key();
    auto public_key = TRY(verifying_key(seed));
    std::string public_b64 = encoding::base64_encode(public_key);

    DelegationSession session;
    session.id = id;
    session.title = title;
    session.started_at = utc::rfc3339(started);
    session.expires_at = utc::rfc3339(expires);
    session.permission_boundary = *boundary;
    session.status = "active";
    session.task_id = "delegation-" + id.substr(0, 8);
    std::string genesis = genesis_hash();

    {
        auto database = db::try_db_state(app);
        if (!database) return fail("The database is not open.");
        auto conn = database->lock();
        auto insert = TRY(db::Statement::prepare(conn, "INSERT INTO delegation_sessions (id, title, task_id, permission_boundary, public_key, "
                                                       "chain_head_hash, started_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
        TRY_VOID(insert.bind_text(1, id));
        TRY_VOID(insert.bind_text(2, title));
        TRY_VOID(insert.bind_text(3, session.task_id));
        TRY_VOID(insert.bind_text(4, boundary_json(*boundary)));
        TRY_VOID(insert.bind_text(5, public_b64));
        TRY_VOID(insert.bind_text(6, genesis));
        TRY_VOID(insert.bind_text(7, session.started_at));
        TRY_VOID(insert.bind_text(8, session.expires_at));
        TRY_VOID(insert.run());
    }
    // The public key goes to the audit chain too, so a log whose stored key was swapped along
    // with its signatures still shows.
    audit::record_deferred(app, AUDIT_START, id,
                           json{{"title", title}, {"public_key", public_b64}, {"boundary", boundary_json(*boundary)}}.dump(), "started");

    auto state = delegation_state(app);
    if (!state) return fail("Delegations are not available: the session store is not registered.");
    {
        auto sessions = state->lock();
        sessions->insert_or_assign(id, ActiveDelegation{session, {}, genesis, seed, public_key});
    }
    OPENSSL_cleanse(seed.data(), seed.size());
    expire_after(app, id, seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0);

    ordered_json started_event;
    started_event["session_id"] = id;
    started_event["title"] = title;
    started_event["expires_at"] = session.expires_at;
    app.events().emit_ordered("delegation-started", started_event);
    log::info(LOG, "[delegation] session {} started: {} ({}h)", id, title, fmt::format("{}", hours));
    return json(id);
}

Result<json> delegation_revoke(shell::App& app, const shell::Args& args) {
    auto id = TRY(args.text("sessionId"));
    auto state = delegation_state(app);
    if (!state) return json(nullptr);
    auto sessions = state->lock();
    auto found = sessions->find(id);
    if (found == sessions->end()) return json(nullptr);
    DelegationSession& session = found->second.session;
    session.status = "revoked";
    session.debrief = build_debrief(session, found->second.actions, rt::now_text());
    audit::record_deferred(app, AUDIT_REVOKE, id, session.title, "revoked");
    {
        auto database = db::try_db_state(app);
        if (!database) return fail("The database is not open.");
        auto conn = database->lock();
        auto update = TRY(db::Statement::prepare(
            conn, "UPDATE delegation_sessions SET status = 'revoked', debrief = ?1, completed_at = datetime('now') WHERE id = ?2"));
        TRY_VOID(update.bind_text(1, session.debrief));
        TRY_VOID(update.bind_text(2, id));
        TRY_VOID(update.run());
    }
    ordered_json done;
    done["session_id"] = id;
    done["reason"] = "revoked";
    done["action_count"] = session.action_count;
    done["debrief"] = session.debrief;
    app.events().emit_ordered("delegation-completed", done);
    return json(nullptr);
}

Result<ordered_json> delegation_get_sessions(shell::App& app, const shell::Args&) {
    auto database = db::try_db_state(app);
    if (!database) return fail("The database is not open.");
    auto conn = database->lock();
    auto rows = TRY(db::Statement::prepare(conn, "SELECT id, title, task_id, permission_boundary, status, action_count, debrief, started_at, "
                                                 "expires_at FROM delegation_sessions ORDER BY started_at DESC LIMIT 50"));
    ordered_json list = ordered_json::array();
    while (TRY(rows.step()))
        if (auto session = read_session_row(rows)) list.push_back(session_to_json(*session));  // unreadable rows are left out
    return list;
}

Result<ordered_json> delegation_get_detail(shell::App& app, const shell::Args& args) {
    auto id = TRY(args.text("sessionId"));
    Detail detail = TRY(load_detail(app, id));
    ordered_json out;
    out["session"] = session_to_json(detail.session);
    out["actions"] = ordered_json::array();
    for (const auto& a : detail.actions) out["actions"].push_back(action_to_json(a));
    out["verified"] = detail.verified;
    out["verification_result"] = detail.verification_result ? ordered_json(*detail.verification_result) : ordered_json(nullptr);
    return out;
}

Result<ordered_json> delegation_get_audit_trail(shell::App& app, const shell::Args& args) {
    auto id = TRY(args.text("sessionId"));
    Detail detail = TRY(load_detail(app, id));
    ordered_json out = ordered_json::array();
    for (const auto& a : detail.actions) out.push_back(action_to_json(a));
    return out;
}

Result<ordered_json> delegation_verify(shell::App& app, const shell::Args& args) {
    auto id = TRY(args.text("sessionId"));
    auto database = db::try_db_state(app);
    if (!database) return fail("The database is not open.");
    auto conn = database->lock();
    std::string key_text;
    {
        auto row = db::Statement::prepare(conn, "SELECT public_key FROM delegation_sessions WHERE id = ?1");
        if (!row) return fail(fmt::format("Session not found: {}", row.error()));
        TRY_VOID(row->bind_text(1, id));
        auto has = row->step();
        if (!has) return fail(fmt::format("Session not found: {}", has.error()));
        if (!*has) return fail("Session not found: Query returned no rows");
        auto text = row->column_text(0);
        if (!text) return fail("Session not found: the stored key is not text");
        key_text = *text;
    }
    auto key = encoding::base64_decode(key_text);
    if (!key) return fail(fmt::format("Invalid key: {}", key.error()));
    std::span<const unsigned char> key_bytes(reinterpret_cast<const unsigned char*>(key->data()), key->size());

    auto rows = TRY(db::Statement::prepare(conn, "SELECT sequence, timestamp, tool_name, input_hash, output_hash, prev_hash, action_hash, "
                                                 "signature FROM delegation_actions WHERE session_id = ?1 ORDER BY sequence"));
    TRY_VOID(rows.bind_text(1, id));
    std::string expected = genesis_hash();
    std::vector<std::string> errors;
    std::uint64_t length = 0;
    while (TRY(rows.step())) {
        auto action = read_action_row(rows, false);
        if (!action) continue;
        ++length;
        if (action->prev_hash != expected)
            errors.push_back(fmt::format("Action {}: prev_hash mismatch (expected {}, got {})", action->sequence,
                                         expected.substr(0, 16), action->prev_hash.substr(0, 16)));
        if (util::sha256_hex(chained_text(*action)) != action->action_hash) errors.push_back(fmt::format("Action {}: action_hash mismatch", action->sequence));
        if (!verify_signature(key_bytes, action->action_hash, action->signature))
            errors.push_back(fmt::format("Action {}: invalid signature", action->sequence));
        expected = action->action_hash;
    }
    std::string errors_text = json(errors).dump();
    if (auto update = db::Statement::prepare(conn, "UPDATE delegation_sessions SET verified = ?1, verification_result = ?2 WHERE id = ?3")) {
        if (update->bind_int64(1, errors.empty() ? 1 : 0) && update->bind_text(2, errors_text) && update->bind_text(3, id))
            (void)update->step();  // the result is returned even when it cannot be stored
    }
    ordered_json out;
    out["valid"] = errors.empty();
    out["chain_length"] = length;
    out["errors"] = errors;
    return out;
}

}  // namespace qir::delegation

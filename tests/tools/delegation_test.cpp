// Delegated sessions: the start and revoke commands with their guards, the boundary, the
// signed hash chain of actions in a real SQLCipher file, its verification (RFC 8032 vectors,
// the openssl command-line tool, a tampered log), the limit and the expiry on the manual clock.
#include "tools/delegation.hpp"

#include "core/encoding.hpp"
#include "core/util.hpp"
#include "protection/app_lock.hpp"
#include "protection/fs_scope.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/audit.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"
#include "support/rfc8032_vectors.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>

namespace qir::delegation {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* OPEN_BOUNDARY =
    R"({"allowed_tools":[],"allowed_servers":[],"blocked_patterns":[],"max_actions":10,"require_classification":false})";

using test::rfc8032::seed_of;

class Delegations : public ::testing::Test {
protected:
    void SetUp() override {
        rt::set_clock(clock);
        auto conn = db::open_encrypted(dir.path() / "qir_cache.db", "");
        ASSERT_TRUE(conn) << conn.error().message;
        ASSERT_TRUE(db::migrate_schema(conn->get()));
        database = db::manage(app, std::move(*conn));
        app.state().manage(state);
        // The owner check has its own tests below; most cases start sessions without it.
        ASSERT_TRUE(settings::write_string(app, "sensitive_auth_enabled", "false"));
        m_listener = app.events().listen([this](const shell::Event& event) {
            std::lock_guard guard(m_lock);
            m_events.emplace_back(event.name, json::parse(event.payload_json));
        });
    }
    void TearDown() override {
        app.events().unlisten(m_listener);
        app_lock::LOCKED.store(false);
        rt::set_clock(nullptr);
    }

    template <class Body>
    Result<json> call(Body body, const char* name, json args) {
        shell::Payload payload = std::move(args);
        auto answer = body(app, shell::Args(name, payload));
        if (!answer) return fail(answer.error());
        return json::parse(answer->dump());
    }
    std::string start(const std::string& boundary = OPEN_BOUNDARY, double hours = 1.0) {
        auto id = call(delegation_start, "delegation_start", {{"title", "Tidy the inbox"}, {"durationHours", hours}, {"boundaryJson", boundary}});
        EXPECT_TRUE(id) << id.error();
        return id ? id->get<std::string>() : std::string();
    }
    std::vector<std::pair<std::string, json>> events_named(const std::string& name) {
        std::lock_guard guard(m_lock);
        std::vector<std::pair<std::string, json>> out;
        for (const auto& e : m_events)
            if (e.first == name) out.push_back(e);
        return out;
    }
    void exec(const std::string& sql) {
        auto conn = database->lock();
        ASSERT_TRUE(db::exec(conn, sql));
    }
    std::string column(const std::string& sql) {
        auto conn = database->lock();
        auto row = db::Statement::prepare(conn, sql);
        if (!row || !row->step().value_or(false)) return "?";
        return row->column_text(0).value_or("(null)");
    }
    json verify(const std::string& id) {
        auto result = call(delegation_verify, "delegation_verify", {{"sessionId", id}});
        EXPECT_TRUE(result) << result.error();
        return result ? *result : json();
    }
    std::vector<std::string> audit_rows(const std::string& type) {
        audit::drain_deferred(std::chrono::seconds(5));
        auto held = database->lock();
        std::vector<std::string> rows;
        for (const auto& row : audit::read_chain(held))
            if (row.action_type == type) rows.push_back(row.outcome + "|" + row.target + "|" + row.detail);
        return rows;
    }
    void log_three(const std::string& id) {
        ASSERT_TRUE(log_action(app, id, "qir_read_file", "", json{{"path", "/tmp/a"}}, "alpha"));
        ASSERT_TRUE(log_action(app, id, "qir_write_file", "", json{{"b", 2}, {"a", 1}}, std::string(600, 'x')));
        ASSERT_TRUE(log_action(app, id, "qir_list_directory", "", json::object(), "gamma"));
    }

    test::TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<db::DbState> database;
    std::shared_ptr<DelegationState> state = std::make_shared<DelegationState>();

private:
    std::mutex m_lock;  // guards m_events
    std::vector<std::pair<std::string, json>> m_events;
    std::uint64_t m_listener = 0;
};

TEST(DelegationCrypto, Rfc8032Vectors) {
    for (const auto& v : test::rfc8032::VECTORS) {
        SCOPED_TRACE(v.public_key);
        auto seed = seed_of(v.secret);
        auto pk = verifying_key(seed);
        ASSERT_TRUE(pk);
        EXPECT_EQ(encoding::hex_encode(*pk), v.public_key);
        auto signature = sign_hex(seed, v.message);
        ASSERT_TRUE(signature);
        EXPECT_EQ(*signature, v.signature);
        EXPECT_TRUE(verify_signature(*pk, v.message, v.signature));
        EXPECT_FALSE(verify_signature(*pk, v.message + "x", v.signature));
    }
    EXPECT_EQ(genesis_hash(), "aeebad4a796fcc2e15dc4c6061b45ed9b373f26adfc798ca7d2d8cc58182718e");
    EXPECT_NE(generate_signing_key(), generate_signing_key());
}

TEST(DelegationBoundary, Reading) {
    auto full = parse_boundary(R"({"allowed_tools":["qir_read_file"],"allowed_servers":["fs"],"blocked_patterns":["delete"],"max_actions":3,"require_classification":true,"extra":1})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->allowed_tools, std::vector<std::string>{"qir_read_file"});
    EXPECT_EQ(full->max_actions, 3u);
    EXPECT_TRUE(full->require_classification);
    EXPECT_EQ(boundary_json(*full),
              R"({"allowed_tools":["qir_read_file"],"allowed_servers":["fs"],"blocked_patterns":["delete"],"max_actions":3,"require_classification":true})");
    auto array = parse_boundary(R"([["a"],[],[],5,false])");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->max_actions, 5u);

    struct Refused {
        const char* text;
        const char* message;
    } refused[] = {
        {R"({"allowed_tools":[],"allowed_servers":[],"blocked_patterns":[],"require_classification":false})", "missing field `max_actions`"},
        {R"({"allowed_tools":[],"allowed_servers":[],"blocked_patterns":[],"max_actions":-1,"require_classification":false})", nullptr},
        {R"({"allowed_tools":[],"allowed_servers":[],"blocked_patterns":[],"max_actions":4294967296,"require_classification":false})", nullptr},
        {R"({"allowed_tools":[1],"allowed_servers":[],"blocked_patterns":[],"max_actions":1,"require_classification":false})", nullptr},
        {R"({"allowed_tools":[],"allowed_tools":["x"],"allowed_servers":[],"blocked_patterns":[],"max_actions":1,"require_classification":false})", nullptr},
        {"not json", nullptr},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.text);
        auto parsed = parse_boundary(r.text);
        ASSERT_FALSE(parsed);
        if (r.message) {
            EXPECT_EQ(parsed.error(), r.message);
        }
    }
}

TEST(DelegationBoundary, AllowsWholeNamesOrAnExplicitGlob) {
    auto boundary = [](std::vector<std::string> tools, std::vector<std::string> servers = {}, std::vector<std::string> blocked = {}) {
        PermissionBoundary b;
        b.allowed_tools = std::move(tools);
        b.allowed_servers = std::move(servers);
        b.blocked_patterns = std::move(blocked);
        return b;
    };
    struct Case {
        const char* name;
        PermissionBoundary b;
        std::string tool, server;
        bool allowed;
    } cases[] = {
        {"exact name", boundary({"read_file"}), "read_file", "", true},
        {"a part of a name admits nothing", boundary({"read"}), "thread_delete", "", false},
        {"nor a longer name", boundary({"file"}), "read_file", "", false},
        {"an explicit glob", boundary({"read_*"}), "read_file", "", true},
        {"a glob is whole too", boundary({"read_*"}), "thread_read_file", "", false},
        {"star admits every tool", boundary({"*"}), "anything", "", true},
        {"the empty entry admits none", boundary({""}), "read_file", "", false},
        {"no list admits all", boundary({}), "write_file", "", true},
        {"kestrum job tools never", boundary({"*"}), "kestrum_done", "", false},
        {"device-owner tools never", boundary({"*"}), "submit_sitemap", "", false},
        {"private reads never", boundary({"*"}), "get_clipboard", "", false},
        {"blocked by a substring", boundary({}, {}, {"delete"}), "thread_delete", "", false},
        {"an empty blocked entry blocks all", boundary({}, {}, {""}), "read_file", "", false},
        {"the owning server listed", boundary({}, {"fs"}), "read_file", "fs", true},
        {"another server", boundary({}, {"fs"}), "read_file", "fs2", false},
        {"no server when servers are listed", boundary({}, {"fs"}), "read_file", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(boundary_allows(c.b, c.tool, c.server), c.allowed) << c.name;
}

TEST_F(Delegations, StartRecordsTheSessionAndItsKey) {
    std::string id = start();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(column("SELECT task_id FROM delegation_sessions WHERE id = '" + id + "'"), "delegation-" + id.substr(0, 8));
    EXPECT_EQ(column("SELECT chain_head_hash FROM delegation_sessions WHERE id = '" + id + "'"), genesis_hash());
    std::string key = column("SELECT public_key FROM delegation_sessions WHERE id = '" + id + "'");
    EXPECT_EQ(key.size(), 44u);
    {
        auto sessions = state->lock();
        EXPECT_EQ(encoding::base64_encode(sessions->at(id).public_key), key);
    }
    auto started = events_named("delegation-started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].second["session_id"], id);
    auto rows = audit_rows("delegation_start");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].find(key), std::string::npos) << "the public key is in the audit chain too";
    EXPECT_TRUE(rows[0].starts_with("started|" + id));

    EXPECT_EQ(session_for_run(app, "bg-task-delegation-" + id.substr(0, 8)), id);
    EXPECT_EQ(session_for_run(app, "bg-task-delegation"), std::nullopt);
    EXPECT_EQ(session_for_run(app, "bg-task-delegation-00000000"), std::nullopt);

    auto bad = call(delegation_start, "delegation_start", {{"title", "x"}, {"durationHours", 1}, {"boundaryJson", "{}"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Invalid boundary: missing field `allowed_tools`");
}

TEST_F(Delegations, StartNeedsTheUnlockedAppAndTheOwner) {
    app_lock::LOCKED.store(true);
    auto locked = call(delegation_start, "delegation_start", {{"title", "t"}, {"durationHours", 1}, {"boundaryJson", OPEN_BOUNDARY}});
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), "QIR is locked. Unlock it to start a delegation.");
    app_lock::LOCKED.store(false);

    ASSERT_TRUE(settings::write_string(app, "sensitive_auth_enabled", "true"));
    for (json token : {json(nullptr), json("made-up")}) {
        auto refused = call(delegation_start, "delegation_start",
                            {{"title", "t"}, {"durationHours", 1}, {"boundaryJson", OPEN_BOUNDARY}, {"authToken", token}});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Starting a delegation needs you to confirm it's you. Start it again and complete the device check.");
    }
    EXPECT_EQ(column("SELECT CAST(COUNT(*) AS TEXT) FROM delegation_sessions"), "0") << "nothing stored";
    auto rows = audit_rows("delegation_start");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[0].starts_with("denied_locked|"));
    EXPECT_TRUE(rows[1].starts_with("denied_no_local_auth|"));
}

TEST_F(Delegations, ActionsChainVerifyAndTamperingIsReported) {
    std::string id = start();
    log_three(id);
    std::vector<DelegationAction> actions;
    {
        auto sessions = state->lock();
        actions = sessions->at(id).actions;
        EXPECT_EQ(sessions->at(id).chain_head, actions.back().action_hash);
    }
    ASSERT_EQ(actions.size(), 3u);
    EXPECT_EQ(actions[0].prev_hash, genesis_hash());
    EXPECT_EQ(actions[1].prev_hash, actions[0].action_hash);
    EXPECT_EQ(actions[1].input_preview, R"({"a":1,"b":2})");
    EXPECT_EQ(actions[1].input_hash, util::sha256_hex(R"({"a":1,"b":2})"));
    EXPECT_EQ(actions[1].output_preview.size(), 500u);
    EXPECT_EQ(actions[2].action_hash, util::sha256_hex(chained_text(actions[2])));
    EXPECT_EQ(column("SELECT CAST(action_count AS TEXT) || chain_head_hash FROM delegation_sessions WHERE id = '" + id + "'"),
              "3" + actions[2].action_hash);
    EXPECT_EQ(events_named("delegation-action-logged").size(), 3u);

    EXPECT_EQ(verify(id), (json{{"valid", true}, {"chain_length", 3}, {"errors", json::array()}}));
    auto detail = call(delegation_get_detail, "delegation_get_detail", {{"sessionId", id}});
    ASSERT_TRUE(detail);
    EXPECT_EQ((*detail)["verified"], true);
    EXPECT_EQ((*detail)["verification_result"], "[]");
    EXPECT_EQ((*detail)["actions"].size(), 3u);
    EXPECT_EQ((*detail)["actions"][0]["server_id"], "");

    auto table = [&](const std::string& sql, std::vector<std::string> errors) {
        SCOPED_TRACE(sql);
        exec("SAVEPOINT tamper");
        exec(sql);
        auto result = verify(id);
        EXPECT_EQ(result["errors"], json(errors));
        EXPECT_EQ(result["valid"], errors.empty());
        exec("ROLLBACK TO tamper");
        exec("RELEASE tamper");
    };
    table("UPDATE delegation_actions SET output_hash = '00' WHERE sequence = 1 AND session_id = '" + id + "'",
          {"Action 1: action_hash mismatch"});
    table("UPDATE delegation_actions SET action_hash = '" + std::string(64, 'f') + "' WHERE sequence = 1 AND session_id = '" + id + "'",
          {"Action 1: action_hash mismatch", "Action 1: invalid signature",
           "Action 2: prev_hash mismatch (expected ffffffffffffffff, got " + actions[1].action_hash.substr(0, 16) + ")"});
    table("DELETE FROM delegation_actions WHERE sequence = 1 AND session_id = '" + id + "'",
          {"Action 2: prev_hash mismatch (expected " + actions[0].action_hash.substr(0, 16) + ", got " + actions[1].action_hash.substr(0, 16) + ")"});
    table("DELETE FROM delegation_actions WHERE sequence = 2 AND session_id = '" + id + "'", {});
    table("UPDATE delegation_actions SET signature = '' WHERE sequence = 0 AND session_id = '" + id + "'", {"Action 0: invalid signature"});
    table("UPDATE delegation_sessions SET public_key = '" + encoding::base64_encode(std::array<unsigned char, 31>{}) + "' WHERE id = '" + id + "'",
          {"Action 0: invalid signature", "Action 1: invalid signature", "Action 2: invalid signature"});
    EXPECT_EQ(verify(id)["valid"], true) << "every tampering was rolled back";
    EXPECT_EQ(column("SELECT verification_result FROM delegation_sessions WHERE id = '" + id + "'"), "[]");

    auto missing = call(delegation_verify, "delegation_verify", {{"sessionId", "nope"}});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Session not found: "));
    exec("UPDATE delegation_sessions SET public_key = 'not base64!' WHERE id = '" + id + "'");
    auto bad_key = call(delegation_verify, "delegation_verify", {{"sessionId", id}});
    ASSERT_FALSE(bad_key);
    EXPECT_TRUE(bad_key.error().starts_with("Invalid key: "));
}

// The stored chain as an outside tool sees it: every signature checks with the openssl
// command-line program and the stored public key.
TEST_F(Delegations, SignaturesVerifyWithTheOpensslTool) {
    std::string id = start();
    log_three(id);
    auto key = encoding::base64_decode(column("SELECT public_key FROM delegation_sessions WHERE id = '" + id + "'"));
    ASSERT_TRUE(key);
    // SubjectPublicKeyInfo of an Ed25519 key: a fixed 12-byte prefix, then the key.
    std::string der = std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) + *key;
    std::span<const unsigned char> der_bytes(reinterpret_cast<const unsigned char*>(der.data()), der.size());
    std::ofstream(dir.path() / "pub.pem") << "-----BEGIN PUBLIC KEY-----\n" << encoding::base64_encode(der_bytes) << "\n-----END PUBLIC KEY-----\n";
    auto trail = call(delegation_get_audit_trail, "delegation_get_audit_trail", {{"sessionId", id}});
    ASSERT_TRUE(trail);
    ASSERT_EQ(trail->size(), 3u);
    int n = 0;
    for (const json& action : *trail) {
        std::string message = action["action_hash"];
        std::string signature(64, '\0');
        ASSERT_TRUE(encoding::hex_decode_into(action["signature"].get<std::string>(),
                                              std::span(reinterpret_cast<unsigned char*>(signature.data()), 64)));
        auto msg = dir.path() / ("msg" + std::to_string(n));
        auto sig = dir.path() / ("sig" + std::to_string(n++));
        std::ofstream(msg, std::ios::binary) << message;
        std::ofstream(sig, std::ios::binary) << signature;
        auto checked = test::run_program({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", (dir.path() / "pub.pem").string(), "-rawin",
                                          "-in", msg.string(), "-sigfile", sig.string()});
        EXPECT_EQ(checked.status, 0) << checked.output << checked.errors;
        EXPECT_NE(checked.output.find("Signature Verified Successfully"), std::string::npos);
        // The same signature over another message is refused by the tool too.
        std::ofstream(msg, std::ios::binary) << std::string(64, '0');
        auto forged = test::run_program({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", (dir.path() / "pub.pem").string(), "-rawin",
                                         "-in", msg.string(), "-sigfile", sig.string()});
        EXPECT_NE(forged.status, 0);
    }
}

TEST_F(Delegations, TheLimitCompletesTheSessionAndTheBoundaryRefuses) {
    std::string id = start(R"({"allowed_tools":["qir_read_*"],"allowed_servers":[],"blocked_patterns":[],"max_actions":2,"require_classification":false})");
    EXPECT_TRUE(tool_within_boundary(app, id, "qir_read_file", ""));
    EXPECT_FALSE(tool_within_boundary(app, id, "qir_write_file", ""));
    auto outside = log_action(app, id, "qir_write_file", "", json::object(), "x");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), "Tool qir_write_file not allowed in delegation boundary");
    ASSERT_TRUE(log_action(app, id, "qir_read_file", "", json::object(), "1"));
    ASSERT_TRUE(log_action(app, id, "qir_read_file", "", json::object(), "2"));
    EXPECT_FALSE(tool_within_boundary(app, id, "qir_read_file", "")) << "the limit is reached";
    for (int i = 0; i < 2; ++i) {
        auto over = log_action(app, id, "qir_read_file", "", json::object(), "3");
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error(), "Action limit reached");
    }
    auto completed = events_named("delegation-completed");
    ASSERT_EQ(completed.size(), 2u) << "every offer past the limit is announced";
    EXPECT_EQ(completed[0].second, (json{{"session_id", id}, {"reason", "action_limit_reached"}, {"action_count", 2}}));
    EXPECT_EQ(column("SELECT status FROM delegation_sessions WHERE id = '" + id + "'"), "completed") << "the stored row follows";
    std::string debrief = column("SELECT debrief FROM delegation_sessions WHERE id = '" + id + "'");
    EXPECT_TRUE(debrief.starts_with("## Delegation Debrief: Tidy the inbox\n")) << debrief;

    auto unknown = log_action(app, "nope", "qir_read_file", "", json::object(), "");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Delegation session not found");
}

TEST_F(Delegations, BuiltInFileToolsStayInsideTheGrantedFolders) {
    std::string id = start();
    EXPECT_TRUE(tool_within_boundary(app, id, "qir_read_file", "", json{{"path", "/etc/passwd"}}) == false)
        << "no folder is granted, so no path is inside one";
    EXPECT_TRUE(tool_within_boundary(app, id, "qir_list_windows", "", json::object()));
    fs::path granted = dir.path() / "granted";
    fs::create_directories(granted);
    ASSERT_TRUE(fs_scope::store_granted_roots(app, {granted.string()}));
    EXPECT_TRUE(tool_within_boundary(app, id, "qir_read_file", "", json{{"path", (granted / "notes.md").string()}}));
    EXPECT_FALSE(tool_within_boundary(app, id, "qir_read_file", "", json{{"path", (granted / ".." / "secret.md").string()}}));
}

TEST_F(Delegations, AFailedLogWriteIsAnnouncedAndReported) {
    std::string id = start();
    exec("DROP TABLE delegation_actions");
    auto logged = log_action(app, id, "qir_read_file", "", json::object(), "out");
    ASSERT_FALSE(logged);
    EXPECT_TRUE(logged.error().starts_with("The action was not stored in the delegation log: ")) << logged.error();
    EXPECT_EQ(events_named("delegation-log-failed").size(), 1u);
    EXPECT_TRUE(events_named("delegation-action-logged").empty());
}

TEST_F(Delegations, PreviewsAreMaskedBeforeTheyAreStored) {
    std::string id = start();
    ASSERT_TRUE(log_action(app, id, "qir_write_file", "", json{{"token", "ghp_0123456789abcdefghijABCDEFGHIJ012345"}},
                           "key sk-ant-abcdefghijklmnopqrstuvwxyz012345"));
    std::string stored = column("SELECT input_preview || output_preview FROM delegation_actions WHERE session_id = '" + id + "'");
    EXPECT_EQ(stored.find("ghp_0123"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("sk-ant-abc"), std::string::npos) << stored;
    EXPECT_TRUE(verify(id)["valid"]) << "the hashes cover the full texts, not the previews";
}

TEST_F(Delegations, ExpiryOnTheClockRevocationAndStaleRows) {
    std::string id = start(OPEN_BOUNDARY, 0.25);
    ASSERT_TRUE(log_action(app, id, "qir_read_file", "", json::object(), "done"));
    clock->advance(std::chrono::seconds(899));
    rt::settle();
    EXPECT_TRUE(events_named("delegation-completed").empty());
    clock->advance(std::chrono::seconds(1));
    rt::settle();
    auto expired = events_named("delegation-completed");
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].second["reason"], "expired");
    EXPECT_EQ(column("SELECT status FROM delegation_sessions WHERE id = '" + id + "'"), "expired");
    EXPECT_FALSE(tool_within_boundary(app, id, "qir_read_file", ""));
    EXPECT_EQ(session_for_run(app, "bg-task-delegation-" + id.substr(0, 8)), id) << "an ended session still maps its run";

    ASSERT_TRUE(call(delegation_revoke, "delegation_revoke", {{"sessionId", id}}));
    ASSERT_TRUE(call(delegation_revoke, "delegation_revoke", {{"sessionId", id}}));
    EXPECT_EQ(events_named("delegation-completed").size(), 3u) << "each revocation is announced";
    EXPECT_EQ(column("SELECT status FROM delegation_sessions WHERE id = '" + id + "'"), "revoked");
    EXPECT_EQ(audit_rows("delegation_revoke").size(), 2u);
    ASSERT_TRUE(call(delegation_revoke, "delegation_revoke", {{"sessionId", "unknown"}}));

    // A row an earlier run left active is expired at start-up.
    std::string stale = start();
    expire_stale_sessions(app);
    EXPECT_EQ(column("SELECT status FROM delegation_sessions WHERE id = '" + stale + "'"), "expired");
    auto sessions = call(delegation_get_sessions, "delegation_get_sessions", json::object());
    ASSERT_TRUE(sessions);
    EXPECT_EQ(sessions->size(), 2u);
}

TEST_F(Delegations, DebriefLines) {
    DelegationSession session;
    session.title = "T";
    session.started_at = "2026-01-01T00:00:00+00:00";
    EXPECT_EQ(build_debrief(session, {}, "now"), "Delegation 'T' completed with no actions taken.");
    std::vector<DelegationAction> actions(3);
    for (std::size_t i = 0; i < 3; ++i) {
        actions[i].sequence = i;
        actions[i].tool_name = "tool" + std::to_string(i);
        actions[i].output_preview = std::string(150, 'o');
        actions[i].action_hash = "0123456789abcdef" + std::to_string(i);
    }
    std::string debrief = build_debrief(session, actions, "2026-01-01T01:00:00+00:00");
    EXPECT_EQ(std::count(debrief.begin(), debrief.end(), '\n'), 9) << "ten lines";
    EXPECT_NE(debrief.find("1. **tool0** (seq 0) — " + std::string(100, 'o') + "\n"), std::string::npos);
    EXPECT_TRUE(debrief.ends_with("**Chain integrity**: 3 actions hash-chained, last hash: 01234567...9abcdef2")) << debrief;
}

}  // namespace
}  // namespace qir::delegation

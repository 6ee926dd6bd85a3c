// A tool call approved on the phone, end to end: this computer's relay connection (the real
// loop) and the simulated phone (Python, its own cryptography, over python3-websockets) both
// join the loopback relay, pair through it, and the approval flow's request travels to the
// phone and its signed answer back. The manual clock drives the flow's waits.
#include "engines/tool_calls/cloud_llm_approval.hpp"

#include "phone/e2e_sessions.hpp"
#include "phone/phone_push.hpp"
#include "phone/phone_requests.hpp"
#include "phone/relay.hpp"
#include "phone/relay_connection.hpp"
#include "protection/security_settings.hpp"
#include "protection/security_settings_phones.hpp"
#include "shell/app.hpp"
#include "storage/audit.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/db_schema.hpp"
#include "storage/memory_vault.hpp"
#include "storage/settings.hpp"
#include "support/phone_peers.hpp"
#include "support/temp_dir.hpp"
#include "tools/approval_gate.hpp"
#include "turns/run_scope.hpp"
#include "update/app_update.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <future>

namespace qir::cloud_llm {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::int64_t APPROVAL_START = 1'760'000'000;

class PhoneApproval : public ::testing::Test {
protected:
    void SetUp() override {
        rt::set_clock(clock);
        test::install_memory_vault(json{{"auth.access_token", "desk-token"}}.dump());
        auto conn = db::open_encrypted(dir.path() / "qir_cache.db", "");
        ASSERT_TRUE(conn) << conn.error().message;
        ASSERT_TRUE(db::migrate_schema(conn->get()));
        database = db::manage(app, std::move(*conn));
        app.state().manage(queue);
        e2e = app.state().manage(std::make_shared<e2e_sessions::E2eReplayState>(dir.path() / "data" / "e2e_replay.json", std::nullopt,
                                                                                 e2e_sessions::vault_adapter()));
        app.state().manage(std::make_shared<relay::RelayState>());
        app.events().listen([this](const shell::Event& e) {
            std::lock_guard guard(lock);
            events.emplace_back(e.name, json::parse(e.payload_json));
            changed.notify_all();
        });
        ASSERT_TRUE(settings::write_string(app, "api_base_url", server.base_url()));
        ASSERT_TRUE(settings::write_string(app, "phone_approves_desktop", "true"));
        desktop = relay::device_id(app);
        loop = relay::run_relay_loop(app, relay::connect_once);
        rt::settle();
        ASSERT_TRUE(wait_event("relay-status"));
        pair();
    }
    void TearDown() override {
        const std::size_t statuses = named("relay-status").size();
        loop.stop();
        wait_event("relay-status", statuses + 1);  // the reading task is done with the application
        app_update::UPDATE_HOLD.set(std::nullopt);
        run_scope::set_active_site(std::nullopt);
        for (const char* run : {"conv-1", "conv-2", "conv-3", "conv-4"}) approval_gate::withdraw_for_run(app, run);
        for (auto& pending : asked) (void)drive(pending);
        audit::drain_deferred(5s);
        rt::settle();
        rt::set_clock(nullptr);
        test::install_memory_vault();
    }

    bool wait_event(const std::string& name, std::size_t count = 1) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 20s, [&] { return std::ranges::count(events, name, &std::pair<std::string, json>::first) >= static_cast<long>(count); });
    }
    std::vector<json> named(const std::string& name) {
        std::lock_guard guard(lock);
        std::vector<json> out;
        for (const auto& [n, payload] : events)
            if (n == name) out.push_back(payload);
        return out;
    }
    // The next frame the phone receives, opened.
    json phone_receives() { return phone.call({{"op", "recv"}}); }

    // The phone, trusted beforehand, pairs through the relay and completes the first re-key.
    void pair() {
        auto keys = phone.call({{"op", "keys"}});
        std::vector<security_settings::PinnedPhone> phones{{keys["public_key"], "Anna", "2026-01-01T00:00:00+00:00"}};
        ASSERT_TRUE(settings::write_string(app, "phone_approval_keys", security_settings::phones_json(phones)));
        phone.call({{"op", "join"}, {"url", "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/qir/relay/"}, {"device_id", "phone-anna"}});
        ASSERT_TRUE(test::pair_through_relay(phone, desktop, "phone-anna"));
    }

    // Asks for approval as a hosted engine's tool loop does; the request reaches the phone
    // 30 s after it was announced.
    json ask_and_push(const std::string& origin, const std::string& tool, const json& input) {
        const std::size_t before = named("approval-requested").size();
        asked.push_back(std::async(std::launch::async, [this, origin, tool, input] {
            return run_tool_approval(app, origin, "", tool, input, "I will do it now.", 300);
        }));
        EXPECT_TRUE(wait_event("approval-requested", before + 1));
        const std::string id = named("approval-requested").back()["id"];
        clock->advance(30s);
        rt::settle();
        for (;;) {
            auto got = phone_receives();
            if (!got.contains("type")) return json();
            if (got["type"] != "approval.request") continue;
            auto request = json::parse(got["plaintext"].get<std::string>());
            if (request["id"] == id) return request;
        }
    }
    // The phone answers; what this computer told the phone back, when it told it anything.
    json answer(const json& request, const std::string& fault, bool approved = true) {
        return phone.call({{"op", "approve"}, {"request", request}, {"fault", fault}, {"approved", approved}, {"desktop_id", desktop}});
    }
    // The next notice to the phone; requests re-sent meanwhile (on heartbeats) are passed over.
    json notice() {
        for (;;) {
            auto got = phone_receives();
            if (got.value("type", "") == "approval.request") continue;
            return got.contains("plaintext") ? json::parse(got["plaintext"].get<std::string>()) : json();
        }
    }
    // True when a notice arrives within a second.
    bool another_notice() {
        for (;;) {
            auto got = phone.call({{"op", "recv"}, {"timeout", 1}}, false);
            if (got.value("ok", true) == false) return false;
            if (got.value("type", "") != "approval.request") return true;
        }
    }
    bool is_pending(const std::string& id) {
        return approval_gate::with_pending(*queue, [&](const auto& pending) { return approval_gate::is_pending(pending, id); });
    }
    // Steps the clock until the request has answered.
    std::optional<ApprovalOutcome> drive(std::future<ApprovalOutcome>& pending) {
        if (!pending.valid()) return std::nullopt;
        for (int i = 0; i < 2000; ++i) {
            if (pending.wait_for(5ms) == std::future_status::ready) return pending.get();
            clock->advance(APPROVAL_POLL);
            rt::settle();
        }
        return std::nullopt;
    }
    std::vector<std::string> decisions() {
        audit::drain_deferred(5s);
        auto held = database->lock();
        std::vector<std::string> rows;
        for (const auto& row : audit::read_chain(held))
            if (row.action_type == "approval_decision") rows.push_back(row.outcome + " " + row.detail);
        return rows;
    }

    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(rt::WallTime{} + std::chrono::seconds(APPROVAL_START));
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    std::shared_ptr<db::DbState> database;
    std::shared_ptr<approval_gate::ApprovalQueueState> queue = std::make_shared<approval_gate::ApprovalQueueState>();
    std::shared_ptr<e2e_sessions::E2eReplayState> e2e;
    test::LoopbackRelay server;
    test::PhoneSim phone;
    std::string desktop;
    rt::Timer loop;
    std::vector<std::future<ApprovalOutcome>> asked;
    std::mutex lock;  // guards events
    std::condition_variable changed;
    std::vector<std::pair<std::string, json>> events;
};

TEST_F(PhoneApproval, ASignedApprovalRunsTheCallAndEveryFaultLeavesItPending) {
    const json input{{"path", "notes/é.txt"}, {"text", "a\tb\n\"c\" / 😀"}, {"n", {3, 2.5, nullptr, true}}, {"b", {{"z", 1}, {"a", 2}}}};
    auto request = ask_and_push("conv-1", "qir_write_file", input);
    ASSERT_TRUE(request.contains("id")) << "the request reached the phone";
    const std::string id = request["id"];
    auto oracle = phone.call({{"op", "canonical"}, {"value", input}});
    EXPECT_EQ(request["args_canonical"], oracle["text"]) << "the desktop's canonical arguments are Python's";
    EXPECT_EQ(request["args_sha256"], oracle["sha256"]);
    EXPECT_EQ(request["desktop_id"], desktop);
    EXPECT_EQ(request["proof_required"], true);
    EXPECT_EQ(request["requires_desktop_approval"], false) << "a phone is trusted";

    struct Fault {
        const char* fault;
        const char* name;
    };
    for (const Fault& f : {Fault{"missing", "missing"}, Fault{"malformed", "malformed"}, Fault{"other_key", "unknown_key"},
                           Fault{"bad_signature", "bad_signature"}}) {
        answer(request, f.fault);
        auto told = notice();
        EXPECT_EQ(told["proof_error"], f.name) << f.fault;
        EXPECT_EQ(told["id"], id);
        EXPECT_TRUE(is_pending(id)) << f.fault;
    }
    // Expired on the clock: the wall time passes the challenge's expiry.
    clock->set_wall(rt::WallTime{} + std::chrono::seconds(request["expires_at"].get<std::int64_t>() + 1));
    answer(request, "");
    EXPECT_EQ(notice()["proof_error"], "expired");
    clock->set_wall(rt::WallTime{} + std::chrono::seconds(APPROVAL_START + 40));
    // Another desktop id than the one the request was issued for.
    ASSERT_TRUE(settings::write_string(app, "device_id", "another-desktop"));
    answer(request, "");
    EXPECT_EQ(notice()["proof_error"], "wrong_desktop");
    ASSERT_TRUE(settings::write_string(app, "device_id", desktop));
    EXPECT_TRUE(is_pending(id));
    EXPECT_EQ(named("approval-desktop-required").size(), 1u) << "the interface hears it once per id";

    answer(request, "");
    ASSERT_TRUE(wait_event("relay-approval", 7));
    auto outcome = drive(asked[0]);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, ApprovalOutcome::Kind::Approved);
    auto rows = decisions();
    EXPECT_EQ(rows.back(), "approved_remote_signed " + id);
    for (const char* name : {"missing", "malformed", "unknown_key", "bad_signature", "expired", "wrong_desktop"})
        EXPECT_NE(std::ranges::find(rows, "denied_remote_needs_local_auth " + id + " proof=" + name), rows.end()) << name;
}

TEST_F(PhoneApproval, ADenialRejectsAndADesktopRequestIsRefusedOncePhoneApprovalsAreOff) {
    auto denied = ask_and_push("conv-1", "qir_write_file", json{{"path", "a"}});
    answer(denied, "", false);
    auto outcome = drive(asked[0]);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, ApprovalOutcome::Kind::Declined);

    auto held = ask_and_push("conv-2", "qir_write_file", json{{"path", "b"}});
    ASSERT_TRUE(settings::write_string(app, "phone_approves_desktop", "false"));
    answer(held, "");
    answer(held, "");
    EXPECT_EQ(notice()["proof_error"], "approve_on_computer");
    EXPECT_TRUE(is_pending(held["id"]));
    EXPECT_FALSE(another_notice()) << "one notice per id";
    approval_gate::withdraw_for_run(app, "conv-2");
    EXPECT_TRUE(drive(asked[1]));
}

TEST_F(PhoneApproval, AUsedNonceAHoldAndAnotherSiteLeaveTheRequestPendingAndAreToldOnce) {
    auto first = ask_and_push("conv-1", "qir_write_file", json{{"path", "r"}});
    answer(first, "");
    auto approved = drive(asked[0]);
    ASSERT_TRUE(approved);
    EXPECT_EQ(approved->kind, ApprovalOutcome::Kind::Approved);

    // A request whose challenge carries a nonce a verified proof already used: a correct
    // signature over it is still a replay.
    auto second = ask_and_push("conv-2", "qir_write_file", json{{"path", "s"}});
    const std::string replayed_id = second["id"];
    (*phone_push::lock_phone_requests())[replayed_id].nonce = first["nonce"];
    second["nonce"] = first["nonce"];
    answer(second, "");
    EXPECT_EQ(notice()["proof_error"], "replayed");
    EXPECT_TRUE(is_pending(replayed_id));
    auto rows = decisions();
    EXPECT_NE(std::ranges::find(rows, "denied_remote_needs_local_auth " + replayed_id + " proof=replayed"), rows.end());

    // A required security update holds an approval back; told once.
    auto held = ask_and_push("conv-3", "qir_write_file", json{{"path", "t"}});
    app_update::UPDATE_HOLD.set("Update QIR first.");
    answer(held, "");
    answer(held, "");
    auto hold_notice = notice();
    EXPECT_EQ(hold_notice["proof_error"], "security_update_required");
    EXPECT_EQ(hold_notice["reason"], "Update QIR first.");
    EXPECT_FALSE(another_notice()) << "one notice per id";
    EXPECT_TRUE(is_pending(held["id"]));
    app_update::UPDATE_HOLD.set(std::nullopt);

    // The request was made for one site and the desktop works on another now.
    run_scope::set_active_site("b.example");
    auto sited = ask_and_push("conv-4", "qir_write_file", json{{"path", "u"}});
    run_scope::set_active_site("a.example");
    answer(sited, "");
    answer(sited, "");
    EXPECT_EQ(notice()["proof_error"], "site_mismatch");
    EXPECT_FALSE(another_notice()) << "one notice per id";
    EXPECT_TRUE(is_pending(sited["id"]));
}

}  // namespace
}  // namespace qir::cloud_llm

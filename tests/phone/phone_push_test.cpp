// Approval requests on the phone: the route, the proof rule, the two registries and their
// evictions, the payload, and the re-sends on the manual clock. Frames go out on the legacy
// road under a test key and are opened again to be read.
#include "phone/phone_push.hpp"

#include "phone/phone_requests.hpp"
#include "phone/relay.hpp"
#include "phone/relay_message.hpp"
#include "protection/security_settings_phones.hpp"
#include "storage/memory_vault.hpp"
#include "storage/settings.hpp"
#include "support/phone_peers.hpp"
#include "tools/approval_gate.hpp"
#include "turns/run_scope.hpp"
#include "work/jobs.hpp"
#include "workflows/loop_timing.hpp"

#include <nlohmann/json.hpp>

namespace qir::phone_push {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::int64_t PUSH_START = 1'760'000'000;

class PhonePushTest : public test::LoopTiming {
protected:
    void SetUp() override {
        test::LoopTiming::SetUp();
        m_clock->set_wall(rt::WallTime{} + std::chrono::seconds(PUSH_START));
        test::install_memory_vault();
        app.state().manage(queue);
        relay = app.state().manage(std::make_shared<relay::RelayState>());
        key.fill(0x42);
        *relay->legacy_key.lock() = key;
        *relay->sender.lock() = test::writer_fn([this](std::string_view text) -> Result<void> {
            std::lock_guard guard(lock);
            ++writes;
            if (failing) return fail("the relay is gone");
            frames.push_back(json::parse(text));
            return {};
        });
        lock_pending_pushes()->clear();
        lock_phone_requests()->clear();
    }
    void TearDown() override {
        lock_pending_pushes()->clear();
        lock_phone_requests()->clear();
        test::LoopTiming::TearDown();
    }
    std::int64_t wall() const {
        return std::chrono::duration_cast<std::chrono::seconds>(m_clock->now().time_since_epoch()).count();
    }
    // A pending approval and its push, as the approval flow hands it over.
    approval_gate::PhonePush pending(const std::string& id, const std::string& origin = "remote-job-9", const std::string& tool = "qir_write_file",
                                     std::int64_t expiry = 300) {
        approval_gate::PendingApproval entry;
        entry.id = id;
        entry.conversation_id = origin + "/" + id;  // one pending entry per origin
        entry.tool_name = tool;
        entry.input_json = R"({"path":"a.txt"})";
        EXPECT_FALSE(approval_gate::enqueue(*queue, entry));
        return approval_gate::PhonePush{id, tool, "", std::nullopt, entry.input_json, origin, std::nullopt, wall() + expiry};
    }
    // The payloads of the frames written so far, opened.
    std::vector<json> sent() {
        std::lock_guard guard(lock);
        std::vector<json> out;
        for (const auto& frame : frames) {
            relay::RelayMessage m;
            m.type = frame["type"];
            m.payload = frame["payload"];
            m.encrypted = true;
            out.push_back(relay::open_legacy_payload(m, key).value_or(json()));
        }
        return out;
    }
    int write_count() {
        std::lock_guard guard(lock);
        return writes;
    }

    std::shared_ptr<approval_gate::ApprovalQueueState> queue = std::make_shared<approval_gate::ApprovalQueueState>();
    std::shared_ptr<relay::RelayState> relay;
    relay::LegacyKey key{};
    std::mutex lock;  // guards frames, writes and failing
    std::vector<json> frames;
    int writes = 0;
    bool failing = false;
};

TEST_F(PhonePushTest, TheRouteFollowsTheOriginTheSettingAndTheRemoteJobs) {
    struct Case {
        const char* origin;
        bool setting;
        std::uint64_t job_runs;     // the worker's running jobs
        std::uint64_t model_runs;   // remote-job model runs
        std::uint8_t route;
    };
    const Case cases[] = {
        {"conv-1", false, 0, 0, 0},         {"conv-1", true, 0, 0, 2},
        {"remote-job-7", false, 0, 0, 1},   {"remote-job-8", false, 0, 0, 2},
        {"remote-job-", false, 0, 0, 0},    {"remote-job-", true, 0, 0, 2},
        {"cli-gateway", false, 1, 0, 1},    {"cli-gateway", false, 0, 1, 2},
        {"cli-gateway", false, 1, 1, 1},    {"cli-gateway", true, 0, 0, 2},
        {"cli-gateway", false, 0, 0, 0},
    };
    jobs::PHONE_STARTED_JOBS.lock()->insert("7");
    for (const Case& c : cases) {
        ASSERT_TRUE(settings::write_string(app, "phone_approves_desktop", c.setting ? "true" : "false"));
        jobs::PHONE_JOB_RUNS.store(c.job_runs);
        run_scope::remote_job_runs.store(c.model_runs);
        EXPECT_EQ(approval_phone_route(app, c.origin), c.route) << c.origin << " " << c.setting << c.job_runs << c.model_runs;
        EXPECT_EQ(approval_gate::approval_phone_route(app, c.origin), c.route) << "the installed link answers the same";
    }
    ASSERT_TRUE(settings::store_set(app, "phone_approves_desktop", true));
    EXPECT_EQ(approval_phone_route(app, "conv-1"), 0) << "only the JSON string \"true\" counts";
    jobs::PHONE_STARTED_JOBS.lock()->clear();
    jobs::PHONE_JOB_RUNS.store(0);
    run_scope::remote_job_runs.store(0);
}

TEST_F(PhonePushTest, OnlyOutboundToolsOfDesktopRequestsGoWithoutAProof) {
    struct Case {
        const char* origin;
        const char* tool;
        std::uint64_t model_runs;
        bool proof;
    };
    const Case cases[] = {
        {"conv-1", "send_email", 0, false},        {"conv-1", "torvan_write", 0, false},
        {"conv-1", "gmail_create_draft", 0, false}, {"remote-job-3", "send_email", 0, true},
        {"remote-job-", "send_email", 0, false},    {"cli-gateway", "send_email", 0, false},
        {"cli-gateway", "send_email", 1, true},     {"conv-1", "qir_write_file", 0, true},
        {"conv-1", "Send_Email", 0, true},
    };
    for (const Case& c : cases) {
        run_scope::remote_job_runs.store(c.model_runs);
        EXPECT_EQ(remote_approval_allowed(c.origin, c.tool), c.proof) << c.origin << " " << c.tool;
    }
    run_scope::remote_job_runs.store(0);
}

TEST_F(PhonePushTest, TheFirstSendCarriesTheChallengeAndTheCanonicalArguments) {
    auto push = pending("a-1", "remote-job-9", "qir_write_file", 2000);
    push.input_json = R"({"z":[1,2.5,"é\t"],"a":{"y":null,"b":true}})";
    push.server_id = "fs";
    push.server_name = "Files";
    push.site = "shop.example";
    send_first(app, push);
    auto payloads = sent();
    ASSERT_EQ(payloads.size(), 1u);
    const json& p = payloads[0];
    EXPECT_EQ(p["id"], "a-1");
    EXPECT_EQ(p["args_canonical"], "{\"a\":{\"b\":true,\"y\":null},\"z\":[1,2.5,\"é\\t\"]}");
    EXPECT_EQ(p["input"], json::parse(push.input_json));
    EXPECT_EQ(p["desktop_id"], relay::device_id(app));
    EXPECT_EQ(p["expires_at"], wall() + 900) << "the challenge lives at most 900 s";
    EXPECT_EQ(p["proof_required"], true);
    EXPECT_EQ(p["requires_desktop_approval"], true) << "no phone is trusted";
    EXPECT_EQ(p["site_domain"], "shop.example");
    EXPECT_TRUE(p["description"].get<std::string>().starts_with("qir_write_file on Files: {\n  \"a\": {")) << p["description"];
    EXPECT_EQ(p["nonce"].get<std::string>().size(), 32u);
    auto entry = lock_phone_requests()->at("a-1");
    EXPECT_EQ(entry.nonce, p["nonce"]);
    EXPECT_EQ(entry.expires_at, p["expires_at"]);

    // A request whose own deadline comes first keeps it; a second push reuses the challenge.
    auto soon = pending("a-2", "remote-job-10", "qir_write_file", 60);
    send_first(app, soon);
    EXPECT_EQ(sent().back()["expires_at"], wall() + 60);
    const std::string nonce = lock_phone_requests()->at("a-2").nonce;
    advance(10s);
    send_first(app, soon);
    EXPECT_EQ(sent().back()["nonce"], nonce);

    // Arguments nested deeper than 512 levels are never pushed.
    auto deep = pending("a-3", "remote-job-11");
    deep.input_json = std::string(600, '[') + std::string(600, ']');
    const auto before = sent().size();
    send_first(app, deep);
    EXPECT_EQ(sent().size(), before);
}

TEST_F(PhonePushTest, RegistriesEvictTheEarliestExpiring) {
    // 64 pushes held: the 65th evicts the one that expires first.
    for (int i = 0; i < 65; ++i) send_first(app, pending("p-" + std::to_string(i), "remote-job-" + std::to_string(i), "t", 100 + (i == 10 ? 0 : 500) + i));
    {
        auto pushes = lock_pending_pushes();
        EXPECT_EQ(pushes->size(), MAX_PENDING_PUSHES);
        EXPECT_FALSE(pushes->contains("p-10"));
        EXPECT_TRUE(pushes->contains("p-64"));
    }
    // 512 challenges held: the 513th evicts the earliest; those expired over 60 s ago go first.
    {
        auto requests = lock_phone_requests();
        requests->clear();
        for (int i = 0; i < 512; ++i) (*requests)["r-" + std::to_string(i)] = PhoneRequest{"n", "d", wall() + 1000 - (i == 77 ? 500 : 0), true};
    }
    send_first(app, pending("r-new", "remote-job-x"));
    {
        auto requests = lock_phone_requests();
        EXPECT_EQ(requests->size(), MAX_PHONE_REQUESTS);
        EXPECT_FALSE(requests->contains("r-77"));
        EXPECT_TRUE(requests->contains("r-new"));
        requests->clear();
        (*requests)["old"] = PhoneRequest{"n", "d", wall() - 61, true};
        (*requests)["recent"] = PhoneRequest{"n", "d", wall() - 60, true};
        prune_phone_requests(*requests, wall());
        EXPECT_FALSE(requests->contains("old"));
        EXPECT_TRUE(requests->contains("recent")) << "kept until more than 60 s past its expiry";
    }
}

TEST_F(PhonePushTest, AFailedFirstSendIsRetriedAfter3And10And30Seconds) {
    failing = true;
    send_first(app, pending("f-1"));
    EXPECT_EQ(write_count(), 1);
    EXPECT_EQ(lock_pending_pushes()->at("f-1").last_sent, 0) << "the failed send's mark is undone";
    struct Step {
        rt::Duration at;
        int writes;
    };
    for (const Step& step : {Step{2999ms, 1}, Step{3s, 2}, Step{12999ms, 2}, Step{13s, 3}, Step{42999ms, 3}, Step{43s, 4}, Step{1h, 4}}) {
        advance_to(step.at);
        EXPECT_EQ(write_count(), step.writes) << "at " << step.at.count() << " ms";
    }

    // A retry that gets through stops the task.
    send_first(app, pending("f-2", "remote-job-12"));
    const int start = write_count();
    const rt::Duration t0 = now();
    advance_to(t0 + 3s);
    failing = false;
    advance_to(t0 + 13s);
    EXPECT_EQ(write_count(), start + 2);
    EXPECT_EQ(sent().size(), 1u);
    advance_to(t0 + 1h);
    EXPECT_EQ(write_count(), start + 2) << "no attempt after the one that went out";
}

TEST_F(PhonePushTest, ResendsKeepTheGuardAndTheHeartbeatLimit) {
    send_first(app, pending("h-1"));
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(resend_pending(app, "relay connected"), 0u) << "sent less than 5 s ago";
    advance(5s);
    EXPECT_EQ(resend_pending(app, "relay connected"), 1u);
    // Three heartbeats in a row send it, the fourth does not; another trigger resets the count.
    for (int beat = 0; beat < 4; ++beat) {
        advance(30s);
        EXPECT_EQ(resend_pending(app, "heartbeat", std::nullopt, true), beat < 3 ? 1u : 0u) << "beat " << beat;
    }
    advance(30s);
    EXPECT_EQ(resend_pending(app, "phone online"), 1u);
    advance(30s);
    EXPECT_EQ(resend_pending(app, "heartbeat", std::nullopt, true), 1u);

    // A trusted phone turns "requires_desktop_approval" off on the next re-send.
    std::vector<security_settings::PinnedPhone> phones{{"BGsX0fLhLEJH+Lzm5WOkQPJ3A32BLeszoPShOUXYmMKWT+NC4v4af5uO5+tKfA+eFivOM1drMV7Oy7ZAaDe/UfU=", "Anna",
                                                        "2026-01-01T00:00:00+00:00"}};
    ASSERT_TRUE(settings::write_string(app, "phone_approval_keys", security_settings::phones_json(phones)));
    advance(30s);
    ASSERT_EQ(resend_pending(app, "session ready"), 1u);
    EXPECT_EQ(sent().back()["requires_desktop_approval"], false);

    // Resolved on the desktop: dropped at the next re-send, never sent again.
    ASSERT_TRUE(approval_gate::reject(*queue, "h-1"));
    advance(30s);
    EXPECT_EQ(resend_pending(app, "relay connected"), 0u);
    EXPECT_TRUE(lock_pending_pushes()->empty());
}

TEST_F(PhonePushTest, AFailedResendPutsTheMarkBack) {
    send_first(app, pending("m-1"));
    const auto first = lock_pending_pushes()->at("m-1").last_sent;
    advance(10s);
    failing = true;
    EXPECT_EQ(resend_pending(app, "heartbeat", std::nullopt, true), 0u);
    auto entry = lock_pending_pushes()->at("m-1");
    EXPECT_EQ(entry.last_sent, first);
    EXPECT_EQ(entry.resends, 0);
    // The undo only applies while the entry still holds that send's mark.
    phone_push_update(SendMark{"m-1", 1, 9}, first + 1);
    EXPECT_EQ(lock_pending_pushes()->at("m-1").resends, 0);
}

}  // namespace
}  // namespace qir::phone_push

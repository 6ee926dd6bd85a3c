// A claimed job held for the owner's approval, answered through the in-process bridge (or
// left to expire, or refused on the platform), then run on the engine double and reported:
// the fake platform on the manual clock, a real SQLCipher file for the card and the audit row.
#include "work/jobs.hpp"

#include "account/platform_fixture.hpp"
#include "storage/audit.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/db_schema.hpp"
#include "support/mcp_peers.hpp"
#include "tools/approval_gate.hpp"
#include "work/bridge_client.hpp"
#include "work/jobs_worker.hpp"
#include "work/task_world.hpp"


#include <fmt/format.h>

#include <future>

namespace qir::jobs {
namespace {

using namespace std::chrono_literals;
using test::PlatformReply;

constexpr const char* APPROVAL_CLAIM = "/api/qir/jobs/claim/";
constexpr const char* NOT_APPROVED_TEXT =
    "Not approved: it was refused, or approved without this computer or a paired phone's Face ID, so the job did not run.";
constexpr const char* EXPIRED_TEXT = "Not approved: the approval request expired before anyone answered, so the job did not run.";

class JobApproval : public test::PlatformFixture {
protected:
    void SetUp() override {
        PlatformFixture::SetUp();
        auto conn = db::open_encrypted(dir.path() / "qir_cache.db", "");
        ASSERT_TRUE(conn) << conn.error().message;
        ASSERT_TRUE(db::migrate_schema(conn->get()));
        database = db::manage(app, std::move(*conn));
        app.state().manage(queue);
        engine->install(app);
        sign_in();
    }
    void TearDown() override {
        if (round.valid()) round.wait();
        PlatformFixture::TearDown();
    }

    static nlohmann::json job(const std::string& id, const std::string& type = "prompt", const std::string& prompt = "Tidy the shop") {
        return {{"id", id},          {"prompt", prompt},    {"job_type", type},  {"client_slug", "acme"}, {"status", "claimed"},
                {"priority", 0},     {"requires_approval", false}, {"plan_json", nullptr}, {"result_json", nullptr},
                {"response_text", ""}, {"error_message", ""}, {"created_at", "2026-01-01T00:00:00Z"}};
    }
    // One round handing out `claimed`, on a thread of its own; the status reports answer 200.
    void claim(const nlohmann::json& claimed) {
        const std::string id = claimed["id"];
        platform.reply_once("POST", APPROVAL_CLAIM, {PlatformReply::json(200, claimed)});
        platform.reply("PATCH", fmt::format("/api/qir/jobs/{}/status/", id), PlatformReply::json(200, {}));
        round = std::async(std::launch::async, [this] { return claim_round(app, 0); });
    }
    // Moves the clock in half-second steps, the approval's own poll, until the round has ended.
    bool drive(rt::Duration at_most = 700s) {
        for (rt::Duration moved{0}; moved <= at_most; moved += 500ms) {
            if (round.wait_for(5ms) == std::future_status::ready) return true;
            clock->advance(500ms);
        }
        return round.wait_for(5s) == std::future_status::ready;
    }
    // Moves the clock by `span` in steps while the round must keep waiting, looking after each
    // step: true when it has not ended.
    bool keeps_waiting(rt::Duration span, rt::Duration step = 500ms) {
        for (rt::Duration moved{0}; moved < span; moved += step) {
            if (round.wait_for(5ms) == std::future_status::ready) return false;
            clock->advance(step);
        }
        return round.wait_for(200ms) == std::future_status::timeout;
    }
    std::vector<nlohmann::json> reports(const std::string& id) {
        std::vector<nlohmann::json> bodies;
        for (auto& r : platform.requests_to("PATCH", fmt::format("/api/qir/jobs/{}/status/", id))) bodies.push_back(r.json());
        return bodies;
    }
    std::vector<std::string> approval_audit() {
        audit::drain_deferred(5s);
        auto held = database->lock();
        std::vector<std::string> rows;
        for (const auto& row : audit::read_chain(held))
            if (row.action_type == "job_approval") rows.push_back(row.target + " " + row.detail + " " + row.outcome);
        return rows;
    }
    std::string card_trigger() {
        auto conn = database->lock();
        auto rows = db::Statement::prepare(conn, "SELECT trigger FROM outcome_cards ORDER BY id DESC LIMIT 1");
        if (!rows || !rows->step().value_or(false)) return "";
        return rows->column_text(0).value_or("");
    }

    std::shared_ptr<db::DbState> database;
    std::shared_ptr<approval_gate::ApprovalQueueState> queue = std::make_shared<approval_gate::ApprovalQueueState>();
    std::shared_ptr<test::EngineDouble> engine = std::make_shared<test::EngineDouble>();
    std::future<unsigned> round;
};

TEST_F(JobApproval, ApprovedOnThisComputerItRunsOnTheEngineAndIsReportedCompleted) {
    test::BridgeClient ui(app);
    ASSERT_TRUE(ui.connected());
    claim(job("a1", PLATFORM_JOB_TYPE));
    ASSERT_TRUE(ui.wait_for([](const auto& e) { return e.name == "approval-requested"; }));
    auto requested = ui.events().back().data;
    EXPECT_EQ(requested["conversation_id"], "remote-job-a1");
    EXPECT_EQ(requested["tool_name"], "qir_remote_job");
    EXPECT_EQ(requested["input"], (nlohmann::json{{"id", "a1"}, {"job_type", PLATFORM_JOB_TYPE}, {"prompt", "Tidy the shop"}, {"client_slug", "acme"},
                                                  {"workspace_id", nullptr}, {"workspace_name", nullptr}, {"site_domain", nullptr}}));
    EXPECT_EQ(requested["approve_on_phone"], false);
    EXPECT_EQ(card_trigger(), "Submitted by the Torvan platform: Tidy the shop");
    EXPECT_EQ(reports("a1").at(0), (nlohmann::json{{"status", "awaiting_approval"}, {"response_text", "Waiting for approval to run: Tidy the shop"}}));
    EXPECT_EQ(nlohmann::json::parse(events_named("qir-job-progress").at(0).payload_json),
              (nlohmann::json{{"id", "a1"},
                              {"status", "awaiting_approval"},
                              {"response_text", "Waiting for approval on this computer, or with Face ID on a paired phone…"}}));

    engine->answer("remote-job-a1", std::string("All tidy."));
    EXPECT_EQ(ui.call("approve_action", {{"actionId", requested["id"]}}).status, 200);
    ASSERT_TRUE(drive());
    auto call = engine->call_of("remote-job-a1");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->request.prompt, "Tidy the shop");
    EXPECT_EQ(call->request.system,
              "You are QIR (Torvan Digital Intelligence). This is a remote job submitted by the Torvan platform. Execute the following "
              "task. Be concise in your response as it will be displayed on a mobile screen. Job type: qir_space_change_proposal. Client "
              "context: acme.");
    EXPECT_FALSE(call->folder) << "no workspace, no site: no folder is bound";
    auto sent = reports("a1");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1], (nlohmann::json{{"status", "executing"}}));
    EXPECT_EQ(sent[2], (nlohmann::json{{"status", "completed"}, {"response_text", "All tidy."}}));
    ASSERT_TRUE(ui.wait_for([](const auto& e) { return e.name == "qir-job-completed"; }));
    EXPECT_EQ(events_named("qir-job-completed").at(0).payload_json, R"({"id":"a1","response_text":"All tidy."})");
    EXPECT_EQ(approval_audit(), std::vector<std::string>{"qir_remote_job a1 approved"});
}

// A job from the phone is approved there: this computer may only reject it. The phone's answer
// is applied here as the relay applies a checked one, by taking the request out of the queue.
TEST_F(JobApproval, APhoneJobCountsWhileItRunsAndIsForgottenWhenItEnds) {
    test::BridgeClient ui(app);
    for (const char* id : {"p1", "p2"}) {
        claim(job(id));
        ASSERT_TRUE(ui.wait_for([&](const auto& e) { return e.name == "approval-requested" && e.data["conversation_id"] == run_origin(id); }));
        std::string action_id;
        for (const auto& e : ui.events())
            if (e.name == "approval-requested" && e.data["conversation_id"] == run_origin(id)) action_id = e.data["id"];
        EXPECT_EQ(card_trigger(), "Job from your phone: Tidy the shop");
        EXPECT_TRUE(PHONE_STARTED_JOBS.lock()->contains(id));
        auto local = ui.call("approve_action", {{"actionId", action_id}});
        EXPECT_EQ(local.status, 400);
        EXPECT_EQ(local.body, "This request came from your phone, so it is approved there (Face ID in QIR Mobile). You can reject it here.");

        std::optional<std::uint64_t> runs_during;
        std::optional<bool> started_during;
        auto note = [&](const std::string&) {
            runs_during = PHONE_JOB_RUNS.load();
            started_during = PHONE_STARTED_JOBS.lock()->contains(id);
        };
        if (std::string(id) == "p1") engine->answer(run_origin(id), std::string("Done."), note);
        else engine->answer(run_origin(id), fail("The engine is not signed in."), note);
        approval_gate::with_pending(*queue, [&](auto& pending) { (void)approval_gate::take_pending(pending, action_id); });
        ASSERT_TRUE(drive()) << id;
        EXPECT_EQ(runs_during, 1u) << id;
        EXPECT_EQ(started_during, true) << id;
        EXPECT_EQ(PHONE_JOB_RUNS.load(), 0u) << id;
        EXPECT_TRUE(PHONE_STARTED_JOBS.lock()->empty()) << id;
    }
    EXPECT_EQ(reports("p1").back(), (nlohmann::json{{"status", "completed"}, {"response_text", "Done."}}));
    EXPECT_EQ(reports("p2").back(), (nlohmann::json{{"status", "failed"}, {"error_message", "The engine is not signed in."}}));
}

TEST_F(JobApproval, EveryOtherAnswerClosesTheJobAsFailed) {
    test::LogCapture log;
    test::BridgeClient ui(app);
    enum class Answer { Declined, Expired, RejectedOnPlatform, ApprovedOnPlatform };
    struct Case {
        const char* id;
        Answer answer;
        const char* text;
    };
    const Case cases[] = {
        {"d1", Answer::Declined, NOT_APPROVED_TEXT},
        {"d2", Answer::Expired, EXPIRED_TEXT},
        {"d3", Answer::RejectedOnPlatform, NOT_APPROVED_TEXT},
        {"d4", Answer::ApprovedOnPlatform, NOT_APPROVED_TEXT},
    };
    for (const auto& c : cases) {
        const std::size_t asked = ui.events().size();
        claim(job(c.id, PLATFORM_JOB_TYPE));
        ASSERT_TRUE(ui.wait_for([&](const auto& e) { return e.name == "approval-requested" && e.data["conversation_id"] == run_origin(c.id); }))
            << c.id;
        (void)asked;
        std::string action_id;
        for (const auto& e : ui.events())
            if (e.name == "approval-requested" && e.data["conversation_id"] == run_origin(c.id)) action_id = e.data["id"];
        EXPECT_EQ(card_trigger(), "Submitted by the Torvan platform: Tidy the shop");
        const std::string job_path = fmt::format("/api/qir/jobs/{}/", c.id);
        switch (c.answer) {
            case Answer::Declined: EXPECT_EQ(ui.call("reject_action", {{"actionId", action_id}}).status, 200); break;
            case Answer::Expired: break;
            case Answer::RejectedOnPlatform: platform.reply("GET", job_path, PlatformReply::json(200, {{"status", "rejected"}})); break;
            case Answer::ApprovedOnPlatform:
                platform.reply("GET", job_path, PlatformReply::json(200, {{"status", "approved"}}));
                ASSERT_TRUE(keeps_waiting(30s)) << "the platform's approval is not one here";
                ASSERT_TRUE(platform.wait_for("GET", job_path, 2));
                EXPECT_EQ(ui.call("reject_action", {{"actionId", action_id}}).status, 200);
                break;
        }
        if (c.answer == Answer::Expired) {
            // In steps of 5 s, the platform watch's period: nothing answers meanwhile.
            ASSERT_TRUE(keeps_waiting(590s, 5s)) << "still waiting before 600 s";
        }
        ASSERT_TRUE(drive()) << c.id;
        auto sent = reports(c.id);
        const nlohmann::json failed{{"status", "failed"}, {"error_message", c.text}};
        ASSERT_EQ(sent.size(), 3u) << c.id << ": the hold, then the failure reported twice";
        EXPECT_EQ(sent[1], failed) << c.id;
        EXPECT_EQ(sent[2], failed) << c.id;
        EXPECT_FALSE(engine->call_of(run_origin(c.id))) << c.id;
    }
    const std::string text = log.text();
    EXPECT_NE(text.find("[jobs] Job d3 was refused on the platform (rejected); withdrawing its approval"), std::string::npos);
    EXPECT_NE(text.find("[jobs] Job d4: the platform reports `approved`, which is not an approval here (#42)"), std::string::npos);
    EXPECT_EQ(events_named("qir-job-failed").size(), 4u);
    EXPECT_TRUE(approval_audit().empty());
}

TEST_F(JobApproval, AHoldThePlatformRefusesEndsTheJobBeforeAnyApproval) {
    test::BridgeClient ui(app);
    platform.reply_once("POST", APPROVAL_CLAIM, {PlatformReply::json(200, job("p1"))});
    platform.reply("PATCH", "/api/qir/jobs/p1/status/", PlatformReply::json(409, {}));
    EXPECT_EQ(claim_round(app, 0), 0u);
    auto sent = reports("p1");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["error_message"], "Not approved: the job could not be parked for approval, so it did not run.");
    for (const auto& e : ui.events()) EXPECT_NE(e.name, "approval-requested");
}

}  // namespace
}  // namespace qir::jobs

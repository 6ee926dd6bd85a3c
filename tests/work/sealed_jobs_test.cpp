// The jobs list with fields sealed end to end: opened for this desktop's session, refused
// for another phone's, and for a retired epoch.
#include "work/jobs.hpp"

#include "account/auth.hpp"
#include "phone/protocol_labels.hpp"
#include "phone/session_fixture.hpp"
#include "shell/app.hpp"
#include "storage/keystore.hpp"
#include "storage/memory_vault.hpp"
#include "storage/settings.hpp"
#include "support/fake_platform.hpp"
#include "support/mcp_peers.hpp"
#include "support/phone_peers.hpp"
#include "phone/relay.hpp"
#include "work/jobs_view.hpp"
#include "work/jobs_worker.hpp"

#include <fmt/format.h>

namespace qir::jobs {
namespace {

using e2e::Channel;
using test::SID_A;
using test::SID_B;
using test::PlatformReply;

class SealedJobs : public test::SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        test::install_memory_vault();
        app.state().manage(state);
        ASSERT_TRUE(settings::write_string(app, "api_base_url", platform.base_url()));
        auto [access, refresh] = platform.issue_tokens();
        ASSERT_TRUE(keystore::write_entries({{auth::ACCESS_TOKEN, access}, {auth::REFRESH_TOKEN, refresh}}));
    }
    void TearDown() override {
        test::install_memory_vault();
        SessionFixture::TearDown();
    }
    // What this desktop sealed for the phone of the session, as the worker's reports do.
    std::string desktop_seal(const std::string& job_id, std::string_view label, const std::string& text) {
        auto held = state->lock();
        auto sealed = e2e_sessions::seal_for_phone(*held, SID_A, Channel::Job, label, job_id, nlohmann::json{{"text", text}}.dump());
        EXPECT_TRUE(sealed) << sealed.error();
        return sealed ? sealed->envelope : std::string();
    }
    // The same under the key of an epoch the session no longer keeps.
    std::string retired_seal(const std::string& job_id, std::string_view label) {
        auto key = e2e_sessions::message_key(root_of(0), SID_A, 0, e2e::Direction::D2P);
        auto envelope = e2e::seal_envelope(key, {SID_A, 0, e2e::Direction::D2P, Channel::Job, std::string(label), job_id, 9},
                                           phone_crypto::bytes_of(R"({"text":"old"})"));
        EXPECT_TRUE(envelope);
        return envelope ? e2e::envelope_to_text(*envelope) : std::string();
    }
    static nlohmann::json sealed_job(const std::string& id, const std::string& prompt, const std::string& reply, const std::string& error) {
        return {{"id", id},          {"prompt", prompt},     {"job_type", "prompt"}, {"client_slug", "acme"}, {"status", "completed"},
                {"priority", 0},     {"requires_approval", true}, {"plan_json", {{"plain", true}}},           {"result_json", nullptr},
                {"response_text", reply}, {"error_message", error}, {"created_at", "2026-01-01T00:00:00Z"},    {"e2e", 2}};
    }

    // The simulated phone (its own cryptography) holding session `sid` at `epoch` with these
    // epochs' root keys, as pairing and re-keying would have left it.
    void phone_holds(const char* sid, std::uint32_t epoch, std::initializer_list<std::uint32_t> epochs) {
        nlohmann::json roots = nlohmann::json::object();
        for (auto e : epochs) {
            std::string hex;
            for (auto byte : root_of(e)) hex += fmt::format("{:02x}", byte);
            roots[std::to_string(e)] = hex;
        }
        phone.call({{"op", "adopt"}, {"sid", sid}, {"epoch", epoch}, {"roots", roots}});
    }
    std::string phone_sim_seal(const std::string& job_id, const std::string& prompt, std::optional<std::uint32_t> epoch = std::nullopt) {
        nlohmann::json request{{"op", "seal"}, {"type", protocol_labels::JOB_PROMPT}, {"ch", "job"}, {"ref", job_id},
                               {"plaintext", nlohmann::json{{"prompt", prompt}}.dump()}};
        if (epoch) request["epoch"] = *epoch;
        return phone.call(request).value("envelope", "");
    }

    test::FakePlatform platform;
    test::PhoneSim phone;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
};

TEST_F(SealedJobs, FieldsOpenForThisDesktopAndShowWhyTheyDoNotOtherwise) {
    add_session(SID_A, "FP-A", 2);
    const std::string ours = phone_seal(root_of(2), SID_A, 2, Channel::Job, std::string(protocol_labels::JOB_PROMPT), 5,
                                        R"({"prompt":"write the report"})");
    const std::string other_phone = phone_seal(root_of(2), SID_B, 2, Channel::Job, std::string(protocol_labels::JOB_PROMPT), 5,
                                               R"({"prompt":"not ours"})");
    const std::string no_prompt_key = phone_seal(root_of(2), SID_A, 2, Channel::Job, std::string(protocol_labels::JOB_PROMPT), 6,
                                                 R"({"text":"no prompt"})");
    const std::string mislabelled = phone_seal(root_of(2), SID_A, 2, Channel::Job, "job.other", 7, R"({"prompt":"x"})");
    nlohmann::json list = nlohmann::json::array({
        sealed_job("j1", ours, desktop_seal("j1", protocol_labels::JOB_RESPONSE_TEXT, "done"), ""),
        sealed_job("j2", other_phone, retired_seal("j2", protocol_labels::JOB_RESPONSE_TEXT),
                   desktop_seal("j2", protocol_labels::JOB_ERROR_MESSAGE, "it broke")),
        // Sealed for another job: the id in the envelope must match.
        sealed_job("j3", no_prompt_key, desktop_seal("j1", protocol_labels::JOB_RESPONSE_TEXT, "moved"), " \n"),
        sealed_job("j4", mislabelled, "", ""),
    });
    platform.reply("GET", "/api/qir/jobs/", {200, list.dump(), "application/json"});
    auto jobs = get_pending_jobs(app);
    ASSERT_TRUE(jobs) << jobs.error();
    struct Expected {
        const char* prompt;
        const char* response;
        const char* error;
    };
    const Expected expected[] = {
        {"write the report", "done", ""},
        {SEALED_PROMPT_UNREADABLE, SEALED_TEXT_UNREADABLE, "it broke"},
        {SEALED_PROMPT_UNREADABLE, SEALED_TEXT_UNREADABLE, " \n"},
        {SEALED_PROMPT_UNREADABLE, "", ""},
    };
    ASSERT_EQ(jobs->size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& job = (*jobs)[i];
        EXPECT_EQ(job["prompt"], expected[i].prompt) << i;
        EXPECT_EQ(job["response_text"], expected[i].response) << i;
        EXPECT_EQ(job["error_message"], expected[i].error) << i;
        EXPECT_EQ(job["origin"], "phone") << i;
    }
    EXPECT_EQ((*jobs)[0]["plan_json"], (nlohmann::json{{"plain", true}})) << "plans are shown as received";
}

TEST_F(SealedJobs, ThePhoneSimulatorsSealsOpenHereAndOursOpenOnThePhone) {
    add_session(SID_A, "FP-A", 2);
    phone_holds(SID_A, 2, {0, 2});
    const std::string ours = phone_sim_seal("p1", "tidy the shop");
    const std::string retired = phone_sim_seal("p2", "an old key", 0);
    phone_holds(SID_B, 2, {2});
    const std::string other_phone = phone_sim_seal("p3", "not ours");
    const std::string reply = desktop_seal("p1", protocol_labels::JOB_RESPONSE_TEXT, "tidied");
    const std::string error = desktop_seal("p2", protocol_labels::JOB_ERROR_MESSAGE, "no key");
    nlohmann::json list = nlohmann::json::array({sealed_job("p1", ours, reply, ""), sealed_job("p2", retired, "", error),
                                                 sealed_job("p3", other_phone, "", "")});
    platform.reply("GET", "/api/qir/jobs/", {200, list.dump(), "application/json"});
    auto jobs = get_pending_jobs(app);
    ASSERT_TRUE(jobs) << jobs.error();
    ASSERT_EQ(jobs->size(), 3u);
    EXPECT_EQ((*jobs)[0]["prompt"], "tidy the shop");
    EXPECT_EQ((*jobs)[0]["response_text"], "tidied");
    EXPECT_EQ((*jobs)[1]["prompt"], SEALED_PROMPT_UNREADABLE) << "sealed under an epoch the session no longer keeps";
    EXPECT_EQ((*jobs)[1]["error_message"], "no key");
    EXPECT_EQ((*jobs)[2]["prompt"], SEALED_PROMPT_UNREADABLE) << "sealed by another phone's session";
    for (const auto& job : *jobs) EXPECT_EQ(job["origin"], "phone");

    // What this desktop sealed for the job opens on the phone, bound to its job and label.
    phone_holds(SID_A, 2, {2});
    auto opened = phone.call({{"op", "open"}, {"text", reply}});
    EXPECT_EQ(opened["plaintext"], R"({"text":"tidied"})");
    EXPECT_EQ(opened["type"], protocol_labels::JOB_RESPONSE_TEXT);
    EXPECT_EQ(opened["ref"], "p1");
    EXPECT_EQ(opened["ch"], "job");
}

// ---- the worker's side: claimed jobs with sealed prompts ----

constexpr const char* SEALED_CLAIM = "/api/qir/jobs/claim/";

class SealedClaims : public SealedJobs {
protected:
    void SetUp() override {
        SealedJobs::SetUp();
        add_session(SID_A, "FP-A", 2);
        phone_holds(SID_A, 2, {2});
        m_listener = app.events().listen([this](const shell::Event& event) {
            std::lock_guard guard(m_lock);
            m_events.push_back({event.name, nlohmann::json::parse(event.payload_json)});
        });
    }
    void TearDown() override {
        app.events().unlisten(m_listener);
        SealedJobs::TearDown();
    }
    std::string phone_sim_seal_text(const std::string& job_id, const std::string& plaintext) {
        return phone.call({{"op", "seal"}, {"type", protocol_labels::JOB_PROMPT}, {"ch", "job"}, {"ref", job_id}, {"plaintext", plaintext}})
            .value("envelope", "");
    }
    static nlohmann::json claimed(const std::string& id, const std::string& prompt, int e2e = 2, const std::string& site = "",
                                  const std::string& workspace = "") {
        return {{"id", id},          {"prompt", prompt},     {"job_type", "prompt"}, {"client_slug", "acme"}, {"status", "claimed"},
                {"priority", 0},     {"requires_approval", false}, {"plan_json", {{"plain", true}}},       {"result_json", nullptr},
                {"response_text", ""}, {"error_message", ""},  {"created_at", "2026-01-01T00:00:00Z"},      {"e2e", e2e},
                {"workspace_id", workspace}, {"site_domain", site}};
    }
    // One claim handing out `job`; the hold is refused (500), so an accepted job ends there.
    void claim_once(const nlohmann::json& job) {
        platform.reply_once("POST", SEALED_CLAIM, {PlatformReply::json(200, job)});
        platform.reply("PATCH", fmt::format("/api/qir/jobs/{}/status/", job["id"].get<std::string>()), PlatformReply::json(500, {}));
        EXPECT_EQ(claim_round(app, 0), 0u);
    }
    std::vector<nlohmann::json> reports_of(const std::string& id) {
        std::vector<nlohmann::json> bodies;
        for (auto& r : platform.requests_to("PATCH", fmt::format("/api/qir/jobs/{}/status/", id))) bodies.push_back(r.json());
        return bodies;
    }
    std::vector<nlohmann::json> events(const std::string& name, const std::string& id) {
        std::lock_guard guard(m_lock);
        std::vector<nlohmann::json> found;
        for (auto& [n, payload] : m_events)
            if (n == name && payload["id"] == id) found.push_back(payload);
        return found;
    }
    // The sealed text of a report as the phone opens it.
    nlohmann::json phone_opens(const nlohmann::json& sealed) {
        auto opened = phone.call({{"op", "open"}, {"text", sealed.get<std::string>()}});
        return nlohmann::json::parse(opened.value("plaintext", std::string("null")));
    }

private:
    std::uint64_t m_listener = 0;
    std::mutex m_lock;  // guards m_events
    std::vector<std::pair<std::string, nlohmann::json>> m_events;
};

TEST_F(SealedClaims, FourAndFiveKeysAreAcceptedAndEveryReportOpensOnThePhone) {
    const nlohmann::json four{{"job_type", "prompt"}, {"client_slug", "acme"}, {"workspace_id", ""}, {"prompt", "tidy the shop"}};
    claim_once(claimed("k4", phone_sim_seal_text("k4", four.dump())));
    auto received = events("qir-job-received", "k4");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]["prompt"], "tidy the shop") << "events carry the opened text";
    EXPECT_EQ(received[0]["origin"], "phone");
    auto sent = reports_of("k4");
    ASSERT_EQ(sent.size(), 2u) << "the hold, then the failure it led to";
    EXPECT_EQ(sent[0]["status"], "awaiting_approval");
    EXPECT_EQ(phone_opens(sent[0]["response_text"]),
              (nlohmann::json{{"text", "Waiting for your approval with Face ID in QIR Mobile: tidy the shop"}}));
    EXPECT_EQ(sent[1]["status"], "failed");
    EXPECT_EQ(phone_opens(sent[1]["error_message"]),
              (nlohmann::json{{"text", "Not approved: the job could not be parked for approval, so it did not run."}}));
    for (const auto& body : sent) EXPECT_FALSE(body.contains("plan_json"));
    EXPECT_EQ(events("qir-job-failed", "k4").at(0)["error_message"], "Not approved: the job could not be parked for approval, so it did not run.");

    // Five keys: the site is taken from the sealed text; this computer does not know it.
    nlohmann::json five = four;
    five["site_domain"] = "shop.example";
    claim_once(claimed("k5", phone_sim_seal_text("k5", five.dump()), 2, "shop.example"));
    ASSERT_EQ(events("qir-job-received", "k5").size(), 1u);
    sent = reports_of("k5");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(phone_opens(sent[0]["error_message"]),
              (nlohmann::json{{"text", "Not run: shop.example isn't one of your sites on this computer, so the job did not run."}}));
    EXPECT_TRUE(PHONE_STARTED_JOBS.lock()->empty()) << "the ids leave the set when the jobs end";
}

TEST_F(SealedClaims, MisshapenForeignOrDifferingSealsAreRefusedWithoutTheirText) {
    test::LogCapture log;
    const nlohmann::json four{{"job_type", "prompt"}, {"client_slug", "acme"}, {"workspace_id", ""}, {"prompt", "tidy"}};
    nlohmann::json six = four;
    six["site_domain"] = "shop.example";
    six["extra"] = "x";
    nlohmann::json number = four;
    number["prompt"] = 7;
    nlohmann::json other_workspace = four;
    other_workspace["workspace_id"] = "w-9";
    phone_holds(SID_B, 2, {2});
    const std::string foreign = phone_sim_seal_text("r4", four.dump());
    phone_holds(SID_A, 2, {2});
    struct Case {
        const char* id;
        nlohmann::json job;
    };
    const Case cases[] = {
        {"r1", claimed("r1", phone_sim_seal_text("r1", six.dump()), 2, "shop.example")},
        {"r2", claimed("r2", phone_sim_seal_text("r2", number.dump()))},
        {"r3", claimed("r3", phone_sim_seal_text("r3", R"({"job_type":"prompt","client_slug":"acme","workspace_id":"","prompt":"a","prompt":"b"})"))},
        {"r4", claimed("r4", foreign)},
        {"r5", claimed("r5", phone_sim_seal_text("r5", other_workspace.dump()))},
        {"r6", claimed("r6", "plain text", 1)},
    };
    for (const auto& c : cases) {
        claim_once(c.job);
        EXPECT_TRUE(events("qir-job-received", c.id).empty()) << c.id;
        ASSERT_EQ(events("qir-job-failed", c.id).size(), 1u) << c.id;
        EXPECT_EQ(events("qir-job-failed", c.id)[0]["error_message"], REFUSED_SEALED) << c.id;
        // A sealed job that no session opened cannot have its text sealed: it is left out. A
        // job of an unknown seal is not sealed for the phone at all.
        nlohmann::json expected{{"status", "failed"}};
        if (c.job["e2e"] != 2) expected["error_message"] = REFUSED_SEALED;
        EXPECT_EQ(reports_of(c.id), std::vector<nlohmann::json>{expected}) << c.id;
    }
    const std::string text = log.text();
    EXPECT_NE(text.find("[jobs] job r4 prompt refused (no_session)"), std::string::npos);
    EXPECT_NE(text.find("[jobs] job r5 refused: its sealed job type, client, workspace or site differs from the job's"), std::string::npos);
    for (const char* quiet : {"r1", "r2", "r3", "r6"}) EXPECT_EQ(text.find(fmt::format("[jobs] job {} ", quiet)), std::string::npos) << quiet;
}

class LegacyCutOff : public SealedJobs {};

TEST_F(LegacyCutOff, AfterItOnlyThePlatformsOwnUnsealedJobsRun) {
    clock->set_wall(rt::WallTime{} + std::chrono::seconds(relay::LEGACY_CUTOFF_UNIX + 60));
    auto job = [](const std::string& id, const std::string& type) {
        return nlohmann::json{{"id", id},          {"prompt", "tidy"},     {"job_type", type}, {"client_slug", ""},
                              {"status", "claimed"}, {"priority", 0},       {"requires_approval", true}, {"plan_json", nullptr},
                              {"result_json", nullptr}, {"response_text", ""}, {"error_message", ""}, {"created_at", "x"}};
    };
    for (const char* id : {"u1", "u2"}) platform.reply("PATCH", fmt::format("/api/qir/jobs/{}/status/", id), PlatformReply::json(500, {}));
    platform.reply_once("POST", SEALED_CLAIM, {PlatformReply::json(200, job("u1", "prompt")), PlatformReply::json(200, job("u2", PLATFORM_JOB_TYPE))});
    EXPECT_EQ(claim_round(app, 0), 0u);
    EXPECT_EQ(claim_round(app, 0), 0u);
    auto sent = platform.requests_to("PATCH", "/api/qir/jobs/u1/status/");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json(), (nlohmann::json{{"status", "failed"}, {"error_message", REFUSED_UNSEALED}}));
    sent = platform.requests_to("PATCH", "/api/qir/jobs/u2/status/");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].json(), (nlohmann::json{{"status", "awaiting_approval"}, {"response_text", "Waiting for approval to run: tidy"}}));
}

}  // namespace
}  // namespace qir::jobs

// The remote-job worker's pacing against the fake platform on the manual clock: the first
// claim, the back-off after 404 replies only, its warnings, and the claim bodies that hand out
// no job or a job, the loop going on after each.
#include "work/jobs.hpp"

#include "account/platform_fixture.hpp"
#include "storage/keystore.hpp"
#include "support/mcp_peers.hpp"
#include "work/jobs_worker.hpp"
#include "workflows/loop_timing.hpp"

#include <fmt/format.h>

#include <atomic>

namespace qir::jobs {
namespace {

using namespace std::chrono_literals;
using test::PlatformReply;

constexpr const char* CLAIM = "/api/qir/jobs/claim/";

class WorkerRounds : public test::LoopTiming {};

TEST_F(WorkerRounds, TheFirstRoundComesTwentyFiveSecondsAfterStartAndOnlyThe404StreakSlowsThem) {
    // Rounds 1-6 see 404s, the 7th a 2xx, the rest 2xx.
    std::atomic<int> round{0};
    keep(spawn_job_worker(app, [this, &round](shell::App&, unsigned streak) -> unsigned {
        record();
        return ++round <= 6 ? streak + 1 : 0;
    }));
    // The clock moves on by itself: it passes the worker's start at 15 s before its first round.
    advance_to(15s);
    EXPECT_TRUE(runs().empty()) << "the start only announces the worker";
    expect_passes_at({25s, 45s, 85s, 165s, 325s, 625s, 925s, 935s, 945s});
}

TEST(JobsWait, TheWaitDoublesFromTwentyAndStopsAtThreeHundred) {
    const std::pair<unsigned, std::chrono::seconds> cases[] = {{0, 10s}, {1, 20s}, {2, 40s}, {3, 80s}, {4, 160s}, {5, 300s}, {6, 300s}, {40, 300s}};
    for (auto [streak, wait] : cases) EXPECT_EQ(worker_wait(streak), wait) << streak;
}

// The real worker against the fake platform.
class Worker : public test::PlatformFixture {
protected:
    void TearDown() override {
        for (auto& timer : m_timers) timer.stop();
        rt::settle();
        PlatformFixture::TearDown();
    }
    void start() {
        m_origin = clock->steady_now();
        m_timers.push_back(spawn_job_worker(app));
        // The clock passes the worker's start before its first round, as real time does.
        advance_to(WORKER_FIRST_DELAY);
    }
    rt::Duration now() const { return std::chrono::duration_cast<rt::Duration>(clock->steady_now() - m_origin); }
    void advance_to(rt::Duration at) {
        if (at > now()) clock->advance(at - now());
        rt::settle();
    }
    std::size_t claims() const { return platform.count("POST", CLAIM); }
    // Exactly one more claim at each time, none just before it.
    void expect_claims_at(const std::vector<rt::Duration>& times) {
        for (auto at : times) {
            const std::size_t before = claims();
            advance_to(at - 1ms);
            ASSERT_EQ(claims(), before) << "a claim before " << at.count() << " ms";
            advance_to(at);
            ASSERT_EQ(claims(), before + 1) << "no claim at " << at.count() << " ms";
        }
    }
    std::vector<test::PlatformRequest> reports() const {
        std::vector<test::PlatformRequest> found;
        for (auto& request : platform.requests())
            if (request.method == "PATCH") found.push_back(request);
        return found;
    }

private:
    rt::SteadyTime m_origin;
    std::vector<rt::Timer> m_timers;
};

TEST_F(Worker, ARunOf404sBacksOffAndOne2xxBringsBackTenSeconds) {
    sign_in();
    platform.reply("POST", CLAIM, PlatformReply::json(404, {{"detail", "unknown device"}}));
    start();
    expect_claims_at({25s, 45s, 85s, 165s, 325s, 625s, 925s});
    platform.reply("POST", CLAIM, {204, "", "application/json"});
    expect_claims_at({1225s, 1235s, 1245s});
    const auto claim = platform.requests_to("POST", CLAIM).back();
    EXPECT_EQ(claim.bearer(), *secret(auth::ACCESS_TOKEN));
    EXPECT_EQ(claim.header("X-Client-Type"), "qir-desktop");
    EXPECT_EQ(claim.json(), (nlohmann::json{{"device_id", device_id(app)}, {"capabilities", {"site_jobs"}}}));
}

TEST_F(Worker, RunsOf401And500KeepTheTenSecondPace) {
    sign_in();
    platform.reply("POST", CLAIM, PlatformReply::json(500, {{"detail", "down"}}));
    start();
    expect_claims_at({25s, 35s, 45s});
    platform.reply("POST", CLAIM, PlatformReply::json(401, {{"detail", "expired"}}), false);
    expect_claims_at({55s, 65s, 75s});
    EXPECT_EQ(platform.count("POST", test::FakePlatform::REFRESH), 3u) << "each 401 refreshes the token";
}

TEST_F(Worker, NoTokenSkipsTheClaim) {
    start();
    advance_to(100s);
    EXPECT_EQ(claims(), 0u);
    sign_in();
    platform.reply("POST", CLAIM, {204, "", "application/json"});
    advance_to(110s);
    EXPECT_EQ(claims(), 1u);
}

TEST_F(Worker, The404WarningComesAtTheFirstTenthAndTwentiethReply) {
    test::LogCapture log;
    sign_in();
    platform.reply("POST", CLAIM, PlatformReply::json(404, {}));
    start();
    std::vector<std::size_t> warned_after;
    rt::Duration at = 25s;
    for (unsigned n = 1; n <= 21; ++n) {
        advance_to(at);
        ASSERT_EQ(claims(), n);
        const std::string text = log.text();
        std::size_t count = 0;
        for (auto pos = text.find("This device is not registered"); pos != std::string::npos; pos = text.find("This device is not registered", pos + 1))
            ++count;
        warned_after.push_back(count);
        at += worker_wait(n);
    }
    std::vector<std::size_t> expected(21, 0);
    for (unsigned n = 1; n <= 21; ++n) expected[n - 1] = n >= 20 ? 3 : n >= 10 ? 2 : 1;
    EXPECT_EQ(warned_after, expected);
    EXPECT_NE(log.text().find(fmt::format("device_id={} attempts=20", device_id(app))), std::string::npos);
}

nlohmann::json unsealed_job(const std::string& id) {
    return {{"id", id},          {"prompt", "tidy up"},   {"job_type", "prompt"}, {"client_slug", ""}, {"status", "pending"},
            {"priority", 1},     {"requires_approval", true}, {"plan_json", nullptr}, {"result_json", nullptr},
            {"response_text", ""}, {"error_message", ""},  {"created_at", "2026-01-01T00:00:00Z"}};
}

TEST_F(Worker, EveryClaimBodyLetsTheLoopGoOn) {
    test::LogCapture log;
    sign_in();
    // Unsealed jobs are refused once the legacy relay is off, so a handed-out job ends at once.
    ASSERT_TRUE(settings::write_string(app, "e2e_legacy_disabled", "true"));
    struct Case {
        const char* name;
        PlatformReply reply;
        std::optional<std::string> job;  // the job id handed out
    };
    const Case cases[] = {
        {"204", {204, "", "application/json"}, std::nullopt},
        {"blank", {200, " \n\t", "application/json"}, std::nullopt},
        {"bare", {200, unsealed_job("bare-1").dump(), "application/json"}, "bare-1"},
        {"wrapped", {200, nlohmann::json{{"job", unsealed_job("wrapped-1")}}.dump(), "application/json"}, "wrapped-1"},
        {"null job", {200, R"({"job": null})", "application/json"}, std::nullopt},
        {"empty object", {200, "{}", "application/json"}, std::nullopt},
        {"malformed", {200, R"({"job": {"id": "x")", "application/json"}, std::nullopt},
        {"null text field", {200, [] { auto j = unsealed_job("n"); j["response_text"] = nullptr; return j.dump(); }(), "application/json"},
         std::nullopt},
    };
    std::vector<PlatformReply> replies;
    for (const auto& c : cases) replies.push_back(c.reply);
    platform.reply_once("POST", CLAIM, replies);
    platform.reply("POST", CLAIM, {204, "", "application/json"});
    platform.reply("PATCH", "/api/qir/jobs/bare-1/status/", PlatformReply::json(200, {}));
    platform.reply("PATCH", "/api/qir/jobs/wrapped-1/status/", PlatformReply::json(200, {}));
    start();
    rt::Duration at = 25s;
    for (const auto& c : cases) {
        const std::size_t reports_before = reports().size();
        advance_to(at);
        ASSERT_EQ(claims(), static_cast<std::size_t>(&c - cases + 1)) << c.name;
        auto sent = reports();
        if (c.job) {
            ASSERT_EQ(sent.size(), reports_before + 1) << c.name;
            EXPECT_EQ(sent.back().path, fmt::format("/api/qir/jobs/{}/status/", *c.job));
            EXPECT_EQ(sent.back().json(), (nlohmann::json{{"status", "failed"}, {"error_message", REFUSED_UNSEALED}}));
            EXPECT_EQ(sent.back().header("X-QIR-Device"), device_id(app));
        } else {
            EXPECT_EQ(sent.size(), reports_before) << c.name;
        }
        at += 10s;
    }
    advance_to(at);
    EXPECT_EQ(claims(), std::size(cases) + 1) << "the loop goes on at the 10 s pace";
    EXPECT_NE(log.text().find("[jobs] Claimed a job but could not parse the response: {\"job\": {\"id\": \"x\""), std::string::npos);
    EXPECT_EQ(events_named("qir-job-failed").size(), 2u);
}

}  // namespace
}  // namespace qir::jobs

// Requests to the platform as the signed-in user against the fake platform: the platform
// tools' request with its one refresh, the refresh run after a worker's 401, the jobs list
// and the cancellation, and replies that never end.
#include "work/jobs.hpp"

#include "account/platform_fixture.hpp"
#include "engines/tool_calls/cloud_llm_exec.hpp"
#include "storage/keystore.hpp"
#include "work/job_workspace.hpp"

#include <fmt/format.h>

#include <functional>

namespace qir::jobs {
namespace {

using namespace std::chrono_literals;
using test::FakePlatform;
using test::PlatformReply;

class PlatformRequests : public test::PlatformFixture {
protected:
    void use_base(const std::string& base) { ASSERT_TRUE(settings::write_string(app, "api_base_url", base)); }
};

TEST_F(PlatformRequests, RequestsAreJoinedQueriedAndAnsweredAsTheTableSays) {
    sign_in();
    platform.reply("GET", "/api/qir/clients/", PlatformReply::json(200, {{"ok", 1}}));
    platform.reply("POST", "/api/social/posts/", PlatformReply::json(201, {{"made", true}}));
    platform.reply("GET", "/api/gone/", PlatformReply::json(404, {{"detail", "Not found."}}));
    struct Case {
        const char* base_suffix;
        const char* method;
        const char* path;
        std::optional<std::string> query;
        std::optional<nlohmann::json> body;
        const char* target;  // as it reached the platform; empty: nothing sent
        std::string result;  // the success text, or "!" and the failure text
    };
    const Case cases[] = {
        {"/", "get", "api/qir/clients/", std::nullopt, std::nullopt, "/api/qir/clients/", "HTTP 200 GET /api/qir/clients/\n{\"ok\":1}"},
        {"//", "GET", "/api/qir/clients/", "?limit=5", std::nullopt, "/api/qir/clients/?limit=5",
         "HTTP 200 GET /api/qir/clients/\n{\"ok\":1}"},
        {"", "GET", "/api/qir/clients/?a=1", "??limit=5", std::nullopt, "/api/qir/clients/?a=1&limit=5",
         "HTTP 200 GET /api/qir/clients/?a=1\n{\"ok\":1}"},
        {"", "GET", "/api/qir/clients/", "", std::nullopt, "/api/qir/clients/", "HTTP 200 GET /api/qir/clients/\n{\"ok\":1}"},
        {"", "post", "/api/social/posts/", std::nullopt, nlohmann::json{{"content", "hi"}}, "/api/social/posts/",
         "HTTP 201 POST /api/social/posts/\n{\"made\":true}"},
        {"", "GET", "/api/gone/", std::nullopt, std::nullopt, "/api/gone/", "!Torvan API GET /api/gone/ → HTTP 404: {\"detail\":\"Not found.\"}"},
        {"", "HEAD", "/api/qir/clients/", std::nullopt, std::nullopt, "", "!Unsupported HTTP method: HEAD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.method, c.path));
        use_base(platform.base_url() + c.base_suffix);
        const auto before = platform.requests().size();
        auto result = platform_api_request(app, c.method, c.path, c.query, c.body);
        if (c.result.starts_with('!')) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.result.substr(1));
        } else {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, c.result);
        }
        auto requests = platform.requests();
        if (std::string(c.target).empty()) {
            EXPECT_EQ(requests.size(), before) << "nothing is sent";
            continue;
        }
        ASSERT_EQ(requests.size(), before + 1);
        const auto& sent = requests.back();
        EXPECT_EQ(sent.target, c.target);
        EXPECT_EQ(sent.bearer(), *secret(auth::ACCESS_TOKEN));
        EXPECT_EQ(sent.header("X-QIR-Device"), device_id(app));
        EXPECT_EQ(sent.header("Content-Type"), "application/json");
        EXPECT_EQ(sent.header("X-Client-Type"), "");
        if (c.body) {
            EXPECT_EQ(sent.json(), *c.body);
        }
    }
}

TEST_F(PlatformRequests, AnUnauthorizedAnswerRefreshesOnceAndSendsAgain) {
    sign_in();
    platform.reply("GET", "/api/x/", PlatformReply::json(200, {{"fresh", true}}));
    const auto old_token = *secret(auth::ACCESS_TOKEN);
    platform.expire_access_tokens();
    auto result = platform_api_request(app, "GET", "/api/x/", std::nullopt, std::nullopt);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "HTTP 200 GET /api/x/\n{\"fresh\":true}");
    EXPECT_EQ(platform.count("POST", FakePlatform::REFRESH), 1u);
    auto sent = platform.requests_to("GET", "/api/x/");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bearer(), old_token);
    EXPECT_EQ(sent[1].bearer(), *secret(auth::ACCESS_TOKEN)) << "the new token was stored and used";
    EXPECT_NE(sent[1].bearer(), old_token);

    // A platform that answers 401 whatever the token: one refresh, one resend, then its answer.
    platform.reply("GET", "/api/always401/", PlatformReply::json(401, {{"detail", "no"}}), false);
    clock->advance(auth::REFRESH_REUSE_WINDOW + 1s);
    auto refused = platform_api_request(app, "GET", "/api/always401/", std::nullopt, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Torvan API GET /api/always401/ → HTTP 401: {\"detail\":\"no\"}");
    EXPECT_EQ(platform.count("GET", "/api/always401/"), 2u);
    EXPECT_EQ(platform.count("POST", FakePlatform::REFRESH), 2u);
}

TEST_F(PlatformRequests, AnUnauthorizedAnswerWithoutARefreshTokenIsTheAnswer) {
    sign_in();
    ASSERT_TRUE(keystore::remove_secret(auth::REFRESH_TOKEN));
    ASSERT_TRUE(keystore::set_secret(auth::REFRESH_TOKEN, ""));  // present but empty counts as none
    platform.expire_access_tokens();
    platform.reply("GET", "/api/x/", PlatformReply::json(200, {}));
    auto result = platform_api_request(app, "GET", "/api/x/", std::nullopt, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Torvan API GET /api/x/ → HTTP 401: ")) << result.error();
    EXPECT_EQ(platform.count("POST", FakePlatform::REFRESH), 0u);
    EXPECT_EQ(platform.count("GET", "/api/x/"), 1u);
}

TEST_F(PlatformRequests, WithoutATokenNothingIsSent) {
    auto result = platform_api_request(app, "GET", "/api/x/", std::nullopt, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), NOT_SIGNED_IN);
    EXPECT_TRUE(platform.requests().empty());
}

TEST_F(PlatformRequests, LongBodiesAreCutAtTwelveThousandCharacters) {
    sign_in();
    // Two-byte characters: the cut counts characters, not bytes.
    std::string exact;
    for (int i = 0; i < 12000; ++i) exact += "é";
    platform.reply("GET", "/api/exact/", {200, exact, "text/plain"});
    platform.reply("GET", "/api/long/", {200, exact + "x", "text/plain"});
    auto whole = platform_api_request(app, "GET", "/api/exact/", std::nullopt, std::nullopt);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, "HTTP 200 GET /api/exact/\n" + exact);
    auto cut = platform_api_request(app, "GET", "/api/long/", std::nullopt, std::nullopt);
    ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, "HTTP 200 GET /api/long/\n" + exact + "…[truncated]");
}

TEST_F(PlatformRequests, AnEmptyVaultTokenFallsBackToTheSettingsCopy) {
    ASSERT_TRUE(keystore::set_secret(auth::ACCESS_TOKEN, ""));
    EXPECT_FALSE(access_token(app));
    ASSERT_TRUE(settings::store_set(app, "auth_access_token", "from-settings"));
    EXPECT_EQ(access_token(app), "from-settings");
    ASSERT_TRUE(keystore::set_secret(auth::ACCESS_TOKEN, "from-vault"));
    EXPECT_EQ(access_token(app), "from-vault");
    EXPECT_EQ(store_string(app, "auth_access_token"), "from-settings");
    ASSERT_TRUE(settings::store_set(app, "not_text", 5));
    EXPECT_FALSE(store_string(app, "not_text"));
}

TEST_F(PlatformRequests, TheThirdFailedRefreshInARowEndsTheSession) {
    sign_in();
    platform.revoke_refresh_tokens();
    for (std::uint32_t failure = 1; failure <= 3; ++failure) {
        refresh_after_unauthorized(app, platform.base_url());
        EXPECT_EQ(auth::lock_refresh_state()->consecutive_failures, failure);
        EXPECT_EQ(events_named(auth::SESSION_EXPIRED_EVENT).size(), failure < 3 ? 0u : 1u) << failure;
        clock->advance(auth::backoff_after(failure) + 1s);
    }
    auto expired = events_named(auth::SESSION_EXPIRED_EVENT);
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(expired[0].payload_json), (nlohmann::json{{"reason", "refresh-failed"}, {"failures", 3}}));
    EXPECT_EQ(platform.count("POST", FakePlatform::REFRESH), 3u);
}

TEST_F(PlatformRequests, AGoodRefreshKeepsTheTokensInTheVaultOnly) {
    sign_in();
    ASSERT_TRUE(settings::store_set(app, "auth_access_token", "stale-access"));
    ASSERT_TRUE(settings::store_set(app, "auth_refresh_token", "stale-refresh"));
    const auto old_access = *secret(auth::ACCESS_TOKEN);
    refresh_after_unauthorized(app, platform.base_url());
    EXPECT_NE(*secret(auth::ACCESS_TOKEN), old_access);
    EXPECT_FALSE(stored("auth_access_token"));
    EXPECT_FALSE(stored("auth_refresh_token"));
    EXPECT_TRUE(events_named(auth::SESSION_EXPIRED_EVENT).empty());

    // Nothing to trade: nothing is asked.
    ASSERT_TRUE(keystore::remove_secret(auth::REFRESH_TOKEN));
    clock->advance(auth::REFRESH_REUSE_WINDOW + 1s);
    refresh_after_unauthorized(app, platform.base_url());
    EXPECT_EQ(platform.count("POST", FakePlatform::REFRESH), 1u);
}

TEST_F(PlatformRequests, ThePlatformToolsGoThroughTheRequest) {
    sign_in();
    platform.reply("GET", "/api/subscribers/", PlatformReply::json(200, {{"count", 3}}));
    platform.reply("DELETE", "/api/subscribers/7/", PlatformReply::json(204, nullptr));
    auto read = cloud_llm::execute_tool(app, "torvan_read", {{"path", "/api/subscribers/"}, {"query", "page=2"}}, "chat-1");
    ASSERT_EQ(read.kind, cloud_llm::ToolRun::Kind::Done) << read.text;
    EXPECT_EQ(read.text, "HTTP 200 GET /api/subscribers/\n{\"count\":3}");
    EXPECT_EQ(platform.requests_to("GET", "/api/subscribers/").back().target, "/api/subscribers/?page=2");
    auto wrote = cloud_llm::run_builtin_tool("torvan_write", {{"method", "DELETE"}, {"path", "/api/subscribers/7/"}}, "chat-1", app);
    ASSERT_EQ(wrote.kind, cloud_llm::ToolRun::Kind::Done) << wrote.text;
    EXPECT_EQ(platform.count("DELETE", "/api/subscribers/7/"), 1u);
    // The path check still comes first.
    const auto before = platform.requests().size();
    auto away = cloud_llm::run_builtin_tool("torvan_read", {{"path", "//evil.example/x"}}, "chat-1", app);
    EXPECT_EQ(away.kind, cloud_llm::ToolRun::Kind::Failed);
    EXPECT_EQ(platform.requests().size(), before);
}

// ---- the jobs view ----

nlohmann::json job_fixture(const std::string& id, nlohmann::json changes = nlohmann::json::object()) {
    nlohmann::json job = {{"id", id},          {"prompt", "do it"},         {"job_type", "prompt"},  {"client_slug", "acme"},
                          {"status", "queued"}, {"priority", 1},             {"requires_approval", true}, {"plan_json", nullptr},
                          {"result_json", nullptr}, {"response_text", ""},   {"error_message", ""},   {"created_at", "2026-01-01T00:00:00Z"},
                          {"e2e", 0},          {"workspace_id", "w1"},      {"workspace_name", "Site"}, {"site_domain", "example.com"}};
    job.update(changes);
    return job;
}

TEST_F(PlatformRequests, TheJobsListShowsWhereEachJobCameFrom) {
    sign_in();
    const nlohmann::json list = nlohmann::json::array({
        job_fixture("plain"),
        job_fixture("own", {{"job_type", PLATFORM_JOB_TYPE}}),
        job_fixture("odd-seal", {{"e2e", 1}}),
        // Sealed for a phone this desktop has no session with: nothing opens.
        job_fixture("sealed", {{"e2e", 2}, {"prompt", "not-an-envelope"}, {"response_text", "sealed-reply"}, {"error_message", "  "},
                               {"plan_json", {{"config_id", 7}}}}),
    });
    platform.reply("GET", "/api/qir/jobs/", {200, list.dump(), "application/json"});
    struct Case {
        bool legacy_off;
        std::vector<std::string> origins;
    };
    for (const Case& c : {Case{false, {"phone_legacy", "platform", "refused", "phone"}}, Case{true, {"refused", "platform", "refused", "phone"}}}) {
        if (c.legacy_off) {
            ASSERT_TRUE(settings::write_string(app, "e2e_legacy_disabled", "true"));
        }
        auto jobs = get_pending_jobs(app);
        ASSERT_TRUE(jobs) << jobs.error();
        ASSERT_EQ(jobs->size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*jobs)[i]["origin"], c.origins[i]) << i << " legacy off " << c.legacy_off;
        const auto& sealed = (*jobs)[3];
        EXPECT_EQ(sealed["prompt"], SEALED_PROMPT_UNREADABLE);
        EXPECT_EQ(sealed["response_text"], SEALED_TEXT_UNREADABLE);
        EXPECT_EQ(sealed["error_message"], "  ") << "a blank field is left as it came";
        EXPECT_EQ(sealed["plan_json"], (nlohmann::json{{"config_id", 7}})) << "plans are never opened";
        EXPECT_EQ((*jobs)[0]["prompt"], "do it");
    }
    std::vector<std::string> keys;
    auto jobs = get_pending_jobs(app);
    for (const auto& [key, value] : (*jobs)[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "prompt", "job_type", "client_slug", "status", "priority", "requires_approval",
                                              "plan_json", "result_json", "response_text", "error_message", "created_at", "e2e",
                                              "origin", "workspace_id", "workspace_name", "site_domain"}));
    auto sent = platform.requests_to("GET", "/api/qir/jobs/").back();
    EXPECT_EQ(sent.header("X-Client-Type"), "qir-desktop");
    EXPECT_EQ(sent.header("X-QIR-Device"), "");
    EXPECT_EQ(sent.target, "/api/qir/jobs/");
}

TEST_F(PlatformRequests, AJobsReplyThatIsNotAListOfJobsFailsTheListing) {
    sign_in();
    auto with_key_twice = std::string(R"([{"id":"a","id":"b"}])");
    auto null_reply = job_fixture("n");
    null_reply["response_text"] = nullptr;
    auto wide = job_fixture("w");
    wide["e2e"] = 256;
    auto missing = job_fixture("m");
    missing.erase("created_at");
    struct Case {
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {"[]", ""},
        {R"({"jobs":[]})", "Failed to parse jobs response: invalid type: a map, expected a sequence"},
        {nlohmann::json::array({null_reply}).dump(), "Failed to parse jobs response: invalid type: null, expected a string"},
        {with_key_twice, "Failed to parse jobs response: duplicate field `id`"},
        {nlohmann::json::array({wide}).dump(), "Failed to parse jobs response: invalid value: integer `256`, expected u8"},
        {nlohmann::json::array({missing}).dump(), "Failed to parse jobs response: missing field `created_at`"},
    };
    for (const auto& c : cases) {
        platform.reply("GET", "/api/qir/jobs/", {200, c.body, "application/json"});
        auto jobs = get_pending_jobs(app);
        if (c.error.empty()) {
            ASSERT_TRUE(jobs) << jobs.error();
            EXPECT_EQ(jobs->dump(), "[]");
        } else {
            ASSERT_FALSE(jobs) << c.body;
            EXPECT_EQ(jobs.error(), c.error);
        }
    }
    // A 401 is reported like any status, with no refresh.
    platform.expire_access_tokens();
    auto refused = get_pending_jobs(app);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Failed to fetch jobs (401 Unauthorized): ")) << refused.error();
    EXPECT_EQ(platform.count("POST", FakePlatform::REFRESH), 0u);
}

// Each reader of the platform stops an endless reply at its limit and says the reply was too large.
TEST_F(PlatformRequests, AReplyThatNeverEndsFailsAsTooLarge) {
    sign_in();
    const PlatformReply endless{200, "[" + std::string(1 << 16, ' '), "application/json", {}, true};
    platform.reply("GET", "/api/qir/jobs/", endless);
    platform.reply("GET", "/api/qir/clients/", endless);
    platform.reply("POST", job_workspace::PUBLISH_PATH, endless);
    auto error_of = [](const auto& result) -> std::optional<std::string> {
        if (result) return std::nullopt;
        return result.error();
    };
    struct Case {
        const char* reader;
        std::function<std::optional<std::string>()> read;  // the failure; nothing on success
        std::string error;
    };
    const std::string too_large(PLATFORM_REPLY_TOO_LARGE);
    const Case cases[] = {
        {"the jobs list", [&] { return error_of(get_pending_jobs(app)); }, "Request failed: " + too_large},
        {"a platform tool", [&] { return error_of(platform_api_request(app, "GET", "/api/qir/clients/", std::nullopt, std::nullopt)); },
         "Torvan API request failed: " + too_large},
        {"the publication",
         [&] {
             return error_of(job_workspace::send_publish(platform.base_url(), *secret(auth::ACCESS_TOKEN), device_id(app),
                                                         nlohmann::ordered_json::object()));
         },
         too_large},
    };
    for (const Case& c : cases) {
        auto error = c.read();
        ASSERT_TRUE(error) << c.reader << " read the reply";
        EXPECT_EQ(*error, c.error) << c.reader;
    }
}

TEST_F(PlatformRequests, ARecordMayComeAsTheArrayOfItsValues) {
    auto job = job_fixture("arr");
    nlohmann::json values = nlohmann::json::array();
    for (const char* key : {"id", "prompt", "job_type", "client_slug", "status", "priority", "requires_approval", "plan_json",
                            "result_json", "response_text", "error_message", "created_at"})
        values.push_back(job[key]);
    auto read = read_job(values);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->id, "arr");
    EXPECT_EQ(read->created_at, "2026-01-01T00:00:00Z");
    auto claim = read_claim_response(R"({"job":null,"extra":1})");
    ASSERT_TRUE(claim);
    EXPECT_FALSE(*claim);
    auto twice = read_claim_response(R"({"job":null,"job":null})");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "duplicate field `job`");
}

TEST(JobRecord, EndpointsBodiesAndEventsForTheWorker) {
    EXPECT_EQ(claim_url("https://p.example//"), "https://p.example/api/qir/jobs/claim/");
    EXPECT_EQ(jobs_list_url("https://p.example"), "https://p.example/api/qir/jobs/");
    EXPECT_EQ(job_url("https://p.example/", "a/b"), "https://p.example/api/qir/jobs/a%2Fb/");
    EXPECT_EQ(job_status_url("https://p.example", "j 1"), "https://p.example/api/qir/jobs/j%201/status/");
    EXPECT_FALSE(job_status_url("https://p.example", "."));
    EXPECT_EQ(claim_body("dev-1").dump(), R"({"device_id":"dev-1","capabilities":["site_jobs"]})");
    EXPECT_EQ(status_body("executing").dump(), R"({"status":"executing"})");
    EXPECT_EQ(status_body("failed", std::nullopt, "no").dump(), R"({"status":"failed","error_message":"no"})");
    EXPECT_EQ(status_body("completed", "done").dump(), R"({"status":"completed","response_text":"done"})");

    // A sealed job's event carries the prompt the worker opened, never the envelope.
    auto job = read_job(nlohmann::json{{"id", "j9"}, {"prompt", "{\"v\":2}"}, {"job_type", "prompt"}, {"client_slug", "acme"},
                                       {"status", "pending"}, {"priority", 3}, {"requires_approval", false}, {"plan_json", nullptr},
                                       {"result_json", nullptr}, {"response_text", ""}, {"error_message", ""},
                                       {"created_at", "2026-02-01T10:00:00Z"}, {"e2e", 2}, {"site_domain", "shop.example"}});
    ASSERT_TRUE(job) << job.error();
    EXPECT_EQ(job_received_payload(*job).dump(),
              R"({"id":"j9","prompt":"{\"v\":2}","job_type":"prompt","requires_approval":false,"client_slug":"acme",)"
              R"("created_at":"2026-02-01T10:00:00Z","origin":null,"site_domain":"shop.example"})");
    job->prompt = "tidy the shop";
    job->source = JobSource::Phone;
    auto received = job_received_payload(*job);
    EXPECT_EQ(received["prompt"], "tidy the shop");
    EXPECT_EQ(received["origin"], "phone");
    EXPECT_EQ(job_progress_payload("j9", "awaiting_approval", "Waiting").dump(),
              R"({"id":"j9","status":"awaiting_approval","response_text":"Waiting"})");
    EXPECT_EQ(job_completed_payload("j9", "all done").dump(), R"({"id":"j9","response_text":"all done"})");
    EXPECT_EQ(job_failed_payload("j9", "refused").dump(), R"({"id":"j9","error_message":"refused"})");
}

TEST_F(PlatformRequests, CancellingSendsOnePatchForOneJob) {
    sign_in();
    platform.reply("PATCH", "/api/qir/jobs/a/b?c/status/", PlatformReply::json(200, {{"ok", true}}));
    ASSERT_TRUE(cancel_job(app, "a/b?c"));
    auto sent = platform.requests_to("PATCH", "/api/qir/jobs/a/b?c/status/");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/api/qir/jobs/a%2Fb%3Fc/status/") << "the id stays one segment";
    EXPECT_EQ(sent[0].json(), (nlohmann::json{{"status", "cancelled"}}));
    EXPECT_EQ(sent[0].header("X-Client-Type"), "qir-desktop");
    EXPECT_EQ(sent[0].header("X-QIR-Device"), device_id(app));
    EXPECT_EQ(sent[0].bearer(), *secret(auth::ACCESS_TOKEN));

    platform.reply("PATCH", "/api/qir/jobs/nope/status/", PlatformReply::json(404, {{"detail", "Not found."}}));
    auto unknown = cancel_job(app, "nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), R"(Failed to cancel job (404 Not Found): {"detail":"Not found."})");

    const auto before = platform.requests().size();
    EXPECT_FALSE(cancel_job(app, ".."));
    EXPECT_EQ(platform.requests().size(), before) << "a dot-only id is not sent";

    platform.expire_access_tokens();
    auto expired = cancel_job(app, "x");
    ASSERT_FALSE(expired);
    EXPECT_TRUE(expired.error().starts_with("Failed to cancel job (401 Unauthorized): "));
    EXPECT_EQ(platform.count("POST", FakePlatform::REFRESH), 0u);
}

}  // namespace
}  // namespace qir::jobs

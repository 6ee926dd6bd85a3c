// A remote job on a site: the site's WordPress connection is the SDK's scripted MCP server
// from npm on loopback (streamable HTTP), configured as "wordpress-site@shop.example". A call
// held open on that connection keeps the job waiting on the manual clock; released in time the
// job runs with its site scope; a refusal the engine met ends it with "I stopped here. …".
#include "work/jobs.hpp"

#include "account/platform_fixture.hpp"
#include "engines/cli/cli_llm.hpp"
#include "engines/tool_calls/denials.hpp"
#include "mcp/mcp.hpp"
#include "mcp/mcp_supervision.hpp"
#include "storage/clients.hpp"
#include "support/mcp_peers.hpp"
#include "turns/run_scope.hpp"
#include "work/jobs_run.hpp"
#include "work/task_world.hpp"

#include <fmt/format.h>

#include <future>
#include <thread>

namespace qir::jobs {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* SITE = "shop.example";
constexpr const char* SERVER = "wordpress-site@shop.example";

class SiteJob : public test::PlatformFixture {
protected:
    void SetUp() override {
        PlatformFixture::SetUp();
        if (!fs::exists(test::scripted_server())) GTEST_SKIP() << "tests/peers/mcp is not installed (scripts/setup.sh)";
        sign_in();
        wordpress = std::make_unique<test::NodeServer>(test::scripted_server(), std::vector<std::string>{"http"});
        const int port = wordpress->listening_port();
        ASSERT_GT(port, 0);
        url = fmt::format("http://127.0.0.1:{}/mcp", port);
        ASSERT_TRUE(settings::write_string(app, clients::connected_sites_key("42"), clients::connected_sites_json({{SITE, "Shop", "c1", 1}})));
        nlohmann::json servers = nlohmann::json::array({{{"id", SERVER}, {"enabled", true}, {"transport", "http"}, {"url", url}}});
        ASSERT_TRUE(settings::store_set(app, "qir_settings", nlohmann::json{{"mcpServers", servers}}.dump()));
        app.state().manage(servers_state);
        engine->install(app);
    }
    void TearDown() override {
        // Whatever is still waiting runs out on the clock: the run, then the held calls.
        for (int i = 0; i < 5000 && running.valid() && running.wait_for(1ms) != std::future_status::ready; ++i) clock->advance(1s);
        clock->advance(300s);
        for (auto& call : held_calls) call.wait();
        // The reconcile that a released scope starts in the background ends before the app goes.
        for (int i = 0; i < 5000; ++i) {
            auto pool = rt::task_pool_stats();
            if (pool.idle + pool.sleeping >= pool.threads) break;
            std::this_thread::sleep_for(1ms);
        }
        if (servers_state) test::stop_live_servers(*servers_state);
        PlatformFixture::TearDown();
    }

    static QIRJob site_job(const std::string& id) {
        QIRJob job;
        job.id = id;
        job.prompt = "Publish the summer sale page";
        job.job_type = "prompt";
        job.client_slug = "acme";
        job.site_domain = SITE;
        job.source = JobSource::Phone;
        return job;
    }
    void start(const QIRJob& job) {
        auto done = std::make_shared<std::promise<Result<std::string>>>();
        running = done->get_future();
        rt::spawn([this, job, done] { done->set_value(run_job(app, job, std::nullopt, std::string(SITE))); });
    }
    // A "hold" call on a connection of its own to the site's server, in flight until released
    // or until its own time limit on the clock.
    test::HoldPipes& hold() {
        pipes.push_back(std::make_unique<test::HoldPipes>(dir.path(), fmt::format("hold-{}", pipes.size())));
        auto* held = pipes.back().get();
        mcp::McpServerConfig config;
        config.id = SERVER;
        config.name = "Shop";
        config.transport = "http";
        config.url = url;
        auto ready = std::make_shared<std::promise<void>>();
        auto connected = ready->get_future();
        held_calls.push_back(std::async(std::launch::async, [this, config, held, ready] {
            auto live = mcp::connect_server(app, config);
            ready->set_value();
            if (live) (void)mcp::call_tool(*live, "hold", held->arguments());
        }));
        connected.wait();
        EXPECT_TRUE(held->wait_started());
        return *held;
    }
    // Moves the clock a quarter second at a time while the run sleeps; `at` sees each moment.
    Result<std::string> finish(const std::function<void(rt::Duration)>& at = {}) {
        for (int i = 0; i < 200000; ++i) {
            if (running.wait_for(0s) == std::future_status::ready) return running.get();
            if (rt::task_pool_stats().sleeping == 0) {
                std::this_thread::sleep_for(200us);
                continue;
            }
            clock->advance(SITE_WAIT_STEP);
            elapsed += SITE_WAIT_STEP;
            if (at) at(elapsed);
            for (int spin = 0; spin < 5 && rt::task_pool_stats().sleeping != 0; ++spin) std::this_thread::sleep_for(200us);
        }
        return fail("still running");
    }

    std::shared_ptr<mcp::McpState> servers_state = std::make_shared<mcp::McpState>();
    std::shared_ptr<test::EngineDouble> engine = std::make_shared<test::EngineDouble>();
    std::unique_ptr<test::NodeServer> wordpress;
    std::string url;
    std::vector<std::unique_ptr<test::HoldPipes>> pipes;
    std::vector<std::future<void>> held_calls;
    std::future<Result<std::string>> running;
    rt::Duration elapsed{0};
};

TEST_F(SiteJob, ACallHeldForMinutesMakesTheJobBusyAfterThreeAttempts) {
    hold();
    ASSERT_EQ(mcp::WORDPRESS_CALLS_IN_FLIGHT.load(), 1u);
    start(site_job("s1"));
    // Each held call ends at its own limit on the clock (120 s); a fresh one is started before
    // that, so a call stays in flight the whole time.
    bool second = false, third = false;
    auto reply = finish([&](rt::Duration now) {
        if (now >= 100s && !second) second = (hold(), true);
        if (now >= 200s && !third) third = (hold(), true);
    });
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Not run: QIR was busy with a WordPress change on this computer for several minutes. Send the job again.");
    EXPECT_GE(elapsed, 3 * SITE_ATTEMPT_LIMIT + 2 * SITE_ATTEMPT_GAP);
    EXPECT_LT(elapsed, 3 * SITE_ATTEMPT_LIMIT + 3 * SITE_ATTEMPT_GAP) << "no fourth attempt";
    EXPECT_FALSE(run_scope::running_job()) << "a site job that waited in vain leaves no scope";
    EXPECT_FALSE(engine->call_of("remote-job-s1"));
}

TEST_F(SiteJob, ReleasedInTimeItRunsInTheSitesScopeAndTheScopeGoesAfter) {
    auto& held = hold();
    start(site_job("s2"));
    std::optional<run_scope::RunningJob> scope_during;
    engine->answer("remote-job-s2", std::string("Published."), [&](const std::string&) { scope_during = run_scope::running_job(); });
    bool released = false;
    auto reply = finish([&](rt::Duration now) {
        if (now >= 10s && !released) {
            held.release();
            released = true;
            for (int i = 0; i < 2000 && mcp::WORDPRESS_CALLS_IN_FLIGHT.load() != 0; ++i) std::this_thread::sleep_for(1ms);
        }
    });
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "Published.");
    ASSERT_TRUE(scope_during);
    EXPECT_EQ(scope_during->key, "remote-job-s2");
    EXPECT_EQ(scope_during->site_domain, SITE);
    EXPECT_FALSE(run_scope::running_job());
    auto call = engine->call_of("remote-job-s2");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->folder, (dir.path() / "claude-scratch").string());
    EXPECT_NE(call->request.system.find(" Site: shop.example. Work only through this site's WordPress connection; there is no code workspace for this job."),
              std::string::npos);
    EXPECT_FALSE(tasks::conversation_folder("remote-job-s2")) << "the folder binding goes with the run";
}

TEST_F(SiteJob, ARefusalMetDuringTheRunEndsItWithIStoppedHere) {
    start(site_job("s3"));
    engine->answer("remote-job-s3", std::string("Done, I think."),
                   [](const std::string&) { denials::store_denial("remote-job-s3", denials::DeniedTool{"wp_publish_post", 0}); });
    auto reply = finish();
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("I stopped here")) << reply.error();
    EXPECT_NE(reply.error().find("wp_publish_post"), std::string::npos);
}

}  // namespace
}  // namespace qir::jobs

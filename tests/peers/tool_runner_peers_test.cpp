// The catalogue tool runner behind qir_run_tool and qir_read_tool against the real reference
// server (server-everything over stdio): the server is started on demand from the catalogue,
// reads run at once, changes wait for the desktop's answer, and a refusal reaches the model
// and the tool-runner denial store.
#include "engines/tool_calls/catalog_runner.hpp"

#include "engines/tool_calls/cloud_llm_approval.hpp"
#include "engines/tool_calls/denials.hpp"
#include "mcp/mcp.hpp"
#include "mcp/mcp_config.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/db_schema.hpp"
#include "storage/settings.hpp"
#include "support/mcp_peers.hpp"
#include "support/temp_dir.hpp"
#include "tools/approval_actions.hpp"
#include "tools/approval_gate.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <future>

namespace qir::catalog_runner {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ToolRunner : public ::testing::Test {
protected:
    void SetUp() override {
        rt::set_clock(clock);
        auto conn = db::open_encrypted(dir.path() / "qir_cache.db", "");
        ASSERT_TRUE(conn) << conn.error().message;
        ASSERT_TRUE(db::migrate_schema(conn->get()));
        db::manage(app, std::move(*conn));
        app.state().manage(queue);
        app.state().manage(servers);
        m_listener = app.events().listen([this](const shell::Event& event) {
            {
                std::lock_guard guard(m_lock);
                if (event.name == "approval-requested") m_requested.push_back(json::parse(event.payload_json)["id"]);
            }
            m_changed.notify_all();
        });
        if (!fs::exists(test::everything_server())) return;
        json document = {{"mcpServers", {{{"id", "everything"}, {"enabled", true}, {"command", "node"},
                                          {"args", {test::everything_server().string(), "stdio"}}}}}};
        ASSERT_TRUE(settings::write_string(app, "qir_settings", document.dump()));
    }
    void TearDown() override {
        app.events().unlisten(m_listener);
        test::stop_live_servers(*servers);
        rt::set_clock(nullptr);
    }

    Result<std::string> run(json args, bool read_only, std::optional<denials::DeniedTool>* denied = nullptr) {
        return tool_runner(app, RunnerRequest{&args, read_only, "conv-runner", denied});
    }
    // The action id of the next request the runner announces.
    std::optional<std::string> next_request() {
        std::unique_lock guard(m_lock);
        if (!m_changed.wait_for(guard, std::chrono::seconds(60), [&] { return !m_requested.empty(); })) return std::nullopt;
        std::string id = m_requested.front();
        m_requested.erase(m_requested.begin());
        return id;
    }
    Result<std::string> finish(std::future<Result<std::string>>& pending) {
        for (int i = 0; i < 2000; ++i) {
            if (pending.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) return pending.get();
            clock->advance(cloud_llm::APPROVAL_POLL);
            rt::settle();
        }
        return fail(std::string("the runner did not finish"));
    }
    std::size_t requested() {
        std::lock_guard guard(m_lock);
        return m_requested.size();
    }

    test::TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<approval_gate::ApprovalQueueState> queue = std::make_shared<approval_gate::ApprovalQueueState>();
    std::shared_ptr<mcp::McpState> servers = std::make_shared<mcp::McpState>();

private:
    std::mutex m_lock;  // guards m_requested
    std::condition_variable m_changed;
    std::vector<std::string> m_requested;
    std::uint64_t m_listener = 0;
};

TEST_F(ToolRunner, RefusalsBeforeAnyServerIsTouched) {
    struct Case {
        json args;
        std::string text;
    } cases[] = {
        {json{{"tool", "   "}}, "Provide `tool`: the exact name of a tool from qir_find_tools."},
        {json{{"tool", 5}}, "Provide `tool`: the exact name of a tool from qir_find_tools."},
        {json::object(), "Provide `tool`: the exact name of a tool from qir_find_tools."},
        {json{{"tool", " qir_read_tool "}}, "`qir_read_tool` cannot be invoked through a runner. Call it directly."},
        {json{{"tool", "no_such_tool"}},
         "'no_such_tool' isn't in QIR's tool catalog. Call qir_find_tools to see what's available and use the exact name it returns."},
    };
    for (const Case& c : cases) {
        auto answer = run(c.args, false);
        ASSERT_FALSE(answer) << c.args.dump();
        EXPECT_EQ(answer.error(), c.text);
    }
    EXPECT_EQ(requested(), 0u);
}

TEST_F(ToolRunner, ReadsRunAtOnceAndChangesWaitForTheDesktop) {
    if (!fs::exists(test::everything_server())) GTEST_SKIP() << "tests/peers/mcp is not installed (scripts/setup.sh)";
    ASSERT_TRUE(mcp::ensure_server_running(app, "everything"));  // writes the catalogue

    auto echoed = run(json{{"tool", "echo"}, {"arguments", {{"message", "hello"}}}}, true);
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(*echoed, "Echo: hello");
    EXPECT_EQ(requested(), 0u) << "a read that needs no approval shows no card";

    auto invalid = run(json{{"tool", "echo"}, {"arguments", {{"message", 5}}}}, false);
    ASSERT_FALSE(invalid);
    EXPECT_TRUE(invalid.error().starts_with("`echo` was not run and no approval was asked")) << invalid.error();

    auto read_only = run(json{{"tool", "toggle-simulated-logging"}}, true);
    ASSERT_FALSE(read_only);
    EXPECT_TRUE(read_only.error().starts_with("'toggle-simulated-logging' needs the user's approval (it may change something), so it cannot "
                                              "run through qir_read_tool"));
    EXPECT_EQ(requested(), 0u);

    // Declined: the model gets the refusal text and the conversation remembers it.
    auto declined = std::async(std::launch::async, [&] {
        return run_catalog_tool(app, json{{"tool", "toggle-simulated-logging"}}, false, "conv-runner");
    });
    auto id = next_request();
    ASSERT_TRUE(id);
    EXPECT_TRUE(approval_actions::reject(app, *id));
    auto refused = finish(declined);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), denials::approval_denied_text(denials::DeniedTool{"toggle-simulated-logging", 0}));
    {
        auto store = denials::lock_denial_store(denials::DenialStoreKind::ToolRunner);
        EXPECT_EQ(denials::take_denial(*store, "conv-runner"), (denials::DeniedTool{"toggle-simulated-logging", 0}));
    }

    // Approved on the desktop: the approver runs the call, and the runner hands back its result
    // without running it again.
    std::optional<denials::DeniedTool> denied;
    auto approved = std::async(std::launch::async, [&] { return run(json{{"tool", "toggle-simulated-logging"}}, false, &denied); });
    id = next_request();
    ASSERT_TRUE(id);
    ASSERT_TRUE(approval_actions::approve(app, *id, std::nullopt));
    auto ran = finish(approved);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_NE(ran->find("logging"), std::string::npos) << *ran;
    EXPECT_FALSE(denied);
}

}  // namespace
}  // namespace qir::catalog_runner

// The approval queue and the desktop's answers to it: one pending approval per run, the
// marks a waiting request finds, and the approve-check table in its order, with the audit
// rows in a real database file.
#include "tools/approval_actions.hpp"

#include "account/site_scope.hpp"
#include "mcp/shim_launch.hpp"
#include "mcp/update_hold.hpp"
#include "protection/app_lock.hpp"
#include "protection/local_auth.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/audit.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/settings.hpp"
#include "support/proc_files.hpp"
#include "support/build_paths.hpp"
#include "support/temp_dir.hpp"
#include "tools/approval_gate.hpp"
#include "turns/chat_turn.hpp"
#include "turns/run_scope.hpp"
#include "update/app_update.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <future>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qir::approval_actions {
namespace {

using approval_gate::PendingApproval;

class Approvals : public ::testing::Test {
protected:
    void SetUp() override {
        rt::set_clock(clock);
        run_scope::set_active_site(std::nullopt);
        auto conn = db::open_encrypted(dir.path() / "qir_cache.db", "");
        ASSERT_TRUE(conn) << conn.error().message;
        database = db::manage(app, std::move(*conn));
        app.state().manage(queue);
        m_listener = app.events().listen([this](const shell::Event& event) {
            std::lock_guard guard(m_lock);
            m_events.push_back(event);
        });
    }
    void TearDown() override {
        app.events().unlisten(m_listener);
        app_lock::LOCKED.store(false);
        app_update::set_update_hold(std::nullopt);
        run_scope::set_active_site(std::nullopt);
        approval_gate::set_phone_link({});
        rt::set_clock(nullptr);
    }

    PendingApproval entry(std::string id, std::string run, std::string tool, std::optional<std::string> site = std::nullopt) {
        PendingApproval approval;
        approval.id = std::move(id);
        approval.conversation_id = std::move(run);
        approval.tool_name = std::move(tool);
        approval.site_domain = std::move(site);
        return approval;
    }
    void pend(PendingApproval approval) { ASSERT_FALSE(approval_gate::enqueue(*queue, std::move(approval))); }
    bool pending(const std::string& id) {
        return approval_gate::is_pending(*queue->pending.lock(), id);
    }
    // (target, detail, outcome) of every "approval_decision" row, oldest first.
    std::vector<std::vector<std::string>> decisions() {
        audit::drain_deferred(std::chrono::seconds(5));
        auto held = database->lock();
        std::vector<std::vector<std::string>> rows;
        for (const auto& row : audit::read_chain(held))
            if (row.action_type == "approval_decision") rows.push_back({row.target, row.detail, row.outcome});
        return rows;
    }
    std::vector<std::string> event_names() {
        std::lock_guard guard(m_lock);
        std::vector<std::string> names;
        for (const auto& event : m_events) names.push_back(event.name);
        return names;
    }
    Result<nlohmann::json> command(Result<nlohmann::json> (*body)(shell::App&, const shell::Args&), nlohmann::json args,
                                   std::string name) {
        shell::Payload payload = std::move(args);
        return body(app, shell::Args(std::move(name), payload));
    }

    test::TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<db::DbState> database;
    std::shared_ptr<approval_gate::ApprovalQueueState> queue = std::make_shared<approval_gate::ApprovalQueueState>();

private:
    std::mutex m_lock;  // guards m_events
    std::vector<shell::Event> m_events;
    std::uint64_t m_listener = 0;
};

TEST_F(Approvals, OnePendingApprovalPerRun) {
    pend(entry("a1", "conv-1", "qir_open_app"));
    auto refused = approval_gate::enqueue(*queue, entry("a2", "conv-1", "qir_type_text"));
    EXPECT_EQ(refused, "qir_open_app") << "the second request of a run names the tool the run waits on";
    EXPECT_FALSE(pending("a2"));
    // Another run may wait on the same tool at the same time.
    pend(entry("a3", "conv-2", "qir_open_app"));
    EXPECT_TRUE(pending("a1"));
    EXPECT_TRUE(pending("a3"));
}

TEST_F(Approvals, MarksLeftForTheWaitingRequest) {
    pend(entry("a1", "conv-1", "tool_a"));
    pend(entry("a2", "conv-2", "tool_b"));
    EXPECT_EQ(approval_gate::reject(*queue, "a1"), "tool_a");
    EXPECT_TRUE(queue->rejected.lock()->contains("a1"));
    EXPECT_FALSE(pending("a1"));
    EXPECT_EQ(approval_gate::reject(*queue, "a1"), std::nullopt) << "a second reject finds nothing";

    EXPECT_TRUE(approval_gate::withdraw(*queue, "a2"));
    EXPECT_FALSE(approval_gate::withdraw(*queue, "a2"));
    EXPECT_TRUE(queue->withdrawn.lock()->contains("a2"));
    EXPECT_FALSE(queue->rejected.lock()->contains("a2"));
    EXPECT_TRUE(event_names().empty()) << "a plain withdraw announces nothing; its caller does";
}

TEST_F(Approvals, WithdrawForARunAnnouncesEachOnce) {
    approval_gate::withdraw_for_run(app, "conv-none");
    EXPECT_TRUE(event_names().empty());
    pend(entry("g1", "cli-gateway", "tool_a"));
    pend(entry("c1", "conv-1", "tool_b"));
    approval_gate::withdraw_for_run(app, "cli-gateway");
    EXPECT_FALSE(pending("g1"));
    EXPECT_TRUE(pending("c1"));
    EXPECT_EQ(event_names(), std::vector<std::string>{"approval-expired"});
}

TEST_F(Approvals, DroppedWaiterLeavesNoMarks) {
    pend(entry("a1", "conv-1", "tool_a"));
    approval_gate::withdraw_on_cancel(app, "a1");
    EXPECT_FALSE(pending("a1"));
    EXPECT_TRUE(queue->withdrawn.lock()->empty());
    EXPECT_TRUE(queue->rejected.lock()->empty());
    EXPECT_EQ(event_names(), std::vector<std::string>{"approval-expired"});
    // A finished result nobody will read goes; a running one stays for its approver.
    (*queue->results.lock())["done"] = approval_gate::Finished{"ok", false};
    (*queue->results.lock())["busy"] = approval_gate::Running{};
    approval_gate::withdraw_on_cancel(app, "done");
    approval_gate::withdraw_on_cancel(app, "busy");
    EXPECT_FALSE(queue->results.lock()->contains("done"));
    EXPECT_TRUE(queue->results.lock()->contains("busy"));
    EXPECT_EQ(event_names().size(), 1u) << "ids that were not pending are not announced";
}

TEST_F(Approvals, SiteMismatchText) {
    auto for_site = entry("a", "c", "t", "shop.example");
    EXPECT_FALSE(approval_gate::site_mismatch(entry("a", "c", "t"), std::string("other.example")));
    EXPECT_FALSE(approval_gate::site_mismatch(for_site, std::string("shop.example")));
    EXPECT_EQ(approval_gate::site_mismatch(for_site, std::string("blog.example")),
              "This change is for shop.example. QIR is working on blog.example now, so it was not run. Switch back to "
              "shop.example and ask again.");
    EXPECT_EQ(approval_gate::site_mismatch(for_site, std::nullopt),
              "This change is for shop.example. QIR is working on no site now, so it was not run. Switch back to "
              "shop.example and ask again.");
}

// The checks in their order: each refusal leaves the request pending and writes its own row
// (or none).
TEST_F(Approvals, ApproveCheckTable) {
    struct Case {
        const char* name;
        std::function<void(Approvals&)> arrange;
        PendingApproval request;
        std::optional<std::string> token;
        std::string error;
        std::vector<std::vector<std::string>> audit;
    };
    const std::string device_check =
        "submit_sitemap needs you to confirm it's you before it can run. Approve again and complete the device check.";
    std::vector<Case> cases;
    cases.push_back({"locked", [](Approvals&) { app_lock::LOCKED.store(true); }, entry("l", "r", "submit_sitemap"),
                     std::nullopt, "QIR is locked. Unlock it to approve this.", {}});
    cases.push_back({"update hold",
                     [](Approvals&) { app_update::set_update_hold(app_update::parse_version("99.0.0").value()); },
                     entry("h", "r", "qir_open_app"), std::nullopt, "", {}});
    // The phone link says where a run's requests came from; without it nothing is the phone's.
    auto from_phone = [](Approvals&) {
        approval_gate::set_phone_link({.route = [](shell::App&, std::string_view origin) -> std::uint8_t {
            return origin == "remote-job-1" || origin == "cli-gateway" ? 1 : 2;
        }});
    };
    auto phone = entry("p", "remote-job-1", "qir_open_app");
    phone.approve_on_phone = true;
    cases.push_back({"from the phone", from_phone, phone, std::nullopt,
                     "This request came from your phone, so it is approved there (Face ID in QIR Mobile). You can reject it here.",
                     {{"", "p", "denied_local_phone_request"}}});
    auto gateway = entry("g", "cli-gateway", "qir_open_app");
    gateway.approve_on_phone = true;
    cases.push_back({"gateway while a phone job runs", from_phone, gateway, std::nullopt,
                     "A job from your phone is running, so until it finishes tool requests from CLI chats are approved on the "
                     "phone (Face ID in QIR Mobile). You can reject this one here.",
                     {{"", "g", "denied_local_phone_request"}}});
    cases.push_back({"another site", [](Approvals&) { run_scope::set_active_site("blog.example"); },
                     entry("s", "r", "qir_open_app", "shop.example"), std::nullopt,
                     "This change is for shop.example. QIR is working on blog.example now, so it was not run. Switch back "
                     "to shop.example and ask again.",
                     {{"qir_open_app", "s", "denied_site_mismatch"}}});
    cases.push_back({"owner check, no token", nullptr, entry("o", "r", "submit_sitemap"), std::nullopt, device_check,
                     {{"submit_sitemap", "o", "denied_no_local_auth"}}});
    cases.push_back({"owner check, a token never issued", nullptr, entry("o2", "r", "submit_sitemap"),
                     std::string("made-up"), device_check, {{"submit_sitemap", "o2", "denied_no_local_auth"}}});

    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        app_lock::LOCKED.store(false);
        app_update::set_update_hold(std::nullopt);
        run_scope::set_active_site(std::nullopt);
        approval_gate::set_phone_link({});
        if (c.arrange) c.arrange(*this);
        auto before = decisions().size();
        auto id = c.request.id;
        pend(c.request);
        auto answer = approve(app, id, c.token);
        ASSERT_FALSE(answer);
        if (c.error.empty())
            EXPECT_EQ(std::optional<std::string>(answer.error()), mcp::security_update_hold());
        else
            EXPECT_EQ(answer.error(), c.error);
        EXPECT_TRUE(pending(id)) << "a refused approval leaves the request waiting";
        auto rows = decisions();
        EXPECT_EQ(std::vector(rows.begin() + static_cast<std::ptrdiff_t>(before), rows.end()), c.audit);
        approval_gate::withdraw(*queue, id);
    }
}

TEST_F(Approvals, OwnerCheckFollowsTheSetting) {
    ASSERT_TRUE(settings::write_string(app, "sensitive_auth_enabled", "false"));
    pend(entry("s", "r", "submit_sitemap"));
    ASSERT_TRUE(settings::write_string(app, "sensitive_auth_enabled", "true"));
    EXPECT_FALSE(approve(app, "s", std::nullopt)) << "exactly \"true\" asks for the owner";
    ASSERT_TRUE(settings::write_string(app, "sensitive_auth_enabled", "false"));
    // submit_sitemap is no built-in tool: it goes the MCP way and, without a server, fails as a result.
    EXPECT_TRUE(approve(app, "s", std::nullopt));
    EXPECT_FALSE(pending("s"));
}

TEST_F(Approvals, BuiltInToolIsReleasedToItsCaller) {
    pend(entry("b", "conv", "qir_open_app"));
    ASSERT_TRUE(command(approve_action, {{"actionId", "b"}}, "approve_action"));
    EXPECT_FALSE(pending("b"));
    EXPECT_TRUE(queue->results.lock()->empty() && queue->rejected.lock()->empty() && queue->withdrawn.lock()->empty())
        << "the waiter knows it by the entry's absence alone";
    auto again = command(approve_action, {{"actionId", "b"}}, "approve_action");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Action not found or already processed");
    EXPECT_EQ(decisions(), (std::vector<std::vector<std::string>>{{"qir_open_app", "b", "approved"}}));

    // A catalogue tool that no integration offers is the application's own, whatever its prefix.
    pend(entry("u", "conv", "ui_click"));
    ASSERT_TRUE(command(approve_action, {{"actionId", "u"}}, "approve_action"));
    EXPECT_FALSE(pending("u"));
    EXPECT_TRUE(queue->results.lock()->empty()) << "released to the engine that asked, not run as an MCP call";
}

TEST_F(Approvals, McpToolWithoutAServerEndsAsAnErrorResult) {
    pend(entry("m", "conv", "echo"));
    ASSERT_TRUE(approve(app, "m", std::nullopt)) << "a call that cannot run does not fail the command";
    ASSERT_TRUE(queue->results.lock()->contains("m"));
    auto finished = std::get<approval_gate::Finished>((*queue->results.lock())["m"]);
    EXPECT_TRUE(finished.is_error);
    EXPECT_EQ(finished.text, "Not run: no running integration offered this tool when it was checked, so QIR cannot tell which "
                             "one you approved. Ask again.");
    EXPECT_EQ(event_names(), (std::vector<std::string>{"approval-executed", "chat-tool-result"}));
    auto again = approve(app, "m", std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Action not found or already processed") << "the entry is gone before the MCP path is chosen";
}

TEST_F(Approvals, RejectWritesOnlyForAPendingRequest) {
    auto unknown = command(reject_action, {{"actionId", "nothing"}}, "reject_action");
    ASSERT_FALSE(unknown) << "an id that was not pending was not rejected";
    EXPECT_EQ(unknown.error(), "Action not found or already processed");
    EXPECT_TRUE(decisions().empty());
    EXPECT_TRUE(queue->rejected.lock()->empty());
    auto phone = entry("p", "remote-job-1", "qir_open_app");
    phone.approve_on_phone = true;
    pend(phone);
    auto answer = command(reject_action, {{"actionId", "p"}}, "reject_action");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is_null());
    EXPECT_TRUE(queue->rejected.lock()->contains("p")) << "a phone request may be rejected on the desktop";
    EXPECT_EQ(decisions(), (std::vector<std::vector<std::string>>{{"qir_open_app", "p", "rejected"}}));
}

// An approve and a reject of one request sent together: exactly one of them answers success,
// and the waiting request finds that one's mark.
TEST_F(Approvals, OfAnApproveAndARejectSentTogetherExactlyOneWins) {
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const std::string id = "race-" + std::to_string(round);
        pend(entry(id, "conv-race-" + std::to_string(round), "qir_open_app"));
        std::promise<void> go;
        std::shared_future<void> start = go.get_future().share();
        auto approving = std::async(std::launch::async, [&] {
            start.wait();
            return command(approve_action, {{"actionId", id}}, "approve_action");
        });
        auto rejecting = std::async(std::launch::async, [&] {
            start.wait();
            return command(reject_action, {{"actionId", id}}, "reject_action");
        });
        go.set_value();
        auto approved = approving.get();
        auto rejected = rejecting.get();
        ASSERT_NE(approved.has_value(), rejected.has_value());
        const auto& loser = approved ? rejected : approved;
        EXPECT_EQ(loser.error(), "Action not found or already processed");
        EXPECT_EQ(queue->rejected.lock()->contains(id), rejected.has_value());
        EXPECT_FALSE(pending(id));
        (void)approval_gate::take_rejected(*queue, id);
    }
}

TEST_F(Approvals, GatewayRequestsAreTiedToTheConversationTheGatewayServes) {
    auto turn = chat_turn::register_gateway_turn(std::string("conv-cli"));
    pend(entry("g1", "cli-gateway", "qir_write_file"));
    auto placed = chat_turn::gateway_requests_of("conv-cli", {"g1"});
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_FALSE(placed[0].unplaced) << "recorded for the conversation the gateway served";
    EXPECT_TRUE(chat_turn::gateway_requests_of("conv-other", {"g1"}).empty()) << "another conversation's stop leaves it";
}

// A child run stopped for good: its whole process group goes, the grandchild included.
TEST(ApprovalGateKill, KillProcessGroupEndsTheGroupAndReapsTheChild) {
    auto launch = shim_launch::LaunchCommand::direct("sh");
    launch.arg("-c").arg("sleep 100 & echo $!; wait");
    auto child = shim_launch::spawn(launch);
    ASSERT_TRUE(child) << child.error();
    int out = child->take_stdout();
    std::string line;
    for (char c; ::read(out, &c, 1) == 1 && c != '\n';) line += c;
    ::close(out);
    pid_t grandchild = std::stoi(line);
    approval_gate::ProcessGroupGuard guard{child->pid()};
    int status = approval_gate::kill_process_group(*child, guard);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_FALSE(guard.group) << "the guard is disarmed";
    // The grandchild was in the same group: it is gone (or a zombie waiting for its new parent).
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        auto state = test::proc_state(grandchild);
        gone = !state || *state == 'Z';
        if (!gone) ::usleep(10000);
    }
    EXPECT_TRUE(gone);
    EXPECT_EQ(approval_gate::kill_process_group(*child, guard), -1) << "already reaped";
}

}  // namespace
}  // namespace qir::approval_actions

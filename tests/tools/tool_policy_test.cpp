// Which tool calls need the owner's approval, which live server owns a tool, and the guarded
// path an MCP call takes to its server.
#include "tools/tool_policy.hpp"

#include "account/site_scope.hpp"
#include "mcp/mcp.hpp"
#include "mcp/server_identity.hpp"
#include "shell/app.hpp"
#include "support/temp_dir.hpp"
#include "turns/run_scope.hpp"
#include "work/jobs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::tool_policy {
namespace {

// The failure text, or "(succeeded)".
template <class T>
std::string error_of(const Result<T>& result) {
    return result ? std::string("(succeeded)") : result.error();
}

using mcp::Hint;
using nlohmann::json;
namespace fs = std::filesystem;

TEST(ToolPolicy, BuiltInToolsAreTheQirPrefixAndTheGatewayTableRows) {
    struct Case {
        const char* name;
        bool builtin;
    };
    const Case cases[] = {
        {"qir_read_file", true},   {"qir_", true},          {"qir", false},          {"QIR_read_file", false},
        {"torvan_read", true},     {"Torvan_read", false},  {"torvan_read ", false}, {"kestrum_done", true},
        {"kestrum_status", true},  {"kestrum_statu", false}, {"ableton_install_producer_pal", true},
        {"ui_query", false},       {"open_url", false},     {"get_clipboard", false}, {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_builtin_tool(c.name), c.builtin) << '"' << c.name << '"';
}

TEST(ToolPolicy, BuiltInNamesAreJudgedByTablesThenVerbsThenReadWords) {
    struct Case {
        const char* name;
        bool may_change;
        bool needs_approval;
    };
    const Case cases[] = {
        {"get_and_delete_file", true, true},      // a changing verb wins over the read prefix
        {"fetch_status", false, false},           {"status_report", false, false},
        {"Create_thing", true, true},             // pieces compare case-sensitively: nothing marks it a read
        {"qir_update_task_progress", false, false},  // a read tool although "update" is a verb
        {"qir_write_file", true, true},           {"qir_run_command", true, true},
        {"qir_run_tool", true, true},             {"qir_find_tools", false, false},
        {"qir_read_file", false, false},          {"qir_get_plan", false, false},
        {"open_url", true, false},                {"qir_open_url", true, false},
        {"qir_launch_app", true, false},          {"show_notification", false, false},
        {"qir_screenshot", false, true},          {"ui_query", false, true},
        {"window_list", false, true},             {"qir_clipboard_get", false, true},
        {"get_clipboard", false, true},           {"read_document_content", false, true},
        {"adobe_get_layers", false, false},       {"ps_get_layers_tree", false, false},
        {"torvan_read", false, false},            {"torvan_api_schema", false, false},
        {"ableton_status", false, false},         {"qir_background_task", false, false},
        {"kestrum_status", false, false},         {"kestrum_read_evidence", false, false},
        {"kestrum_read_acceptance", false, false}, {"torvan_write", true, true},
        {"ableton_install_producer_pal", true, true}, {"kestrum_intake_run", true, true},
        {"kestrum_run_ticket", true, true},       {"kestrum_test_run", true, true},
        {"kestrum_ship", true, true},             {"kestrum_done", true, true},
        {"window_close", true, true},             {"ui_click", true, true},
        {"frobnicate", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(builtin_may_change(c.name), c.may_change) << c.name;
        EXPECT_EQ(builtin_needs_approval(c.name), c.needs_approval) << c.name;
    }
}

TEST(ToolPolicy, PrivateReadsHaveTheirKindAndLabel) {
    struct Case {
        const char* name;
        std::optional<PrivateReadKind> kind;
        const char* label;
    };
    const Case cases[] = {
        {"qir_screenshot", PrivateReadKind::Screen, "your screen"},
        {"window_list", PrivateReadKind::Screen, "your screen"},
        {"qir_rewind_snapshot", PrivateReadKind::ActivityHistory, "your activity history"},
        {"get_clipboard", PrivateReadKind::Clipboard, "your clipboard"},
        {"get_selected_text", PrivateReadKind::SelectedText, "the text you selected"},
        {"read_document_content", PrivateReadKind::OpenDocument, "the open document"},
        {"qir_clipboard_set", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(private_read_kind(c.name), c.kind) << c.name;
        if (c.kind) {
            EXPECT_EQ(private_read_label(*c.kind), c.label);
        }
    }
}

TEST(ToolPolicy, McpToolNamesSplitIntoLowerCaseWords) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"createIssue", {"create", "issue"}},
        {"step2Run", {"step2", "run"}},
        {"bulkSend", {"bulk", "send"}},
        {"resend", {"resend"}},
        {"URLFetch", {"urlfetch"}},
        {"a--b", {"a", "", "b"}},
        {"get.item/all files", {"get", "item", "all", "files"}},
        {"éCreate", {"écreate"}},
    };
    for (const Case& c : cases) EXPECT_EQ(tool_name_words(c.name), c.words) << c.name;
}

TEST(ToolPolicy, McpToolsAreJudgedByServerKindAndAnnotations) {
    struct Case {
        ServerKind kind;
        const char* tool;
        Hint read_only;
        Hint destructive;
        bool asks;
    };
    const Case cases[] = {
        {ServerKind::Other, "createIssue", Hint::True, Hint::False, true},
        {ServerKind::Other, "list_issues", Hint::True, Hint::False, false},
        {ServerKind::Other, "list_issues", Hint::Unknown, Hint::Unknown, true},
        {ServerKind::Other, "list_issues", Hint::True, Hint::True, true},
        {ServerKind::Other, "bulkSend", Hint::True, Hint::False, true},
        {ServerKind::Other, "resend", Hint::True, Hint::False, false},
        {ServerKind::Other, "resend", Hint::False, Hint::False, true},
        {ServerKind::Packaged, "delete_row", Hint::True, Hint::False, true},
        {ServerKind::Packaged, "search", Hint::Unknown, Hint::Unknown, false},
        {ServerKind::Packaged, "search", Hint::False, Hint::Unknown, true},
        {ServerKind::Packaged, "search", Hint::Unknown, Hint::True, true},
        {ServerKind::Packaged, "get_clipboard", Hint::True, Hint::False, true},
        {ServerKind::CustomRunner, "list_issues", Hint::True, Hint::False, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(needs_approval(c.kind, c.tool, c.read_only, c.destructive), c.asks)
            << c.tool << " kind " << static_cast<int>(c.kind) << " ro " << static_cast<int>(c.read_only) << " destr " << static_cast<int>(c.destructive);
}

TEST(ToolPolicy, ServerKindComesFromTheIdTheArgumentsAndTheLaunchPolicy) {
    test::TempDir dir;
    std::vector<fs::path> managed{dir / "mcp-binaries", dir / "mcp-servers"};
    test::write_file(dir / "mcp-servers" / "gmail.mjs", "// connector\n");
    test::write_file(dir / "mcp-binaries" / "murmex" / "qir-murmex", "program");
    std::string script = (dir / "mcp-servers" / "gmail.mjs").string();
    struct Case {
        const char* what;
        std::string id;
        std::vector<std::string> command_line;
        ServerKind kind;
    };
    const Case cases[] = {
        {"a custom id", "custom-x", {"node", script}, ServerKind::CustomRunner},
        {"the bare prefix is seven bytes", "custom-", {}, ServerKind::CustomRunner},
        {"six bytes are not the prefix", "custom", {}, ServerKind::Other},
        {"an empty command line", "github", {}, ServerKind::Other},
        {"a runner argument", "x", {"node", "/srv/custom-runner/run.mjs"}, ServerKind::CustomRunner},
        {"an automation folder with back-slashes", "x", {"node", "C:\\data\\custom-automations\\a.mjs"}, ServerKind::CustomRunner},
        {"a marker argument", "x", {"python3", "-m", "runner", "__CUSTOM__"}, ServerKind::CustomRunner},
        {"the command itself is not searched", "x", {"/srv/custom-runner/bin"}, ServerKind::Other},
        {"a packaged connector script", "gmail", {"node", script}, ServerKind::Packaged},
        {"the application's own program", "murmex", {(dir / "mcp-binaries" / "murmex" / "qir-murmex").string()}, ServerKind::Packaged},
        {"a script outside the managed folder", "x", {"node", (dir / "gmail.mjs").string()}, ServerKind::Other},
    };
    for (const Case& c : cases) EXPECT_EQ(server_kind(c.id, c.command_line, managed), c.kind) << c.what;
}

// What an automation may approve in advance: the kind (a denied variable judges the server as
// if it had no command line), the tools that change something, and why an unfixed launch can
// never be approved ahead.
TEST(ToolPolicy, LiveServersAreDescribedForAdvanceApproval) {
    test::TempDir dir;
    std::vector<fs::path> managed{dir / "mcp-binaries", dir / "mcp-servers"};
    test::write_file(dir / "mcp-servers" / "gmail.mjs", "// connector\n");
    const std::string script = (dir / "mcp-servers" / "gmail.mjs").string();
    const std::vector<std::string> tools{"list_messages", "send_message", "list_labels"};
    const std::map<std::string, mcp::ToolHints> hints{{"list_labels", {Hint::True, Hint::False}}};
    const std::string unfixed_node = "it is started through node, so its code can change without QIR seeing it";
    struct Case {
        const char* what;
        LiveServerSnapshot snapshot;
        ServerKind kind;
        std::vector<std::string> changing;
        std::string description;  // the beginning of it; "" for none
    };
    const Case cases[] = {
        {"a packaged connector", {"gmail", "Gmail", "sig", {"node", script}, tools, hints, {}}, ServerKind::Packaged, {"send_message"}, ""},
        {"NODE_OPTIONS makes it any other server", {"gmail", "Gmail", "sig", {"node", script}, tools, hints, {"node_options"}},
         ServerKind::Other, {"list_messages", "send_message"}, ""},
        {"a remote server", {"remote", "Remote", "sig", {}, tools, {}, {}}, ServerKind::Other, tools, ""},
        {"a script elsewhere", {"x", "X", "sig", {"node", (dir / "x.mjs").string()}, {}, {}, {}}, ServerKind::Other, {}, unfixed_node},
        {"an unpinned npx package", {"y", "Y", "sig", {"npx", "-y", "pkg"}, {}, {}, {}}, ServerKind::Other, {},
         "it is started through npx,"},
        {"a pinned npx package", {"z", "Z", "sig", {"npx", "-y", "pkg@1.2.3"}, {}, {}, {}}, ServerKind::Other, {}, ""},
    };
    for (const Case& c : cases) {
        auto described = describe_live_servers({c.snapshot}, managed);
        ASSERT_EQ(described.size(), 1u) << c.what;
        const ServerDescription& got = described.at(c.snapshot.id);
        EXPECT_EQ(got.name, c.snapshot.name) << c.what;
        EXPECT_EQ(got.fingerprint, mcp::server_fingerprint("sig", c.snapshot.command_line)) << c.what;
        EXPECT_EQ(got.tool_names, c.snapshot.tool_names) << c.what;
        EXPECT_EQ(got.kind, c.kind) << c.what;
        EXPECT_EQ(got.changing_tools, c.changing) << c.what;
        if (c.description.empty()) EXPECT_EQ(got.launch_description, std::nullopt) << c.what;
        else EXPECT_TRUE(got.launch_description && got.launch_description->starts_with(c.description)) << c.what;
    }
    // A later snapshot of the same id replaces the earlier.
    auto both = describe_live_servers({cases[0].snapshot, cases[1].snapshot}, managed);
    ASSERT_EQ(both.size(), 1u);
    EXPECT_EQ(both.at("gmail").kind, ServerKind::Other);
}

TEST(ToolPolicy, WordPressSiteServersAreRefusedToRunsNotTiedToTheirSite) {
    struct Case {
        const char* what;
        const char* server;
        SiteFacts facts;
        bool refused;
    };
    const Case cases[] = {
        {"not a WordPress server", "github", {.unattended = true}, false},
        {"a phone job calls its own site", "wordpress-site@x.com", {.job_site = "x.com", .running_site = "x.com"}, false},
        {"an unattended phone job", "wordpress-site@x.com", {.job_site = "x.com", .unattended = true, .running_site = "x.com"}, true},
        {"a phone job calls another site", "wordpress-site@y.com", {.job_site = "x.com", .running_site = "x.com"}, true},
        {"a phone job calls the unassigned server", "wordpress-site", {.job_site = "x.com", .running_site = "x.com"}, true},
        {"a chat while no job runs", "wordpress-site@y.com", {.active_site = "z.com"}, false},
        {"a chat while no job runs, no site open", "wordpress-site@y.com", {}, false},
        {"a chat while the job of x runs, x open", "wordpress-site@x.com", {.running_site = "x.com", .active_site = "x.com"}, false},
        {"a chat while the job of x runs, y open", "wordpress-site@x.com", {.running_site = "x.com", .active_site = "y.com"}, true},
        {"a chat while the job of x runs, no site open", "wordpress-site@x.com", {.running_site = "x.com"}, true},
        {"a chat calls y while the job of x runs", "wordpress-site@y.com", {.running_site = "x.com", .active_site = "x.com"}, true},
        {"an unattended run", "wordpress-site@x.com", {.unattended = true}, true},
        {"the gateway during a remote-job engine run", "wordpress-site@x.com", {.remote_job_origin = true}, true},
        {"a domain that is not canonical never matches", "wordpress-site@WWW.X.com", {.running_site = "x.com", .active_site = "x.com"}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(wordpress_site_refused(c.server, c.facts), c.refused) << c.what;
}

class LiveServers : public ::testing::Test {
protected:
    void SetUp() override { state = app.state().manage(std::make_shared<mcp::McpState>()); }
    void TearDown() override {
        run_scope::set_running_job(std::nullopt);
        run_scope::set_active_site(std::nullopt);
    }
    // Puts the server live, in place of one of the same id.
    void add(const std::string& id, const std::vector<std::string>& tools, std::map<std::string, mcp::ToolHints> hints = {},
             std::vector<std::string> argv = {}) {
        mcp::LiveMcpServer server;
        server.id = id;
        server.name = id;
        for (const std::string& name : tools) server.tools.push_back(ToolDefinition{name, "", std::make_shared<const json>(json::object())});
        server.annotations = std::move(hints);
        server.fingerprint = "fp-" + id;
        server.argv = argv.empty() ? std::vector<std::string>{"node", "/srv/" + id + ".mjs"} : std::move(argv);
        server.env_names = {"TOKEN"};
        (void)mcp::insert_live_server(*state, id, std::move(server));  // nothing to stop: no connection
    }
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    std::shared_ptr<mcp::McpState> state;
    static constexpr mcp::ToolHints READ_ONLY{Hint::True, Hint::False};
};

TEST_F(LiveServers, TheOwnerIsTheSmallestIdAndAnyHolderMayAskForApproval) {
    add("b", {"x", "lookup"}, {{"x", READ_ONLY}});
    add("a", {"x", "lookup"}, {{"x", READ_ONLY}, {"lookup", READ_ONLY}});
    ToolClassification x = classify_tool_call(app, "x");
    ASSERT_TRUE(x.server);
    EXPECT_EQ(x.server->server_id, "a");
    EXPECT_EQ(x.server->fingerprint, "fp-a");
    EXPECT_EQ(x.server->argv, (std::vector<std::string>{"node", "/srv/a.mjs"}));
    EXPECT_FALSE(x.needs_approval);
    ToolClassification lookup = classify_tool_call(app, "lookup");
    EXPECT_EQ(lookup.server->server_id, "a");
    EXPECT_TRUE(lookup.needs_approval) << "b announced nothing for lookup, so b asks";
    EXPECT_EQ(classify_mcp_tool(app, "b", "x").server->server_id, "b");
}

TEST_F(LiveServers, NamesNoServerOffersFallBackToTheBuiltInRuleOrAsk) {
    add("a", {"x"}, {{"x", READ_ONLY}});
    struct Case {
        const char* what;
        ToolClassification got;
        bool needs_approval;
    };
    const Case cases[] = {
        {"ui_query, offered by no server", classify_tool_call(app, "ui_query"), true},
        {"ui_find, offered by no server", classify_tool_call(app, "ui_find"), false},
        {"a built-in name is judged by name alone", classify_tool_call(app, "qir_read_file"), false},
        {"a named server without the tool", classify_mcp_tool(app, "a", "ui_find"), true},
        {"an unknown server", classify_mcp_tool(app, "zz", "x"), true},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.got.server) << c.what;
        EXPECT_EQ(c.got.needs_approval, c.needs_approval) << c.what;
    }
}

TEST_F(LiveServers, WithoutTheServerStateClassificationDegrades) {
    shell::App bare(shell::Paths{dir.path() / "bare", dir.path() / "logs"});
    EXPECT_FALSE(classify_tool_call(bare, "ui_find").needs_approval);
    EXPECT_TRUE(classify_tool_call(bare, "ui_query").needs_approval);
    EXPECT_TRUE(classify_mcp_tool(bare, "a", "ui_find").needs_approval);
    EXPECT_FALSE(classify_mcp_tool(bare, "a", "ui_find").server);
}

TEST_F(LiveServers, TheGuardedCallRefusesBeforeItCallsAnything) {
    add("a", {"x", "lookup"}, {{"x", READ_ONLY}});
    ToolClassification x = classify_tool_call(app, "x");
    json args = json::object();

    auto missing = guarded_mcp_tool_call(app, "gone", "x", args, "conv-1", std::nullopt, false, false);
    EXPECT_EQ(error_of(missing), "MCP server 'gone' is not running");

    // The server was restarted with another command after the call was classified.
    add("a", {"x", "lookup"}, {{"x", READ_ONLY}}, {"node", "/srv/other.mjs"});
    auto changed = call_mcp_tool_for_engine(app, "x", args, "conv-1", x, true, false);
    EXPECT_EQ(error_of(changed), "`x` was not run: the MCP server a changed after it was checked.");
    add("a", {"x", "lookup"}, {{"x", READ_ONLY}});

    auto no_longer = guarded_mcp_tool_call(app, "a", "y", args, "conv-1", x.server, false, false);
    EXPECT_EQ(error_of(no_longer), "'y' is no longer offered by the MCP server a.");

    // Not approved, and the live server now says the call needs approval.
    auto now_asks = guarded_mcp_tool_call(app, "a", "lookup", args, "conv-1", x.server, false, false);
    EXPECT_EQ(error_of(now_asks), "`lookup` was not run: it needs your approval, and the MCP server a changed after it was checked.");

    auto nothing = call_mcp_tool_for_engine(app, "ui_find", args, "conv-1", classify_tool_call(app, "ui_find"), false, false);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing->has_value()) << "no server: the caller reports the tool as unavailable";
}

TEST_F(LiveServers, TheGuardedCallKeepsWordPressServersToTheirSite) {
    add("wordpress-site@x.com", {"list_posts"}, {{"list_posts", READ_ONLY}});
    ToolClassification call = classify_mcp_tool(app, "wordpress-site@x.com", "list_posts");
    run_scope::set_running_job(run_scope::RunningJob{"remote-job-7", "y.com"});
    auto refused = call_mcp_tool_for_engine(app, "list_posts", json::object(), "conv-1", call, false, false);
    EXPECT_EQ(error_of(refused), WORDPRESS_REFUSED);
    auto job = call_mcp_tool_for_engine(app, "list_posts", json::object(), "remote-job-7", call, false, false);
    EXPECT_EQ(error_of(job), WORDPRESS_REFUSED) << "the job's site is y.com, not x.com";
}

}  // namespace
}  // namespace qir::tool_policy

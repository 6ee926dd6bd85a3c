// The tools an engine is offered for a turn: which live servers count, the meta-tools, the
// catalogue, one tool per name, and the pipeline answer kept for a minute.
#include "tools/tool_list.hpp"

#include "core/log.hpp"
#include "engines/cli/mcp_host.hpp"
#include "mcp/mcp.hpp"
#include "mcp/mcp_catalog.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "support/mcp_peers.hpp"
#include "support/temp_dir.hpp"
#include "tools/meta_tools.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace qir::tool_list {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

ToolDefinition tool(const std::string& name, json schema = json{{"type", "object"}, {"properties", json::object()}}) {
    return ToolDefinition{name, "does " + name, std::make_shared<const json>(std::move(schema))};
}

std::vector<std::string> names_of(const std::vector<ToolDefinition>& tools) {
    std::vector<std::string> names;
    for (const ToolDefinition& t : tools) names.push_back(t.name);
    return names;
}

std::vector<std::string> catalogue_names(bool pipeline) { return names_of(builtin_tool_catalog(pipeline)); }

std::vector<std::string> meta_names() { return {"qir_find_tools", "qir_run_tool", "qir_read_tool"}; }

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(ToolList, GoogleWorkspaceServersAreFoundByTheirMarkersAnywhere) {
    struct Case {
        const char* id;
        const char* text;
        std::vector<std::string> arguments;
        bool workspace;
    };
    const Case cases[] = {
        {"my-gmail", "Mail", {}, true},
        {"web-search", "Team GSuite Mail", {}, true},
        {"system-automation", "Calendar (gcal)", {}, true},
        {"docs", "Docs", {"@org/mcp-google-docs"}, true},
        {"files", "Files", {"--root", "/srv/google_drive_sync"}, true},
        {"files", "Files", {"google", "drive"}, false},
        {"notes", "Notes", {}, false},
        {"calendar", "Calendar", {}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_google_workspace_server(c.id, c.text, c.arguments), c.workspace) << c.id << " / " << c.text;
}

TEST(ToolList, McpToolObjectsNeedTextNameAndDescriptionAndAnySchema) {
    struct Case {
        const char* object;
        bool accepted;
    };
    const Case cases[] = {
        {R"({"name": "a", "description": "b", "inputSchema": {"type": "object"}, "annotations": {"readOnlyHint": true}})", true},
        {R"({"name": "a", "description": "b", "inputSchema": null})", true},
        {R"({"name": "a", "description": 7, "inputSchema": {}})", false},
        {R"({"name": 1, "description": "b", "inputSchema": {}})", false},
        {R"({"name": "a", "description": "b"})", false},
        {R"(["a"])", false},
    };
    for (const Case& c : cases) EXPECT_EQ(tool_definition_from_mcp_json(json::parse(c.object)).has_value(), c.accepted) << c.object;
    auto null_schema = tool_definition_from_mcp_json(json::parse(cases[1].object));
    ASSERT_TRUE(null_schema);
    EXPECT_TRUE(null_schema->input_schema->is_null());
}

class ToolListAssembly : public ::testing::Test {
protected:
    std::vector<ToolDefinition> search_tools{tool("web_search"), tool("fetch_page")};
    std::vector<ToolDefinition> mail_tools{tool("send_mail")};
    std::vector<ToolDefinition> other_tools{tool("create_issue")};
    json meta = meta_tools::meta_tool_list(0, "");
};

TEST_F(ToolListAssembly, WhichLiveServersEachCallerGets) {
    struct Case {
        const char* what;
        std::vector<LiveTools> servers;
        bool include_google_workspace;
        std::vector<std::string> server_tools;
    };
    const Case cases[] = {
        {"no live servers", {}, false, {}},
        {"a core integration reaches every engine", {{"web-search", "Web search", &search_tools}}, false, {"web_search", "fetch_page"}},
        {"ids compare exactly", {{"Web-Search", "Web search", &search_tools}}, false, {}},
        {"an exact id that is also a workspace server stays with the local engine", {{"web-search", "Team GSuite Mail", &mail_tools}}, false, {}},
        {"a workspace server reaches the local engine", {{"my-gmail", "Mail", &mail_tools}}, true, {"send_mail"}},
        {"a workspace server never reaches a hosted engine", {{"my-gmail", "Mail", &mail_tools}}, false, {}},
        {"a core id named like a workspace server", {{"system-automation", "gcal bridge", &mail_tools}}, false, {}},
        {"other servers reach no engine directly", {{"github", "GitHub", &other_tools}}, true, {}},
    };
    for (const Case& c : cases) {
        auto list = assemble_tool_list(c.servers, c.include_google_workspace, meta, true);
        EXPECT_EQ(names_of(list), concat({c.server_tools, meta_names(), catalogue_names(true)})) << c.what;
    }
}

TEST_F(ToolListAssembly, OnlyTheFirstToolOfANameIsKeptAndTheDropIsLogged) {
    std::vector<ToolDefinition> clashing{tool("qir_read_file", json{{"type", "object"}, {"properties", {{"server_only", {{"type", "string"}}}}}}),
                                         tool("web_search"), tool("web_search")};
    test::LogCapture log;
    auto list = assemble_tool_list({{"web-search", "Web search", &clashing}}, false, meta, false);
    std::vector<std::string> names = names_of(list);
    std::vector<std::string> expected_names = concat({{"qir_read_file", "web_search"}, meta_names()});
    for (const std::string& name : catalogue_names(false))
        if (name != "qir_read_file") expected_names.push_back(name);
    EXPECT_EQ(names, expected_names);
    // The server's own definition is the one kept.
    EXPECT_TRUE(list.front().input_schema->at("properties").contains("server_only"));
    std::string text = log.text();
    EXPECT_NE(text.find("[tools] left out a second tool named `qir_read_file` (a built-in tool)"), std::string::npos) << text;
    EXPECT_NE(text.find("[tools] left out a second tool named `web_search` (from the MCP server web-search)"), std::string::npos) << text;
}

TEST_F(ToolListAssembly, MetaToolsThatAreNotToolObjectsAreLeftOut) {
    json metas = meta;
    metas[1]["description"] = 5;
    metas[2]["inputSchema"] = nullptr;
    auto list = assemble_tool_list({}, false, metas, false);
    EXPECT_EQ(list.at(0).name, "qir_find_tools");
    EXPECT_EQ(list.at(1).name, "qir_read_tool");
    EXPECT_TRUE(list.at(1).input_schema->is_null());
    EXPECT_EQ(list.size(), 2 + catalogue_names(false).size());
}

class EngineToolList : public ::testing::Test {
protected:
    void SetUp() override {
        auto state = app.state().manage(std::make_shared<mcp::McpState>());
        add(*state, "web-search", "Web search", {tool("web_search")});
        add(*state, "my-gmail", "Mail", {tool("send_mail")});
        add(*state, "github", "GitHub", {tool("create_issue")});
        mcp_catalog::Catalog catalog;
        catalog.version = 1;
        catalog.servers["github"] = {{"create_issue", "d", std::make_shared<const json>(json::object())},
                                     {"list_issues", "d", std::make_shared<const json>(json::object())}};
        catalog.servers["web-search"] = {{"web_search", "d", std::make_shared<const json>(json::object())}};
        mcp_catalog::save(app, catalog);
    }
    static void add(mcp::McpState& state, const std::string& id, const std::string& name, std::vector<ToolDefinition> tools) {
        mcp::LiveMcpServer server;
        server.id = id;
        server.name = name;
        server.tools = std::move(tools);
        (void)mcp::insert_live_server(state, id, std::move(server));  // a new id: nothing replaced
    }
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
};

TEST_F(EngineToolList, LiveToolsThenMetaToolsCountingTheCatalogueThenTheCatalogue) {
    bool pipeline = pipeline_tools_available();
    auto hosted = build_engine_tool_list(app, false);
    EXPECT_EQ(names_of(hosted), concat({{"web_search"}, meta_names(), catalogue_names(pipeline)}));
    EXPECT_NE(hosted.at(1).description.find("— 3 tools across every integration"), std::string::npos) << hosted.at(1).description;
    EXPECT_NE(hosted.at(1).description.find("file access. Installed integrations: github, web-search. Then run"), std::string::npos)
        << hosted.at(1).description;
    auto local = build_engine_tool_list(app, true);
    EXPECT_EQ(names_of(local), concat({{"send_mail", "web_search"}, meta_names(), catalogue_names(pipeline)}));
}

TEST(MetaTools, AnnotationsFollowTheBuiltInApprovalRule) {
    json metas = meta_tools::meta_tool_list(0, "");
    ASSERT_EQ(metas.size(), 3u);
    EXPECT_EQ(metas[0]["annotations"], json({{"readOnlyHint", true}, {"destructiveHint", false}, {"openWorldHint", true}}));
    EXPECT_EQ(metas[1]["annotations"], json({{"readOnlyHint", false}, {"destructiveHint", true}, {"openWorldHint", true}}));
    EXPECT_EQ(metas[2]["annotations"], json({{"readOnlyHint", true}, {"destructiveHint", false}, {"openWorldHint", true}}));
    EXPECT_NE(metas[0]["description"].get<std::string>().find("— 0 tools across"), std::string::npos);
    EXPECT_NE(metas[0]["description"].get<std::string>().find("file access. Then run what you find with `qir_run_tool`."), std::string::npos);
    // The gateway's annotation of a table row.
    EXPECT_EQ(meta_tools::tool_annotations("torvan_write")["readOnlyHint"], false);
    EXPECT_EQ(meta_tools::tool_annotations("torvan_read")["readOnlyHint"], true);
    EXPECT_EQ(meta_tools::tool_annotations("qir_screenshot")["destructiveHint"], true);
}

// The pipeline answer is kept while the whole seconds since it are 59 or fewer.
TEST(PipelineAvailability, TheAnswerIsKeptForFiftyNineWholeSeconds) {
    test::TempDir home;
    fs::path bin = home.path() / ".local" / "bin";
    fs::create_directories(bin);
    test::write_file(bin / "kestrum", "#!/bin/sh\n");
    ::chmod((bin / "kestrum").c_str(), 0755);
    fs::create_directories(home.path() / ".torvan");
    std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home.path().c_str(), 1);
    auto clock = std::make_shared<rt::ManualClock>();
    // Answers kept under the system clock lie ahead of this clock's start, so neither they nor
    // the tool lookup's own kept answer count.
    rt::set_clock(clock);

    EXPECT_FALSE(pipeline_tools_available()) << "no machine.yml yet";
    test::write_file(home.path() / ".torvan" / "machine.yml", "machine: test\n");
    clock->advance(std::chrono::seconds(59));
    EXPECT_FALSE(pipeline_tools_available()) << "an answer 59 seconds old is still the answer";
    clock->advance(std::chrono::milliseconds(999));
    EXPECT_FALSE(pipeline_tools_available()) << "59.999 seconds are 59 whole seconds";
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(pipeline_tools_available()) << "at 60 seconds it is computed again";
    fs::remove(home.path() / ".torvan" / "machine.yml");
    clock->advance(std::chrono::seconds(30));
    EXPECT_TRUE(pipeline_tools_available());
    clock->advance(std::chrono::seconds(30));
    EXPECT_FALSE(pipeline_tools_available());

    rt::set_clock(nullptr);
    ::setenv("HOME", old_home.c_str(), 1);
}

}  // namespace
}  // namespace qir::tool_list

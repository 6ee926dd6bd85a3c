// The tools the application offers itself: the built-in catalogue, the gateway tool table
// and the meta-tools, against a reviewed golden file and the rules the engines rely on.
#include "tools/builtin_catalog.hpp"

#include "engines/cli/mcp_host.hpp"
#include "mcp/tool_schema.hpp"
#include "support/build_paths.hpp"
#include "support/temp_dir.hpp"
#include "tools/gateway_tools.hpp"
#include "tools/meta_tools.hpp"
#include "tools/tool_list.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

namespace qir::tool_list {
namespace {

using nlohmann::json;

std::vector<std::string> names_of(const std::vector<ToolDefinition>& tools) {
    std::vector<std::string> names;
    for (const ToolDefinition& tool : tools) names.push_back(tool.name);
    return names;
}

const ToolDefinition& find_tool(const std::vector<ToolDefinition>& tools, std::string_view name) {
    auto found = std::find_if(tools.begin(), tools.end(), [&](const ToolDefinition& tool) { return tool.name == name; });
    if (found == tools.end()) throw std::runtime_error("no tool " + std::string(name));
    return *found;
}

// Everything a reviewer checks, one text: entries in order with their descriptions and their
// schemas serialised with sorted keys, the names without the pipeline, the table's flags and
// the meta-tools.
std::string catalogue_text() {
    std::string text;
    std::vector<ToolDefinition> full = builtin_tool_catalog(true);
    text += fmt::format("# Built-in tool catalogue with the pipeline tools ({} entries)\n", full.size());
    for (std::size_t i = 0; i < full.size(); ++i)
        text += fmt::format("{:02} {}\n   description: {}\n   input_schema: {}\n", i + 1, full[i].name, full[i].description, full[i].input_schema->dump());
    std::vector<ToolDefinition> reduced = builtin_tool_catalog(false);
    text += fmt::format("# Without the pipeline tools ({} entries)\n", reduced.size());
    for (std::size_t i = 0; i < reduced.size(); ++i) text += fmt::format("{:02} {}\n", i + 1, reduced[i].name);
    text += "# Gateway tool table: name read_only via_gateway pipeline\n";
    auto yes = [](bool flag) { return flag ? "yes" : "no"; };
    for (const gateway_tools::GatewayTool& row : gateway_tools::table())
        text += fmt::format("{} {} {} {}\n", row.name, yes(row.read_only), yes(row.via_gateway), yes(row.pipeline));
    text += "# Gateway meta-tools (an empty catalogue)\n";
    for (const json& meta : meta_tools::meta_tool_list(0, ""))
        text += fmt::format("{}\n   description: {}\n   inputSchema: {}\n   annotations: {}\n", meta["name"].get<std::string>(),
                            meta["description"].get<std::string>(), meta["inputSchema"].dump(), meta["annotations"].dump());
    return text;
}

TEST(BuiltinCatalog, MatchesTheReviewedGoldenFile) {
    std::filesystem::path golden = test::source_dir() / "tests" / "tools" / "golden" / "tool_catalog.txt";
    std::string expected = test::read_file(golden);
    std::string actual = catalogue_text();
    if (actual == expected) return;
    std::filesystem::path written = std::filesystem::path(::testing::TempDir()) / "tool_catalog.actual.txt";
    std::ofstream(written, std::ios::binary) << actual;
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    std::size_t line = 1 + std::count(actual.begin(), actual.begin() + static_cast<std::ptrdiff_t>(at), '\n');
    ADD_FAILURE() << "the catalogue differs from " << golden << " from line " << line << "; the built text is in " << written
                  << " (review it before copying it over the golden file)";
}

TEST(BuiltinCatalog, OrderAndSizeFollowThePipelinesAvailability) {
    std::vector<std::string> full = names_of(builtin_tool_catalog(true));
    std::vector<std::string> reduced = names_of(builtin_tool_catalog(false));
    ASSERT_EQ(full.size(), 64u);
    ASSERT_EQ(reduced.size(), 56u);
    EXPECT_EQ(full.front(), "qir_create_workspace");
    EXPECT_EQ(std::vector<std::string>(full.begin() + 1, full.begin() + 15),
              (std::vector<std::string>{"torvan_read", "torvan_write", "torvan_api_schema", "ableton_status", "ableton_install_producer_pal",
                                        "qir_background_task", "kestrum_status", "kestrum_read_evidence", "kestrum_read_acceptance",
                                        "kestrum_intake_run", "kestrum_run_ticket", "kestrum_test_run", "kestrum_ship", "kestrum_done"}));
    EXPECT_EQ(full[15], "qir_run_command");
    EXPECT_EQ(reduced[7], "qir_run_command");
    EXPECT_EQ(full.back(), "run_applescript");
    EXPECT_EQ(reduced.back(), "run_applescript");
    // The fifty built-in tools keep their order either way; only the pipeline rows come and go.
    std::vector<std::string> without_rows;
    for (const std::string& name : full)
        if (!gateway_tools::find_row(name)) without_rows.push_back(name);
    std::vector<std::string> reduced_without_rows;
    for (const std::string& name : reduced)
        if (!gateway_tools::find_row(name)) reduced_without_rows.push_back(name);
    EXPECT_EQ(without_rows.size(), 50u);
    EXPECT_EQ(without_rows, reduced_without_rows);
}

TEST(BuiltinCatalog, TwoBuildsAreEqual) {
    auto first = builtin_tool_catalog(true);
    auto second = builtin_tool_catalog(true);
    ASSERT_EQ(first.size(), second.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].name, second[i].name);
        EXPECT_EQ(first[i].description, second[i].description);
        EXPECT_EQ(*first[i].input_schema, *second[i].input_schema);
    }
}

TEST(BuiltinCatalog, EverySchemaIsAnObjectSchemaWhoseRequiredNamesAreProperties) {
    for (const ToolDefinition& tool : builtin_tool_catalog(true)) {
        const json& schema = *tool.input_schema;
        EXPECT_EQ(schema["type"], "object") << tool.name;
        ASSERT_TRUE(schema["properties"].is_object()) << tool.name;
        for (const json& name : schema.value("required", json::array()))
            EXPECT_TRUE(schema["properties"].contains(name.get<std::string>())) << tool.name << " " << name;
        EXPECT_EQ(tool_schema::unenforced_reason(schema), std::nullopt) << tool.name;
    }
}

TEST(BuiltinCatalog, RequiredMembersAreAsEachToolDeclares) {
    auto catalog = builtin_tool_catalog(true);
    struct Case {
        const char* tool;
        std::optional<std::vector<std::string>> required;  // none: no "required" member
    };
    const Case cases[] = {
        {"qir_get_plan", std::nullopt},
        {"qir_get_patterns", std::vector<std::string>{}},
        {"qir_suggest_pack", std::vector<std::string>{}},
        {"qir_get_interaction_stats", std::vector<std::string>{}},
        {"qir_click", std::nullopt},
        {"ui_query", std::nullopt},
        {"ui_find", std::nullopt},
        {"ui_wait_for", std::nullopt},
        {"qir_screenshot", std::nullopt},
        {"qir_double_click", std::nullopt},
        {"qir_clipboard_get", std::nullopt},
        {"window_list", std::nullopt},
        {"ui_click", std::vector<std::string>{"path"}},
        {"ui_set_value", std::vector<std::string>{"path", "value"}},
        {"qir_update_task_progress", std::vector<std::string>{"progress", "label"}},
        {"ableton_status", std::nullopt},
        {"ableton_install_producer_pal", std::nullopt},
        {"kestrum_status", std::nullopt},
        {"kestrum_read_evidence", std::vector<std::string>{"iid"}},
        {"kestrum_intake_run", std::vector<std::string>{"workspace", "text"}},
        {"kestrum_done", std::vector<std::string>{"workspace", "iid"}},
        {"torvan_write", std::vector<std::string>{"method", "path"}},
        {"qir_background_task", std::vector<std::string>{"title", "prompt"}},
    };
    for (const Case& c : cases) {
        const json& schema = *find_tool(catalog, c.tool).input_schema;
        if (!c.required) {
            EXPECT_FALSE(schema.contains("required")) << c.tool;
        } else {
            ASSERT_TRUE(schema.contains("required")) << c.tool;
            EXPECT_EQ(schema["required"].get<std::vector<std::string>>(), *c.required) << c.tool;
        }
    }
    for (const char* empty : {"qir_get_plan", "qir_get_patterns", "qir_suggest_pack", "qir_screenshot", "ableton_status"})
        EXPECT_EQ(find_tool(catalog, empty).input_schema->at("properties"), json::object()) << empty;

    const json& procedure = find_tool(catalog, "qir_add_skill_procedure").input_schema->at("properties").at("procedure");
    EXPECT_EQ(procedure["required"], json({"id", "name", "description", "trigger", "steps"}));
    EXPECT_EQ(procedure["properties"]["steps"]["items"]["required"], json({"action", "description"}));
    // Serialised, keys come in byte order: the bounds read "maximum" before "minimum".
    std::string progress = find_tool(catalog, "qir_update_task_progress").input_schema->at("properties").at("progress").dump();
    EXPECT_LT(progress.find("\"maximum\":100"), progress.find("\"minimum\":0")) << progress;
}

TEST(BuiltinCatalog, SchemasAcceptAndRefuseAsTheirTypesSay) {
    auto catalog = builtin_tool_catalog(true);
    struct Case {
        const char* tool;
        const char* arguments;
        bool passes;
    };
    const Case cases[] = {
        {"qir_click", "{}", true},
        {"ui_query", "null", true},
        {"ui_find", "{}", true},
        {"ui_wait_for", "{}", true},
        {"window_move", R"({"app": "Files", "x": 10.5, "y": 20.25})", true},
        {"window_resize", R"({"app": "Files", "width": 640.5, "height": 480})", true},
        {"qir_move_mouse", R"({"x": 10.5, "y": 1})", false},
        {"qir_scroll", R"({"amount": 1.5})", false},
        {"qir_drag", R"({"x1": 1, "y1": 2, "x2": 3, "y2": 4.5})", false},
        {"qir_drag", R"({"x1": 1, "y1": 2, "x2": 3, "y2": 4})", true},
        {"ui_click", R"({"path": [0, 2]})", true},
        {"ui_click", R"({"app": "Files"})", false},
        {"window_focus", R"({"title": "Notes"})", false},
        {"qir_update_task_progress", R"({"progress": 101, "label": "x"})", false},
        {"qir_update_task_progress", R"({"progress": 100, "label": "x"})", true},
        {"qir_remember", R"({"content": "x", "kind": "secret"})", false},
        {"ableton_status", "{}", true},
        {"kestrum_ship", R"({"workspace": "/w", "iid": "34"})", true},
    };
    for (const Case& c : cases) {
        auto refusal = tool_schema::check_arguments(c.tool, *find_tool(catalog, c.tool).input_schema, json::parse(c.arguments));
        EXPECT_EQ(!refusal.has_value(), c.passes) << c.tool << " " << c.arguments << ": " << refusal.value_or("");
    }
}

TEST(BuiltinCatalog, DesktopToolsNameTheApplicationAsTheirFamilyDoes) {
    for (const ToolDefinition& tool : builtin_tool_catalog(true)) {
        const json& schema = *tool.input_schema;
        bool app_required = schema.contains("required") &&
                            std::find(schema["required"].begin(), schema["required"].end(), "app") != schema["required"].end();
        if (tool.name.starts_with("ui_")) {
            EXPECT_TRUE(schema["properties"].contains("app")) << tool.name;
            EXPECT_FALSE(app_required) << tool.name;
        }
        if (tool.name.starts_with("window_") && tool.name != "window_list") {
            EXPECT_TRUE(app_required) << tool.name;
        }
    }
}

TEST(BuiltinCatalog, OpenerToolsNeverInviteAPathOrAnotherScheme) {
    auto catalog = builtin_tool_catalog(true);
    const json& launch = find_tool(catalog, "qir_launch_app").input_schema->at("properties").at("name");
    EXPECT_EQ(launch["description"], "Application name or desktop-entry id (never a file path)");
    const ToolDefinition& open = find_tool(catalog, "qir_open_url");
    EXPECT_NE(open.description.find("https://mail.google.com"), std::string::npos);
    EXPECT_EQ(open.input_schema->at("properties").at("url").at("description"), "Full URL (https://\u2026), bare domain, or a known service name like 'gmail'");
}

TEST(GatewayTools, RowsAreFoundByTheirExactName) {
    ASSERT_EQ(gateway_tools::table().size(), 14u);
    for (const gateway_tools::GatewayTool& row : gateway_tools::table()) {
        EXPECT_EQ(gateway_tools::find_row(row.name), &row);
        EXPECT_EQ(row.definition().name, row.name);
        EXPECT_TRUE(row.via_gateway) << row.name;
    }
    for (const char* miss : {"Torvan_read", "TORVAN_READ", "torvan_read ", "kestrum", "", "qir_find_tools"})
        EXPECT_EQ(gateway_tools::find_row(miss), nullptr) << '"' << miss << '"';
    // Shared pipeline parameters are one text wherever they appear.
    const json& status = gateway_tools::find_row("kestrum_status")->tool.input_schema->at("properties").at("workspace");
    const json& evidence = gateway_tools::find_row("kestrum_read_evidence")->tool.input_schema->at("properties").at("workspace");
    const json& ship = gateway_tools::find_row("kestrum_ship")->tool.input_schema->at("properties").at("workspace");
    EXPECT_EQ(status, evidence);
    EXPECT_NE(status, ship);
    EXPECT_EQ(gateway_tools::find_row("kestrum_done")->tool.input_schema->at("properties").at("iid"),
              gateway_tools::find_row("kestrum_read_acceptance")->tool.input_schema->at("properties").at("iid"));
    EXPECT_EQ(ship["description"],
              "REQUIRED. Absolute path of the kestrum repo to run in (must be in Settings \u2192 File Access); get it from kestrum_status.");
}

TEST(BuiltinInputSchema, CoversMetaToolsCatalogueAndEveryTableRow) {
    ASSERT_NE(meta_tools::builtin_input_schema("qir_run_tool"), nullptr);
    EXPECT_EQ(meta_tools::builtin_input_schema("qir_run_tool")->at("required"), json({"tool"}));
    ASSERT_NE(meta_tools::builtin_input_schema("kestrum_ship"), nullptr);  // whatever the pipeline's availability
    EXPECT_EQ(meta_tools::builtin_input_schema("kestrum_ship")->at("required"), json({"workspace", "iid"}));
    ASSERT_NE(meta_tools::builtin_input_schema("window_close"), nullptr);
    EXPECT_EQ(meta_tools::builtin_input_schema("echo"), nullptr);
    EXPECT_EQ(meta_tools::builtin_input_schema("Qir_run_tool"), nullptr);
}

TEST(BuiltinCatalogData, ReviewedFileFaultsAreRefused) {
    auto doc = [](const std::string& builtin, const std::string& gateway = "[]", const std::string& shared = "{}") {
        return R"({"shared_parameters": )" + shared + R"(, "meta_tools": [], "builtin_tools": )" + builtin + R"(, "gateway_tools": )" + gateway + "}";
    };
    const std::string tool = R"({"name": "qir_a", "description": "d", "input_schema": {"type": "object", "properties": {}}})";
    const std::string row = R"({"name": "g", "read_only": true, "via_gateway": true, "pipeline": false, "description": "d",
                               "input_schema": {"type": "object", "properties": {"w": "$shared:w"}}})";
    struct Case {
        const char* what;
        std::string text;
        bool readable;
    };
    const Case cases[] = {
        {"a sound file", doc("[" + tool + "]", "[" + row + "]", R"({"w": {"type": "string"}})"), true},
        {"a name twice", doc("[" + tool + "," + tool + "]"), false},
        {"a member twice", doc(R"([{"name": "a", "name": "b", "description": "d", "input_schema": {"type": "object", "properties": {}}}])"), false},
        {"no description", doc(R"([{"name": "a", "input_schema": {"type": "object", "properties": {}}}])"), false},
        {"a schema without properties", doc(R"([{"name": "a", "description": "d", "input_schema": {"type": "object"}}])"), false},
        {"an unknown shared parameter", doc("[]", "[" + row + "]"), false},
        {"a row without its flags", doc("[]", R"([{"name": "g", "description": "d", "input_schema": {"type": "object", "properties": {}}}])"), false},
        {"not JSON", "{", false},
    };
    for (const Case& c : cases) EXPECT_EQ(builtin_catalog::parse(c.text).has_value(), c.readable) << c.what;
    auto sound = builtin_catalog::parse(cases[0].text);
    ASSERT_TRUE(sound);
    EXPECT_EQ(sound->gateway_rows.at(0).tool.input_schema->at("properties").at("w"), json({{"type", "string"}}));
}

}  // namespace
}  // namespace qir::tool_list

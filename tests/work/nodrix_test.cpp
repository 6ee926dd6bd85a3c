// The code-graph engine: the graph file's reading rules, and the engine driven through the
// interface's commands with a scripted stand-in (tests/peers/fake_nodrix).
#include "work/nodrix.hpp"

#include "support/build_paths.hpp"
#include "support/env_override.hpp"
#include "support/fifo.hpp"
#include "support/temp_dir.hpp"
#include "work/bridge_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qir::nodrix {
namespace {

namespace fs = std::filesystem;

// `count` members that the graph does not use: ,"x0":0,"x1":1...
std::string nodrix_other_members(int count) {
    std::string members;
    for (int i = 0; i < count; ++i) members += ",\"x" + std::to_string(i) + "\":" + std::to_string(i);
    return members;
}

TEST(NodrixGraph, ReadingRules) {
    const std::string node = R"({"id":"n","label":"N")";
    const std::string edge = R"({"source":"a","target":"b","relation":"calls")";
    struct Case {
        const char* name;
        std::string text;
        std::string expected;  // the graph as sent, or "" when the file must fail
    };
    const Case cases[] = {
        {"edges under links", R"({"nodes":[)" + node + R"(}],"links":[)" + edge + "}]}",
         R"({"nodes":[{"id":"n","label":"N","file_type":"","source_file":null,"confidence":null}],"edges":[{"source":"a","target":"b","relation":"calls","confidence":null,"weight":null}]})"},
        {"no edges", R"({"nodes":[]})", R"({"nodes":[],"edges":[]})"},
        {"aliases of the node", R"({"nodes":[{"label":"L","source":"a.py","type":"code","id":"i","confidence":"high","extra":[1]}]})",
         R"({"nodes":[{"id":"i","label":"L","file_type":"code","source_file":"a.py","confidence":"high"}],"edges":[]})"},
        {"weight and confidence", R"({"nodes":[],"edges":[)" + edge + R"(,"weight":0.5,"confidence":"low"}]})",
         R"({"nodes":[],"edges":[{"source":"a","target":"b","relation":"calls","confidence":"low","weight":0.5}]})"},
        {"white space after", R"({"nodes":[]} )" "\n", R"({"nodes":[],"edges":[]})"},
        {"no nodes", R"({"edges":[]})", ""},
        {"node without id", R"({"nodes":[{"label":"N"}]})", ""},
        {"node without label", R"({"nodes":[{"id":"n"}]})", ""},
        {"edge without relation", R"({"nodes":[],"edges":[{"source":"a","target":"b"}]})", ""},
        {"confidence as a number", R"({"nodes":[],"edges":[)" + edge + R"(,"confidence":1}]})", ""},
        {"type and file_type", R"({"nodes":[)" + node + R"(,"type":"a","file_type":"b"}]})", ""},
        {"source and source_file", R"({"nodes":[)" + node + R"(,"source":"a","source_file":"b"}]})", ""},
        {"edges and links", R"({"nodes":[],"edges":[],"links":[]})", ""},
        {"a repeated key", R"({"nodes":[)" + node + R"(,"id":"m"}]})", ""},
        {"a repeated unknown key", R"({"nodes":[)" + node + R"(,"x":1,"x":2}]})", ""},
        {"nodes twice", R"({"nodes":[],"nodes":[]})", ""},
        {"text after the value", R"({"nodes":[]} x)", ""},
        {"a weight out of range", R"({"nodes":[],"edges":[)" + edge + R"(,"weight":1e400}]})", ""},
        {"a weight as text", R"({"nodes":[],"edges":[)" + edge + R"(,"weight":"1"}]})", ""},
        {"nodes not a list", R"({"nodes":{}})", ""},
        {"file_type as null", R"({"nodes":[)" + node + R"(,"file_type":null}]})", ""},
        {"not an object", R"([])", ""},
        // The reader reads the text itself: JSON's own rules hold in every corner of the file.
        {"escapes and a surrogate pair", R"({"nodes":[{"id":"\u00e9\ud83d\ude00\n","label":"\"\\\/"}]})",
         R"({"nodes":[{"id":"é😀\n","label":"\"\\/","file_type":"","source_file":null,"confidence":null}],"edges":[]})"},
        {"an escaped name is its key", R"({"nodes":[)" + node + R"(,"\u0069d":"m"}]})", ""},
        {"a lone low surrogate", R"({"nodes":[{"id":"\udc00","label":"L"}]})", ""},
        {"a high surrogate alone", R"({"nodes":[{"id":"\ud800x","label":"L"}]})", ""},
        {"bytes that are not UTF-8", "{\"nodes\":[{\"id\":\"\xff\",\"label\":\"L\"}]}", ""},
        {"an encoded surrogate", "{\"nodes\":[{\"id\":\"\xed\xa0\x80\",\"label\":\"L\"}]}", ""},
        {"a control character in a text", "{\"nodes\":[{\"id\":\"a\tb\",\"label\":\"L\"}]}", ""},
        {"a byte-order mark first", "\xEF\xBB\xBF{\"nodes\":[]}", R"({"nodes":[],"edges":[]})"},
        {"integer zero with a sign", R"({"nodes":[],"edges":[)" + edge + R"(,"weight":-0}]})",
         R"({"nodes":[],"edges":[{"source":"a","target":"b","relation":"calls","confidence":null,"weight":0.0}]})"},
        {"a weight too small to hold", R"({"nodes":[],"edges":[)" + edge + R"(,"weight":-1e-400}]})",
         R"({"nodes":[],"edges":[{"source":"a","target":"b","relation":"calls","confidence":null,"weight":-0.0}]})"},
        {"a number out of range elsewhere", R"({"nodes":[)" + node + R"(,"extra":{"n":[1e400]}}]})", ""},
        {"a leading zero", R"({"nodes":[],"edges":[)" + edge + R"(,"weight":01}]})", ""},
        {"a point without digits", R"({"nodes":[],"edges":[)" + edge + R"(,"weight":1.}]})", ""},
        {"a trailing comma", R"({"nodes":[)" + node + "},]}", ""},
        {"an unclosed document", R"({"nodes":[])", ""},
        {"the 17th unknown member repeats the first", R"({"nodes":[)" + node + nodrix_other_members(17) + R"(,"x0":1}]})", ""},
        {"17 different unknown members", R"({"nodes":[)" + node + nodrix_other_members(17) + "}]}",
         R"({"nodes":[{"id":"n","label":"N","file_type":"","source_file":null,"confidence":null}],"edges":[]})"},
        {"512 levels deep", R"({"nodes":[)" + node + R"(,"x":)" + std::string(509, '[') + std::string(509, ']') + "}]}",
         R"({"nodes":[{"id":"n","label":"N","file_type":"","source_file":null,"confidence":null}],"edges":[]})"},
        {"513 levels deep", R"({"nodes":[)" + node + R"(,"x":)" + std::string(510, '[') + std::string(510, ']') + "}]}", ""},
    };
    for (const auto& c : cases) {
        auto graph = GraphData::parse(c.text);
        if (c.expected.empty()) {
            EXPECT_FALSE(graph) << c.name;
        } else {
            ASSERT_TRUE(graph) << c.name;
            EXPECT_EQ(graph_json(*graph).dump(), c.expected) << c.name;
        }
    }
    GraphData odd{.edges = {{.source = "a", .target = "b", .relation = "r", .weight = std::numeric_limits<double>::infinity()}}};
    EXPECT_TRUE(graph_json(odd)["edges"][0]["weight"].is_null());
}

TEST(NodrixGraph, WorkspaceStatusFollowsTheOutputFolder) {
    test::TempDir dir;
    fs::path ws = dir.folder("ws");
    const std::string none = R"({"running":false,"has_graph":false,"node_count":0,"edge_count":0,"graph_html_path":null})";
    EXPECT_EQ(workspace_status_json(workspace_status(ws)).dump(), none);
    test::write_file(ws / "nodrix-out" / "graph.json", "{broken");
    EXPECT_EQ(workspace_status_json(workspace_status(ws)).dump(), none);
    test::write_file(ws / "nodrix-out" / "graph.json", R"({"nodes":[{"id":"a","label":"A"},{"id":"b","label":"B"}],"edges":[{"source":"a","target":"b","relation":"r"}]})");
    EXPECT_EQ(workspace_status_json(workspace_status(ws)).dump(),
              R"({"running":false,"has_graph":true,"node_count":2,"edge_count":1,"graph_html_path":null})");
    test::write_file(ws / "nodrix-out" / "graph.html", "<html>");
    EXPECT_EQ(workspace_status(ws).graph_html_path, (ws / "nodrix-out" / "graph.html").string());
}

// The output folder arrives with a cloned workspace, so its graph file may be anything.
TEST(NodrixGraph, AGraphFileThatIsNoPlainFileOfItsOwnLoadsNothingAtOnce) {
    test::TempDir dir;
    const std::string graph = R"({"nodes":[{"id":"a","label":"A"}]})";
    test::write_file(dir / "elsewhere" / "graph.json", graph);
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> put;
    };
    const Case cases[] = {
        {"a FIFO", [](const fs::path& file) { test::make_fifo(file); }},
        {"a link to /dev/zero", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); }},
        {"a link to a graph outside", [&](const fs::path& file) { fs::create_symlink(dir / "elsewhere" / "graph.json", file); }},
        {"a folder", [](const fs::path& file) { fs::create_directories(file); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path ws = dir.folder(c.what);
        const fs::path file = ws / "nodrix-out" / "graph.json";
        fs::create_directories(file.parent_path());
        c.put(file);
        std::optional<GraphData> loaded;
        ASSERT_TRUE(test::ends_beside_fifos([&] { loaded = load_graph(ws); }, {file})) << "the load waited on the file";
        EXPECT_FALSE(loaded);
    }
    // The same graph as the engine's own file loads.
    fs::path ws = dir.folder("plain");
    test::write_file(ws / "nodrix-out" / "graph.json", graph);
    EXPECT_TRUE(load_graph(ws));
}

class NodrixEngine : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(data); }

    void install_fake() {
        fs::create_directories(engine_path(app).parent_path());
        fs::copy_file(test::source_dir() / "tests" / "peers" / "fake_nodrix", engine_path(app));
    }
    std::string call_record(int n) { return test::read_file(state / ("call-" + std::to_string(n))); }
    int starts() {
        std::error_code ec;
        if (!fs::exists(state / "starts", ec)) return 0;
        return std::stoi(test::read_file(state / "starts"));
    }

    test::TempDir dir;
    fs::path data = dir.path() / "data";
    fs::path state = dir.folder("state");
    test::EnvOverride state_variable{"FAKE_NODRIX_STATE", state.string()};
    shell::App app{shell::Paths{data, dir.path() / "logs"}};
};

TEST_F(NodrixEngine, StatusWithoutWithAndWithABrokenEngine) {
    test::BridgeClient ui(app);
    ASSERT_TRUE(ui.connected());
    // The test build pins no engine digest: the status says so, and where the engine goes by hand.
    EXPECT_EQ(ui.call("nodrix_status").body,
              (nlohmann::json{{"python_installed", false}, {"nodrix_installed", false}, {"version", nullptr},
                              {"unavailable", "This build publishes no Nodrix engine to download; install it by hand as " + engine_path(app).string() + "."}}));
    app.state().manage(std::make_shared<EngineSource>(EngineSource{"http://127.0.0.1:9", std::string(64, 'a')}));
    EXPECT_EQ(ui.call("nodrix_status").body, nlohmann::json::parse(R"({"python_installed":false,"nodrix_installed":false,"version":null})"));

    install_fake();
    test::write_file(state / "version", "  nodrix 1.2.3\n");
    EXPECT_EQ(ui.call("nodrix_status").body, nlohmann::json::parse(R"({"python_installed":true,"nodrix_installed":true,"version":"nodrix 1.2.3"})"));
    EXPECT_EQ(call_record(1), fs::current_path().string() + "\n<--version>\n");

    EXPECT_EQ(engine_status_json(app).dump(), R"({"python_installed":true,"nodrix_installed":true,"version":"nodrix 1.2.3"})");

    fs::permissions(engine_path(app), fs::perms::owner_read);  // there, but it cannot start
    EXPECT_EQ(ui.call("nodrix_status").body, nlohmann::json::parse(R"({"python_installed":true,"nodrix_installed":true,"version":null})"));
}

TEST_F(NodrixEngine, AVersionCheckThatNeverAnswersEndsAtItsLimit) {
    install_fake();
    test::write_file(state / "hang", "");
    // A real child under a real limit: a short one ends the same way, sooner.
    EXPECT_EQ(engine_version(app, std::chrono::seconds(1)), std::nullopt);
    EXPECT_EQ(starts(), 1);
}

TEST_F(NodrixEngine, ExtractionAndQueriesThroughTheInterface) {
    test::BridgeClient ui(app);
    ASSERT_TRUE(ui.connected());
    fs::path ws = dir.folder("my work space");
    auto missing = ui.call("nodrix_extract", {{"workspacePath", ws.string()}});
    EXPECT_EQ(missing.body, "The Nodrix engine isn't installed. Install it from the Code Graph tab first.");
    EXPECT_EQ(ui.call("nodrix_query", {{"workspacePath", ws.string()}, {"query", "x"}}).body, "The Nodrix engine isn't installed.");

    install_fake();
    test::write_file(state / "graph.json", R"({"nodes":[{"id":"a","label":"A"}]})");
    test::write_file(state / "hold", "");
    // While the extraction waits, other commands answer.
    std::thread extraction([&] {
        auto done = ui.call("nodrix_extract", {{"workspacePath", ws.string()}});
        EXPECT_EQ(done.status, 200);
        EXPECT_EQ(done.body, nlohmann::json::parse(R"({"running":false,"has_graph":true,"node_count":1,"edge_count":0,"graph_html_path":null})"));
    });
    ASSERT_TRUE(ui.wait_for([](const auto& e) { return e.name == "nodrix-progress" && e.data == "Starting code graph extraction…"; }));
    EXPECT_EQ(ui.call("nodrix_graph_html_path", {{"workspacePath", ws.string()}}).body, nullptr);
    EXPECT_EQ(ui.call("nodrix_workspace_status", {{"workspacePath", ws.string()}}).body["has_graph"], false);
    fs::remove(state / "hold");
    extraction.join();
    ASSERT_TRUE(ui.wait_for([](const auto& e) { return e.name == "nodrix-progress" && e.data == "Extraction complete"; }));
    EXPECT_EQ(call_record(1), ws.string() + "\n<update>\n<" + ws.string() + ">\n<--no-cluster>\n");
    EXPECT_EQ(ui.call("nodrix_load_graph", {{"workspacePath", ws.string()}}).body,
              nlohmann::json::parse(R"({"nodes":[{"id":"a","label":"A","file_type":"","source_file":null,"confidence":null}],"edges":[]})"));

    auto answer = ui.call("nodrix_query", {{"workspacePath", ws.string()}, {"query", "--help me"}});
    EXPECT_EQ(answer.body, "answer to --help me");
    EXPECT_EQ(call_record(2), fs::current_path().string() + "\n<query>\n<--help me>\n<--graph>\n<" + (ws / "nodrix-out" / "graph.json").string() + ">\n");

    // A failure with nothing on standard error reports standard output.
    test::write_file(state / "exit", "3");
    test::write_file(state / "stdout", "parse error in a.py\n");
    auto failed = ui.call("nodrix_extract", {{"workspacePath", ws.string()}});
    EXPECT_EQ(failed.body, "nodrix failed: parse error in a.py\n");
    ASSERT_TRUE(ui.wait_for([](const auto& e) { return e.name == "nodrix-progress" && e.data == "Extraction failed"; }));
    test::write_file(state / "stderr", "bad graph\n");
    EXPECT_EQ(ui.call("nodrix_extract", {{"workspacePath", ws.string()}}).body, "nodrix failed: bad graph\n");
    EXPECT_EQ(ui.call("nodrix_query", {{"workspacePath", ws.string()}, {"query", "q"}}).body, "Query failed: bad graph\n");

    fs::remove_all(ws / "nodrix-out");
    EXPECT_EQ(ui.call("nodrix_load_graph", {{"workspacePath", ws.string()}}).body, "No graph.json found. Run extraction first.");
}

}  // namespace
}  // namespace qir::nodrix

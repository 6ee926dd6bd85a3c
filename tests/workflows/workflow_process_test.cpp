// A pack procedure run by the real program (--headless) on a real SQLCipher file, over its
// bridge: the reference filesystem server granted one folder and server-everything as the
// tools, the owner's approvals through /events and the bridge, and the stored rows read back
// with the sqlcipher shell.
#include "support/app_process.hpp"
#include "support/build_paths.hpp"
#include "support/event_stream.hpp"
#include "support/mcp_peers.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

namespace qir {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

json process_step(const std::string& tool, json parameters) {
    return json{{"action", "do"}, {"server_id", ""}, {"tool_name", tool}, {"parameters", std::move(parameters)}, {"description", "call " + tool}};
}

json process_procedure(const std::string& id, json step) {
    return json{{"id", id}, {"name", "Run " + id}, {"description", ""}, {"trigger", ""}, {"steps", json::array({std::move(step)})}};
}

class WorkflowProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(test::filesystem_server())) GTEST_SKIP() << "tests/peers/mcp is not installed (scripts/setup.sh)";
        fs::create_directories(data_dir());
        test::write_file(work / "inside.txt", "inside text");
        test::write_file(outside / "private.txt", "private text");
        auto server = [](const char* id, std::vector<std::string> args) {
            return json{{"id", id}, {"name", id}, {"enabled", true}, {"transport", "stdio"}, {"command", "node"}, {"args", std::move(args)}};
        };
        json servers{{"mcpServers", json::array({server("filesystem", {test::filesystem_server().string(), work.string()}),
                                                 server("everything", {test::everything_server().string(), "stdio"})})}};
        test::write_file(data_dir() / "settings.json", json{{"qir_settings", servers.dump()}, {"workspace_path", work.string()}}.dump());
    }

    fs::path data_dir() const { return home / "data" / "com.torvan.qirdesktop"; }

    // One query's rows from the program's encrypted file, through the sqlcipher shell, with
    // the key the basic password store keeps beside it.
    std::string shell_rows(const std::string& sql) {
        json vault = json::parse(test::read_file(data_dir() / "vault.json"));
        auto run = test::run_program({test::sqlcipher_shell().string(), "-batch", "-cmd",
                                      "PRAGMA key = '" + vault["db.encryption_key"].get<std::string>() + "';",
                                      (data_dir() / "qir_cache.db").string(), sql});
        EXPECT_EQ(run.status, 0) << run.errors;
        return run.output.starts_with("ok\n") ? run.output.substr(3) : run.output;
    }

    test::TempDir dir;
    fs::path home = dir.folder("home");
    fs::path work = fs::canonical(dir.folder("work"));
    fs::path outside = fs::canonical(dir.folder("outside"));
};

TEST_F(WorkflowProcess, APackRunsOnRealServersUnderTheApprovalGate) {
    test::AppProcess app(home, {"--password-store=basic"});
    ASSERT_TRUE(app.wait_ready()) << app.output();
    test::EventStream events(app.port(), app.key());
    auto synced = app.invoke("mcp_sync_enabled");
    ASSERT_EQ(synced.status, 200) << synced.body;
    ASSERT_EQ(synced.json(), json::array()) << synced.body;

    auto made = app.invoke("skill_create_pack", json{{"name", "Files"}, {"description", "file steps"}}.dump());
    ASSERT_EQ(made.status, 200) << made.body;
    for (const json& procedure :
         {process_procedure("read", process_step("read_text_file", {{"path", "<workspace>/inside.txt"}})),
          process_procedure("write", process_step("write_file", {{"path", "<workspace>/new.txt"}, {"content", "{body}"}})),
          process_procedure("outside", process_step("read_text_file", {{"path", (outside / "private.txt").string()}})),
          process_procedure("bad", process_step("read_text_file", {{"path", 5}})),
          process_procedure("image", process_step("get-tiny-image", json::object()))}) {
        auto added = app.invoke("skill_add_procedure", json{{"packId", "files"}, {"procedureJson", procedure.dump()}}.dump());
        ASSERT_EQ(added.status, 200) << added.body;
    }
    auto run = [&](const std::string& procedure, json vars = json::object()) {
        return app.invoke("run_pack_procedure", json{{"packId", "files"}, {"procedureId", procedure}, {"vars", vars}}.dump());
    };

    // A read inside the granted folder runs without asking.
    auto read = run("read");
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.json()["status"], "completed") << read.body;
    EXPECT_EQ(read.json()["steps"][0]["output"], "inside text");
    EXPECT_TRUE(events.named("approval-requested").empty());

    // A write asks; approved, it runs.
    auto write = std::async(std::launch::async, [&] { return run("write", json{{"body", "hello"}}); });
    auto asked = events.wait_for("approval-requested");
    ASSERT_EQ(asked.size(), 1u) << app.output();
    EXPECT_EQ(asked[0]["tool_name"], "write_file");
    EXPECT_FALSE(fs::exists(work / "new.txt")) << "nothing runs before the approval";
    ASSERT_EQ(app.invoke("approve_action", json{{"actionId", asked[0]["id"]}}.dump()).status, 200);
    auto written = write.get();
    ASSERT_EQ(written.status, 200) << written.body;
    EXPECT_EQ(written.json()["status"], "completed") << written.body;
    EXPECT_EQ(test::read_file(work / "new.txt"), "hello");

    // A read outside the folder asks; declined, it stops the run.
    auto outside_read = std::async(std::launch::async, [&] { return run("outside"); });
    asked = events.wait_for("approval-requested", 2);
    ASSERT_EQ(asked.size(), 2u) << app.output();
    ASSERT_EQ(app.invoke("reject_action", json{{"actionId", asked[1]["id"]}}.dump()).status, 200);
    auto declined = outside_read.get();
    ASSERT_EQ(declined.status, 200) << declined.body;
    EXPECT_EQ(declined.json()["status"], "failed");
    EXPECT_EQ(declined.json()["steps"][0]["output"],
              "Not approved: `read_text_file` was not performed because you declined it. The procedure stopped here; nothing in "
              "this step ran and no later step will run.");

    // A bad argument is refused by the tool's schema before anything is asked or sent.
    auto bad = run("bad");
    ASSERT_EQ(bad.status, 200) << bad.body;
    EXPECT_THAT(bad.json()["steps"][0]["output"].get<std::string>(),
                HasSubstr("`read_text_file` was not run and no approval was asked: its arguments do not match the tool's input schema"));
    EXPECT_EQ(events.named("approval-requested").size(), 2u);

    // server-everything's tool names read as changing ones, so the owner is asked; the text
    // parts of the approved call are joined and the image between them is left out.
    auto image_run = std::async(std::launch::async, [&] { return run("image"); });
    asked = events.wait_for("approval-requested", 3);
    ASSERT_EQ(asked.size(), 3u) << app.output();
    EXPECT_EQ(asked[2]["tool_name"], "get-tiny-image");
    ASSERT_EQ(app.invoke("approve_action", json{{"actionId", asked[2]["id"]}}.dump()).status, 200);
    auto image = image_run.get();
    ASSERT_EQ(image.status, 200) << image.body;
    EXPECT_EQ(image.json()["steps"][0]["output"], "Here's the image you requested:\nThe image above is the MCP logo.");

    EXPECT_EQ(shell_rows("SELECT procedure_id, status FROM workflow_runs ORDER BY procedure_id;"),
              "bad|failed\nimage|completed\noutside|failed\nread|completed\nwrite|completed\n");
    EXPECT_EQ(shell_rows("SELECT procedure_id, step_count FROM pack_runs WHERE pack_id = 'files' ORDER BY procedure_id;"),
              "bad|1\nimage|1\noutside|1\nread|1\nwrite|1\n");
    const std::string run_id = written.json()["run_id"];
    EXPECT_EQ(shell_rows("SELECT json_extract(steps_json, '$[0].status') FROM workflow_runs WHERE run_id = '" + run_id + "';"), "done\n");

    auto receipt = app.invoke("get_run_receipt", json{{"runId", run_id}}.dump());
    ASSERT_EQ(receipt.status, 200) << receipt.body;
    auto verified = app.invoke("verify_run_receipt", json{{"receipt", receipt.json()}}.dump());
    ASSERT_EQ(verified.status, 200) << verified.body;
    EXPECT_EQ(verified.json(), true);
    app.terminate();
    EXPECT_EQ(app.wait_exit(), 0);
}

}  // namespace
}  // namespace qir

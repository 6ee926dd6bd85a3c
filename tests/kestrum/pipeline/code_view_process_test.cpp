// The Code view's pipeline commands in the real program (--headless), over its bridge: a
// repository with a project file, an active-ticket file, acceptance files and evidence, a
// fake `kestrum` in the home folder's .local/bin, and a recording `xdg-open` first on PATH.
#include "support/app_process.hpp"
#include "support/build_paths.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

namespace qir {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct CodeViewWorld {
    test::TempDir dir;
    fs::path home = dir.folder("home");
    fs::path granted = fs::canonical(dir.folder("granted"));
    fs::path repo = granted / "repo";
    fs::path bin = dir.folder("bin");
    fs::path opened = dir.path() / "opened.txt";

    CodeViewWorld() {
        fs::create_directories(repo);
        for (auto args : std::vector<std::vector<std::string>>{{"init", "-q", "-b", "main"}, {"config", "user.email", "t@example.invalid"}})
            EXPECT_EQ(git(args), 0);
        fs::path data_dir = home / "data" / "com.torvan.qirdesktop";
        fs::create_directories(data_dir);
        test::write_file(data_dir / "settings.json", json{{"granted_file_roots", json::array({granted.string()})}}.dump());
        test::write_script(bin / "xdg-open", "printf '%s\\n' \"$@\" >> '" + opened.string() + "'\n");
    }
    int git(std::vector<std::string> args) {
        args.insert(args.begin(), {"git", "-C", repo.string()});
        return test::run_program(args).status;
    }
    test::Launch launch() const { return test::Launch{.env = {"PATH=" + bin.string() + ":/usr/local/bin:/usr/bin:/bin"}}; }
};

// A Playwright HTML report as the pipeline's browser tests leave it: Playwright's own reporter,
// run on one browserless test, writes it into `folder`.
testing::AssertionResult make_playwright_report(const fs::path& folder, const fs::path& scratch) {
    const fs::path peer = test::source_dir() / "tests" / "peers" / "playwright";
    auto run = test::run_program({"node", (peer / "node_modules/@playwright/test/cli.js").string(), "test", "--config", (peer / "report.config.mjs").string()},
                                 {{"PLAYWRIGHT_HTML_OUTPUT_DIR", folder.string()}, {"PLAYWRIGHT_RESULTS_DIR", scratch.string()}, {"CI", "1"}});
    if (run.status != 0) return testing::AssertionFailure() << "playwright test: " << run.output << run.errors;
    return testing::AssertionSuccess();
}

// The rejection's body: the record the command rejected with.
json rejected(const test::HttpAnswer& answer) {
    EXPECT_NE(answer.status, 200) << answer.body;
    return json::parse(answer.body, nullptr, false);
}

TEST(KestrumCodeViewProcess, ProjectInfoTicketsEvidenceAndReport) {
    CodeViewWorld world;
    test::write_file(world.repo / ".torvan/project.yml", "name: \"Shop\"\nprofile: full\ngitlab:\n  path: team/shop\n");
    fs::create_directories(world.home / ".torvan");
    test::write_file(world.home / ".torvan/active.json",
                     json{{world.repo.string(), json::array({{{"iid", 7}, {"slug", "login"}, {"title", "Log in"}}})}}.dump());
    test::write_file(world.repo / "docs/acceptance/7-login.md", "- UAC-1: signs in\n- UAC-2: signs out\nUAC-1: PASS\n");
    test::write_file(world.repo / "docs/evidence/7/results.json",
                     R"({"schema":1,"ticket":"7","branch":"feat/7","when":"today","results":[{"step":"unit","status":"PASS","seconds":1.5,"cmd":"make test","exit":0,"tail":["ok"]}]})");
    test::write_file(world.repo / "docs/evidence/7/SUMMARY.md", "All good\n");
    ASSERT_TRUE(make_playwright_report(world.repo / "docs/evidence/7/playwright-report", world.dir.path() / "playwright-results"));
    ASSERT_NE(test::read_file(world.repo / "docs/evidence/7/playwright-report/index.html").find("<title>Playwright Test Report</title>"), std::string::npos);

    // The tool is there from the start (its lookup is kept for a minute); the machine profile not yet.
    test::write_script(world.home / ".local/bin/kestrum", "exit 0\n");
    const std::string tool = (world.home / ".local/bin/kestrum").string();

    test::AppProcess app(world.home, {}, std::string{}, world.launch());
    ASSERT_TRUE(app.wait_ready()) << app.output();
    const std::string workspace = json{{"workspace", world.repo.string()}}.dump();

    auto info = app.invoke("kestrum_project_info", workspace);
    ASSERT_EQ(info.status, 200) << info.body;
    EXPECT_EQ(info.body, nlohmann::ordered_json::parse(R"({"profile":"none","kestrum_binary":")" + tool + R"(","machine_profile":false,"workspace":")" + world.repo.string() +
                                     R"(","project":{"name":"Shop","stack":null,"gitlab_path":"team/shop","profile":"full",)"
                                     R"("acceptance_dir":"docs/acceptance","evidence_dir":"docs/evidence"},"lite":null})")
                             .dump());

    auto tickets = app.invoke("kestrum_tickets", workspace);
    ASSERT_EQ(tickets.status, 200) << tickets.body;
    EXPECT_EQ(tickets.json(), json::parse(R"([{"iid":"7","slug":"login","title":"Log in","branch":"","started":"","worktree":null,)"
                                          R"("worktree_refused":false,"acceptance_file":")" +
                                          (world.repo / "docs/acceptance/7-login.md").string() +
                                          R"(","uac":{"pass":1,"fail":0,"blocked":0,"pending":1,"total":2},"uac_error":null}])"));

    auto evidence = app.invoke("kestrum_evidence", json{{"workspace", world.repo.string()}, {"iid", "7"}}.dump());
    ASSERT_EQ(evidence.status, 200) << evidence.body;
    EXPECT_EQ(evidence.body,
              R"({"iid":"7","dir":")" + (world.repo / "docs/evidence/7").string() +
                  R"(","ticket":"7","branch":"feat/7","when":"today","gates":[{"step":"unit","status":"PASS","seconds":1.5,"cmd":"make test",)"
                  R"("exit":0,"tail":["ok"]}],"uac":[{"id":"UAC-1","number":1,"status":"PASS","note":"","criterion":"signs in"},)"
                  R"({"id":"UAC-2","number":2,"status":"PENDING","note":"","criterion":"signs out"}],"uac_source":"acceptance",)"
                  R"("summary":"All good\n","has_playwright_report":true})");

    auto report = app.invoke("kestrum_open_report", json{{"workspace", world.repo.string()}, {"iid", "#7"}}.dump());
    ASSERT_EQ(report.status, 200) << report.body;
    const std::string page = (world.repo / "docs/evidence/7/playwright-report/index.html").string();
    EXPECT_EQ(report.json(), page);
    // The opener is started, not waited for: its record appears once it has run.
    for (int i = 0; i < 500 && test::read_file(world.opened).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(test::read_file(world.opened), page + "\n");

    // With the machine profile the pipeline is usable.
    test::write_file(world.home / ".torvan/machine.yml", "machine: test\n");
    info = app.invoke("kestrum_project_info", workspace);
    EXPECT_EQ(info.json()["profile"], "torvan") << info.body;
    EXPECT_EQ(info.json()["kestrum_binary"], tool);
    EXPECT_EQ(info.json()["machine_profile"], true);
}

TEST(KestrumCodeViewProcess, FailuresAreRecords) {
    CodeViewWorld world;
    fs::path outside = world.dir.folder("outside");
    test::write_file(world.repo / ".torvan/project.yml", "profile: lite\n");
    fs::create_directories(world.repo / "docs/evidence/7/playwright-report/index.html");  // a folder
    test::write_file(world.repo / "docs/evidence/7/SUMMARY.md", "x\n");
    test::write_file(world.repo / "docs/evidence/8/SUMMARY.md", "x\n");
    fs::create_directories(world.repo / "docs/evidence/8/playwright-report");
    fs::create_symlink(world.repo / "docs/evidence/7/SUMMARY.md", world.repo / "docs/evidence/8/playwright-report/index.html");

    test::AppProcess app(world.home, {}, std::string{}, world.launch());
    ASSERT_TRUE(app.wait_ready()) << app.output();

    struct Case {
        const char* command;
        json args;
        std::string kind;
        std::string message;  // empty: not compared
    };
    const std::string repo = world.repo.string();
    const std::string evidence = (world.repo / "docs/evidence").string();
    const Case cases[] = {
        {"kestrum_project_info", {{"workspace", outside.string()}}, "refused", ""},
        {"kestrum_tickets", {{"workspace", "relative"}}, "invalid", "workspace must be an absolute path"},
        {"kestrum_evidence", {{"workspace", repo}, {"iid", "x1"}}, "invalid", "ticket id must be a number, got \"x1\""},
        {"kestrum_evidence", {{"workspace", repo}, {"iid", "9"}}, "not_found", "no evidence for #9: run `kestrum test` on the ticket"},
        {"kestrum_open_report", {{"workspace", repo}, {"iid", "9"}}, "not_found", "no evidence for #9"},
        {"kestrum_open_report", {{"workspace", repo}, {"iid", "L-3"}}, "not_found", "no evidence for #L-3"},
        {"kestrum_open_report", {{"workspace", repo}, {"iid", "7"}}, "malformed", evidence + "/7/playwright-report/index.html is not a regular file"},
        {"kestrum_open_report", {{"workspace", repo}, {"iid", "8"}}, "refused", ""},
    };
    for (const Case& c : cases) {
        json body = rejected(app.invoke(c.command, c.args.dump()));
        ASSERT_TRUE(body.is_object()) << c.command << " " << body;
        EXPECT_EQ(body["kind"], c.kind) << c.command << " " << body;
        if (!c.message.empty()) {
            EXPECT_EQ(body["message"], c.message) << c.command;
        }
    }
    test::write_file(world.repo / "docs/evidence/9/results.json", "{}");
    EXPECT_EQ(rejected(app.invoke("kestrum_open_report", json{{"workspace", repo}, {"iid", "9"}}.dump())),
              (json{{"kind", "not_found"}, {"message", "#9 has no Playwright report (journeys did not run)"}}));
    // A missing argument is the shell's sentence, not a record.
    EXPECT_TRUE(rejected(app.invoke("kestrum_evidence", json{{"workspace", repo}}.dump())).is_string());
    // A "lite" project is validated by the contract reader.
    auto info = app.invoke("kestrum_project_info", json{{"workspace", repo}}.dump());
    ASSERT_EQ(info.status, 200) << info.body;
    EXPECT_TRUE(info.json()["lite"].is_object()) << info.body;
    EXPECT_EQ(info.json()["lite"]["valid"], info.json()["lite"]["errors"].empty());
    EXPECT_EQ(test::read_file(world.opened), "");
}

}  // namespace
}  // namespace qir

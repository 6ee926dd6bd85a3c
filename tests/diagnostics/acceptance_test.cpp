// The acceptance checks against stand-in tools on PATH (one of which hangs), the settings
// and token files they look at, and the QA issue file.
#include "diagnostics/acceptance.hpp"

#include "diagnostics/diagnostics.hpp"
#include "diagnostics/diagnostics_env.hpp"
#include "shell/ipc.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::diagnostics {
namespace {

namespace fs = std::filesystem;

class Acceptance : public test::DiagnosticsEnv {
protected:
    nlohmann::ordered_json run(const std::string& id) {
        shell::Payload payload = nlohmann::json{{"testId", id}};
        auto answer = qa_run_acceptance(*app, shell::Args("qa_run_acceptance", payload));
        EXPECT_TRUE(answer) << answer.error();
        return answer.value_or(nlohmann::ordered_json());
    }
    static nlohmann::ordered_json result(const std::string& id, const std::string& name, bool passed, const std::string& expected,
                                         const std::string& actual) {
        return result_json({id, name, passed, expected, actual});
    }
    Result<nlohmann::json> call(Result<nlohmann::json> (*body)(shell::App&, const shell::Args&), const char* command,
                                nlohmann::json args = nlohmann::json::object()) {
        shell::Payload payload = std::move(args);
        return body(*app, shell::Args(command, payload));
    }
};

TEST_F(Acceptance, TheCheckListHasSevenRowsInOrder) {
    auto list = call(qa_acceptance_tests, "qa_acceptance_tests").value();
    nlohmann::json expected = {
        {{"id", "cli:claude"}, {"name", "Claude CLI launches"}},
        {{"id", "cli:gemini"}, {"name", "Gemini CLI launches"}},
        {{"id", "cli:codex"}, {"name", "Codex CLI launches"}},
        {{"id", "cli:copilot"}, {"name", "Copilot CLI launches"}},
        {{"id", "mcp_persistence"}, {"name", "MCP enabled-state persisted"}},
        {{"id", "google_connect"}, {"name", "Google Workspace token present"}},
        {{"id", "ollama"}, {"name", "Ollama daemon reachable"}},
    };
    EXPECT_EQ(list, expected);
}

TEST_F(Acceptance, ToolChecksRunEachToolsVersionOnce) {
    auto count = dir.path() / "claude-runs";
    tool(bin, "claude", "echo run >> '" + count.string() + "'\necho '  2.1.0 (Claude Code)  '\necho 'second line'\n");
    tool(bin, "gemini", "echo 'out text'\necho '  gemini: cannot find node  ' >&2\nexit 2\n");
    tool(bin, "copilot", "echo 'only stdout'\nexit 3\n");
    struct Case {
        const char* id;
        nlohmann::ordered_json expected;
    };
    const Case cases[] = {
        {"cli:claude", result("cli:claude", "claude CLI launches", true, "binary launches, exit 0", "ok \u2014 2.1.0 (Claude Code) (exit 0)")},
        {"cli:gemini", result("cli:gemini", "gemini CLI launches", false, "binary launches, exit 0", "exit 2 \u2014 gemini: cannot find node")},
        {"cli:copilot", result("cli:copilot", "copilot CLI launches", false, "binary launches, exit 0", "exit 3 \u2014 only stdout")},
        {"cli:codex", result("cli:codex", "codex CLI launches", false, "binary resolved + launches", "not installed / not found")},
        {"cli:nope", result("cli:nope", "nope CLI launches", false, "known CLI id", "unknown CLI: nope")},
        {"cli:Claude", result("cli:Claude", "Claude CLI launches", false, "known CLI id", "unknown CLI: Claude")},
        {"", result("", "", false, "known test id", "unknown test ''")},
        {"cli", result("cli", "cli", false, "known test id", "unknown test 'cli'")},
        {"Ollama", result("Ollama", "Ollama", false, "known test id", "unknown test 'Ollama'")},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.id), c.expected) << c.id;
    EXPECT_EQ(test::read_file(count), "run\n") << "one \"--version\" run per check, not a second one for detection";

    fs::remove(bin / "claude");
    tool(bin, "claude", "exit 0\n");
    EXPECT_EQ(run("cli:claude")["actual"], "ok \u2014  (exit 0)") << "no output: an empty first line";
    tool(bin, "claude", "exit 0\n", /*executable=*/false);
    auto refused = run("cli:claude");
    EXPECT_EQ(refused["passed"], false);
    EXPECT_EQ(refused["actual"], "exit -1 \u2014 Permission denied (os error 13)");
}

TEST_F(Acceptance, AHungToolFailsItsCheckAtTheTimeLimit) {
    tool(bin, "codex", "echo 'codex 0.1'\nexec /bin/sleep 600\n");
    std::chrono::milliseconds moved{0};
    auto answer = with_clock_moving([&] { return run("cli:codex"); }, std::chrono::milliseconds(500), &moved);
    EXPECT_GE(moved, PROBE_LIMIT);
    EXPECT_EQ(answer, result("cli:codex", "codex CLI launches", false, "binary launches, exit 0",
                             "exit -1 \u2014 The program did not finish within 10 seconds and was stopped."));
}

TEST_F(Acceptance, McpPersistenceReportsTheEnabledServers) {
    EXPECT_EQ(run("mcp_persistence"),
              result("mcp_persistence", "MCP enabled-state persisted", false, "settings load from disk; enabled toggles survive restart",
                     "loadedFromDisk=false; enabled now: [] \u2014 re-run after a restart to confirm they match"));
    save_settings({{"mcpServers", {{{"id", "a"}, {"enabled", true}}, {{"id", "off"}, {"enabled", false}}, {{"id", "b"}, {"enabled", true}}}}});
    EXPECT_EQ(run("mcp_persistence")["actual"], "loadedFromDisk=true; enabled now: [a, b] \u2014 re-run after a restart to confirm they match");
    EXPECT_EQ(run("mcp_persistence")["passed"], true);
    save_settings({{"mcpServers", {{{"id", "a"}, {"enabled", "true"}}}}});
    EXPECT_EQ(run("mcp_persistence")["actual"], "loadedFromDisk=true; enabled now: [] \u2014 re-run after a restart to confirm they match");
}

TEST_F(Acceptance, GoogleCheckReadsItsArea) {
    EXPECT_EQ(run("google_connect"), result("google_connect", "Google Workspace token present", false, "token file present after connecting",
                                            "uiState=not_connected, hasTokenFile=false"));
    test::write_file(home / ".gmail-mcp" / "credentials.json", "{}");
    EXPECT_EQ(run("google_connect")["actual"], "uiState=reconnect_required, hasTokenFile=false");
    test::write_file(home / ".gmail-mcp" / "token.json", "{}");
    EXPECT_EQ(run("google_connect")["actual"], "uiState=connected, hasTokenFile=true");
    EXPECT_EQ(run("google_connect")["passed"], true);
    // The Ollama check on its own port: ollama_probe_test.cpp, on a loopback of its own.
}

TEST_F(Acceptance, QaIssuesAreKeptAsTheInterfaceSavedThem) {
    EXPECT_EQ(call(qa_issues_load, "qa_issues_load").value(), "[]");
    // A JSON text may carry U+0000 ("\u0000" in the interface's string); it is UTF-8 like any other.
    for (const std::string& text :
         {std::string(R"([{"id":1,"title":"Crash"}])"), std::string("not json at all \u00e9"), std::string(""),
          std::string("[\"a\0b\"]", 7)}) {
        auto saved = call(qa_issues_save, "qa_issues_save", {{"json", text}});
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_TRUE(saved->is_null());
        EXPECT_EQ(test::read_file(data / "qa-issues.json"), text);
        EXPECT_EQ(call(qa_issues_load, "qa_issues_load").value(), text);
    }
    test::write_file(data / "qa-issues.json", "\xFF\xFE");
    EXPECT_EQ(call(qa_issues_load, "qa_issues_load").value(), "[]") << "not UTF-8";

    // A missing data folder is created with its parents.
    fs::remove_all(data);
    ASSERT_TRUE(call(qa_issues_save, "qa_issues_save", {{"json", "[1]"}}));
    EXPECT_EQ(test::read_file(data / "qa-issues.json"), "[1]");

    fs::remove(data / "qa-issues.json");
    fs::create_directory(data / "qa-issues.json");
    auto blocked = call(qa_issues_save, "qa_issues_save", {{"json", "[]"}});
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "Is a directory (os error 21)");

    auto missing = call(qa_issues_save, "qa_issues_save", nlohmann::json::object());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("`json`"), std::string::npos);

    shell::App no_folder(shell::Paths{});
    EXPECT_EQ(qa_issues_path(no_folder), fs::path("qa-issues.json"));
}

}  // namespace
}  // namespace qir::diagnostics

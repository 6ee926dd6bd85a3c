// The diagnostics document: scrubbing, the area probes against stand-in tools and files,
// the probe time limit, the recent events and the two commands' written-out form.
#include "diagnostics/diagnostics.hpp"
#include "support/proc_files.hpp"

#include "diagnostics/diagnostics_env.hpp"
#include "core/unicode.hpp"
#include "shell/ipc.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace qir::diagnostics {
namespace {

namespace fs = std::filesystem;

class Diagnostics : public test::DiagnosticsEnv {
protected:
    Result<nlohmann::json> call(Result<nlohmann::json> (*body)(shell::App&, const shell::Args&), const char* command,
                                nlohmann::json args = nlohmann::json::object()) {
        shell::Payload payload = std::move(args);
        return body(*app, shell::Args(command, payload));
    }
    nlohmann::json copy_area(const std::string& name) {
        auto text = call(diagnostics_copy_area, "diagnostics_copy_area", {{"area", name}});
        EXPECT_TRUE(text) << text.error();
        return nlohmann::json::parse(text->get<std::string>());
    }
    nlohmann::json cli_entry(const nlohmann::json& area, const std::string& id) {
        for (const auto& entry : area["clis"])
            if (entry["id"] == id) return entry;
        ADD_FAILURE() << "no entry " << id;
        return {};
    }
};

TEST_F(Diagnostics, ScrubMasksSecretKeysByNameOnly) {
    nlohmann::json doc = {
        {"apiKey", "sk-abc"},
        {"hasApiKey", true},
        {"token_expires_at", "2026-01-01"},
        {"tokenPresent", true},
        {"sessionCount", 3},
        {"credentials", {{"clientId", "x"}, {"client_secret", "y"}}},
        {"password", false},
        {"token", nullptr},
        {"Authorization", "Bearer abc"},
        {"ACCESS_TOKEN", 12.5},
        {"list", {{{"refresh_token", "r"}}, "sk-not-a-key-name"}},
        {"note", "my password is hunter2"},
        {"hasSessionToken", "x"},
        {"session_at", "x"},
        {"tokenExpired", "x"},
        {"cookies", {"a", "b"}},
        {"TO\xE2\x84\xAA" "EN", "u"},  // a Kelvin sign, which lower-cases to "k"
    };
    scrub(doc);
    EXPECT_EQ(doc["apiKey"], REDACTED);
    EXPECT_EQ(doc["hasApiKey"], true);
    EXPECT_EQ(doc["token_expires_at"], "2026-01-01");
    EXPECT_EQ(doc["tokenPresent"], true);
    EXPECT_EQ(doc["sessionCount"], REDACTED);
    EXPECT_EQ(doc["credentials"]["clientId"], "x") << "an object under a secret name is searched, not replaced";
    EXPECT_EQ(doc["credentials"]["client_secret"], REDACTED);
    EXPECT_EQ(doc["password"], false);
    EXPECT_TRUE(doc["token"].is_null());
    EXPECT_EQ(doc["Authorization"], REDACTED);
    EXPECT_EQ(doc["ACCESS_TOKEN"], REDACTED);
    EXPECT_EQ(doc["list"][0]["refresh_token"], REDACTED);
    EXPECT_EQ(doc["list"][1], "sk-not-a-key-name") << "values are never searched";
    EXPECT_EQ(doc["note"], "my password is hunter2");
    EXPECT_EQ(doc["hasSessionToken"], "x");
    EXPECT_EQ(doc["session_at"], "x");
    EXPECT_EQ(doc["tokenExpired"], "x");
    EXPECT_EQ(doc["cookies"], nlohmann::json({"a", "b"})) << "an array under a secret name is searched; its texts have no keys";
    EXPECT_EQ(doc["TO\xE2\x84\xAA" "EN"], REDACTED) << "keys are lower-cased as Unicode";
}

TEST_F(Diagnostics, ResolutionMethodFollowsThePath) {
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/homebrew/bin/claude", "homebrew/local"},
        {"/Users/x/.local/bin/claude", "local-bin"},
        {"/usr/bin/claude", "path-or-where"},
        {"C:\\Tools\\App.CMD", "npm"},
        {"C:\\Users\\x\\AppData\\Roaming\\npm\\claude", "npm"},
        {"C:\\Users\\x\\AppData\\Local\\Microsoft\\WinGet\\Packages\\x\\claude.exe", "winget-package (resolved symlink)"},
        {"C:\\Users\\x\\AppData\\Local\\Microsoft\\WinGet\\Links\\claude.exe", "winget-links"},
        {"C:\\Program Files\\nodejs\\claude", "nodejs"},
        {"/USR/LOCAL/bin/claude", "homebrew/local"},
    };
    for (const auto& [path, method] : cases) EXPECT_EQ(resolution_method(path), method) << path;
}

TEST_F(Diagnostics, RunCaptureReportsOutputsAndHowTheProgramEnded) {
    auto both = tool(bin, "both", "printf '  out line\\n\\n'; echo ' err line ' >&2; exit 3\n");
    auto run = run_capture(both.string(), "--version");
    EXPECT_EQ(run.out, "out line");
    EXPECT_EQ(run.err, "err line");
    EXPECT_EQ(run.code, 3);

    auto arg = tool(bin, "arg", "echo \"$#:$1\"; read line && echo got-input\n");
    EXPECT_EQ(run_capture(arg.string(), "--version").out, "1:--version") << "one argument, and standard input is empty";

    auto killed = tool(bin, "killed", "kill -TERM $$\n");
    EXPECT_EQ(run_capture(killed.string(), "--version").code, -1);

    auto bad_bytes = tool(bin, "bad", "printf 'a\\377b'\n");
    EXPECT_EQ(run_capture(bad_bytes.string(), "x").out, "a\xEF\xBF\xBD" "b");

    auto missing = run_capture((bin / "nope").string(), "--version");
    EXPECT_EQ(missing.code, -1);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;

    auto not_executable = tool(bin, "plain", "exit 0\n", /*executable=*/false);
    auto refused = run_capture(not_executable.string(), "--version");
    EXPECT_EQ(refused.code, -1);
    EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << refused.err;
}

TEST_F(Diagnostics, AHungProbeIsStoppedAtItsLimitWithWhatItStarted) {
    auto pid_file = dir.path() / "helper.pid";
    auto hung = tool(bin, "hung", "/bin/sleep 600 &\necho $! > '" + pid_file.string() + "'\necho started\nexec /bin/sleep 600\n");
    std::chrono::milliseconds moved{0};
    auto run = with_clock_moving([&] { return run_capture(hung.string(), "--version", std::chrono::seconds(3)); },
                                 std::chrono::milliseconds(250), &moved, [&] { return !test::read_file(pid_file).empty(); });
    EXPECT_GE(moved, std::chrono::seconds(3)) << "stopped only once the limit had passed on the process clock";
    EXPECT_EQ(run.code, -1);
    EXPECT_EQ(run.err, "The program did not finish within 3 seconds and was stopped.");

    // The helper it left in the background went with it (its process group was killed).
    pid_t helper = std::stoi(test::read_file(pid_file));
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        auto state = test::proc_state(helper);
        gone = !state || *state == 'Z';
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "helper " << helper << " still runs";
    if (!gone) ::kill(helper, SIGKILL);
}

TEST_F(Diagnostics, CliAreaReportsEachCatalogueToolAndItsHealthCheck) {
    fs::path local_bin = home / ".local" / "bin";
    fs::create_directories(local_bin);
    tool(local_bin, "claude", "echo '2.1.0 (Claude Code)'\n");
    tool(bin, "gemini", "echo 'gemini: broken install' >&2\nexit 2\n");
    tool(bin, "copilot", "exit 0\n", /*executable=*/false);
    std::string long_line(300, 'v');
    tool(bin, "codex", "echo '" + long_line + "'\n");

    auto area = cli_area();
    EXPECT_EQ(area["area"], "cli");
    EXPECT_EQ(area["timestamp"], "2026-12-12T18:31:00Z");
    EXPECT_EQ(area["whoami"], "tester");
    EXPECT_EQ(area["path"], bin.string() + ":/usr/bin:/bin");
    ASSERT_EQ(area["clis"].size(), 4u);
    std::vector<std::string> order;
    for (const auto& entry : area["clis"]) order.push_back(entry["id"]);
    EXPECT_EQ(order, (std::vector<std::string>{"claude", "gemini", "codex", "copilot"}));

    auto claude = cli_entry(area, "claude");
    EXPECT_EQ(claude["display"], "Claude Code");
    EXPECT_EQ(claude["command"], "claude");
    EXPECT_EQ(claude["installed"], true);
    EXPECT_EQ(claude["resolvedPath"], (local_bin / "claude").string());
    EXPECT_EQ(claude["resolutionMethod"], "local-bin");
    EXPECT_EQ(claude["healthCheckStatus"], "ok");
    EXPECT_EQ(claude["exitCode"], 0);
    EXPECT_EQ(claude["lastHealthCheckStdout"], "2.1.0 (Claude Code)");

    auto gemini = cli_entry(area, "gemini");
    EXPECT_EQ(gemini["resolutionMethod"], "path-or-where");
    EXPECT_EQ(gemini["exitCode"], 2);
    EXPECT_EQ(gemini["healthCheckStatus"], "spawn_failed");
    EXPECT_EQ(gemini["lastHealthCheckStderr"], "gemini: broken install");
    EXPECT_EQ(gemini["lastHealthCheckStdout"], "");

    EXPECT_EQ(cli_entry(area, "codex")["lastHealthCheckStdout"], std::string(200, 'v'));

    auto copilot = cli_entry(area, "copilot");
    EXPECT_EQ(copilot["exitCode"], -1) << "found but cannot be started";
    EXPECT_EQ(copilot["healthCheckStatus"], "spawn_failed");
    EXPECT_NE(copilot["lastHealthCheckStderr"].get<std::string>().find("Permission denied"), std::string::npos);

    fs::remove(bin / "gemini");
    auto missing = cli_entry(cli_area(), "gemini");
    EXPECT_EQ(missing["installed"], false);
    EXPECT_TRUE(missing["resolvedPath"].is_null());
    EXPECT_EQ(missing["resolutionMethod"], "not-found");
    EXPECT_EQ(missing["healthCheckStatus"], "not_installed");
    EXPECT_TRUE(missing["exitCode"].is_null());
    EXPECT_EQ(missing["lastHealthCheckStdout"], "");
    EXPECT_EQ(missing["lastHealthCheckStderr"], "");
}

TEST_F(Diagnostics, AHungToolDoesNotHoldTheSnapshotForever) {
    tool(bin, "copilot", "exec /bin/sleep 600\n");
    std::chrono::milliseconds moved{0};
    auto area = with_clock_moving([] { return cli_area(); }, std::chrono::milliseconds(500), &moved);
    EXPECT_GE(moved, PROBE_LIMIT);
    auto copilot = cli_entry(area, "copilot");
    EXPECT_EQ(copilot["exitCode"], -1);
    EXPECT_EQ(copilot["healthCheckStatus"], "spawn_failed");
    EXPECT_EQ(copilot["lastHealthCheckStderr"], "The program did not finish within 10 seconds and was stopped.");
}

TEST_F(Diagnostics, SettingsAreasReadTheInterfaceSettings) {
    // Unreadable settings first: every settings-based member falls back.
    auto engine = ai_engine_area(*app);
    EXPECT_EQ(engine["activeEngine"], "unknown");
    EXPECT_EQ(engine["selectedModel"], "");
    EXPECT_EQ(engine["loadedFromDisk"], false);
    EXPECT_EQ(engine["availableEngines"], nlohmann::json({"ollama", "claude", "gemini", "copilot"}));
    EXPECT_EQ(mcp_servers_area(*app)["servers"], nlohmann::json::array());
    EXPECT_EQ(mcp_servers_area(*app)["loadedFromDisk"], false);
    EXPECT_EQ(integrations_area(*app)["integrations"], nlohmann::json::array());

    test::write_file(data / "mcp-binaries" / "murmex" / "qir-murmex", "program");
    save_settings({
        {"activeEngine", "claude"},
        {"engineModels", {{"claude", "sonnet"}, {"gemini", "pro"}}},
        {"mcpServers",
         {{{"id", "murmex"}, {"name", "Murmex"}, {"enabled", true}},
          {{"id", "files"}, {"enabled", true}},
          {{"id", "mail"}, {"name", "Mail"}, {"enabled", "true"}},
          7}},
        {"integrations", {{{"id", "slack"}, {"type", "chat"}, {"connected", true}}, {{"id", 5}, {"connected", "yes"}}}},
    });
    engine = ai_engine_area(*app);
    EXPECT_EQ(engine["activeEngine"], "claude");
    EXPECT_EQ(engine["selectedModel"], "sonnet");
    EXPECT_EQ(engine["loadedFromDisk"], true);

    auto mcp = mcp_servers_area(*app);
    EXPECT_EQ(mcp["loadedFromDisk"], true);
    EXPECT_EQ(mcp["settingsStore"], "settings.json -> qir_settings.mcpServers");
    nlohmann::json expected = {
        {{"id", "murmex"}, {"label", "Murmex"}, {"userEnabled", true}, {"bundledBinaryInstalled", true}, {"runtimeStatus", "healthy"}},
        {{"id", "files"}, {"label", "files"}, {"userEnabled", true}, {"bundledBinaryInstalled", false}, {"runtimeStatus", "unknown"}},
        {{"id", "mail"}, {"label", "Mail"}, {"userEnabled", false}, {"bundledBinaryInstalled", false}, {"runtimeStatus", "disabled_by_user"}},
        {{"id", ""}, {"label", ""}, {"userEnabled", false}, {"bundledBinaryInstalled", false}, {"runtimeStatus", "disabled_by_user"}},
    };
    EXPECT_EQ(mcp["servers"], expected);

    EXPECT_EQ(integrations_area(*app)["integrations"],
              nlohmann::json({{{"id", "slack"}, {"type", "chat"}, {"uiConnected", true}}, {{"id", ""}, {"type", ""}, {"uiConnected", false}}}));

    save_settings({{"activeEngine", 3}, {"engineModels", {{"unknown", "m"}}}});
    engine = ai_engine_area(*app);
    EXPECT_EQ(engine["activeEngine"], "unknown");
    EXPECT_EQ(engine["selectedModel"], "m") << "the model is looked up under the engine name used";
}

TEST_F(Diagnostics, GoogleWorkspaceAreaLooksOnlyAtWhichFilesExist) {
    struct Case {
        const char* what;
        std::vector<fs::path> files;
        const char* state;
        bool credentials;
        bool token;
        const char* next;
    };
    const Case cases[] = {
        {"nothing", {}, "not_connected", false, false, "Reconnect Google Workspace"},
        {"home credentials", {home / ".gmail-mcp" / "credentials.json"}, "reconnect_required", true, false, "Reconnect Google Workspace"},
        {"data credentials", {data / "google" / "credentials.json"}, "reconnect_required", true, false, "Reconnect Google Workspace"},
        {"token", {home / ".gmail-mcp" / "token.json"}, "connected", false, true, "none"},
    };
    for (const Case& c : cases) {
        fs::remove_all(home / ".gmail-mcp");
        fs::remove_all(data / "google");
        for (const auto& file : c.files) test::write_file(file, "{\"refresh_token\":\"secret-value\"}");
        auto area = google_workspace_area(*app);
        EXPECT_EQ(area["uiState"], c.state) << c.what;
        EXPECT_EQ(area["hasCredentialsFile"], c.credentials) << c.what;
        EXPECT_EQ(area["hasTokenFile"], c.token) << c.what;
        EXPECT_EQ(area["nextAction"], c.next) << c.what;
        EXPECT_EQ(area["requiredScopes"], nlohmann::json({"gmail", "calendar", "drive", "docs", "sheets", "slides"}));
        EXPECT_EQ(area["note"], "Presence-only \u2014 token values are never read or exported.");
        EXPECT_EQ(area.dump().find("secret-value"), std::string::npos) << c.what;
    }
}

TEST_F(Diagnostics, PortProbeSeesAListenerAndNothingElse) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::uint16_t port = ntohs(addr.sin_port);
    EXPECT_TRUE(port_reachable(port, OLLAMA_CONNECT_LIMIT));
    ::close(listener);
    EXPECT_FALSE(port_reachable(port, OLLAMA_CONNECT_LIMIT));
    // The Ollama area on its own port: ollama_probe_test.cpp, on a loopback of its own.
}

TEST_F(Diagnostics, SystemAreaDescribesThisMachine) {
    auto area = system_area(*app);
    utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    EXPECT_EQ(area["qirVersion"], "1.1.46");
    EXPECT_EQ(area["osFamily"], "linux");
    EXPECT_EQ(area["arch"], names.machine);
    EXPECT_EQ(area["appDataDir"], data.string());
    EXPECT_EQ(area["cwd"], fs::current_path().string());
    EXPECT_EQ(area["installPath"], fs::read_symlink("/proc/self/exe").string());
    EXPECT_NE(area["settingsStore"].get<std::string>().find("settings.json"), std::string::npos);
    EXPECT_FALSE(area["edition"].get<std::string>().empty()) << "from /etc/os-release";

    struct Who {
        std::optional<std::string> username, user;
        const char* expected;
    };
    const Who users[] = {{"alice", "bob", "alice"}, {std::nullopt, "bob", "bob"}, {"\xFF", "bob", "bob"}, {std::nullopt, std::nullopt, ""}};
    for (const Who& who : users) {
        test::ScopedEnv username("USERNAME", who.username);
        test::ScopedEnv user("USER", who.user);
        EXPECT_EQ(system_area(*app)["username"], who.expected);
        EXPECT_EQ(cli_area()["whoami"], who.expected);
    }

    shell::App no_folder(shell::Paths{});
    EXPECT_EQ(system_area(no_folder)["appDataDir"], "");
}

TEST_F(Diagnostics, RecentEventsKeepTheNewestThreeHundred) {
    std::string marker = "run-" + std::to_string(::getpid()) + "-";
    for (int i = 0; i < 301; ++i) record_event({utc_timestamp(), "event", "test", marker + std::to_string(i), ""});
    auto events = recent_events();
    ASSERT_EQ(events.size(), MAX_EVENTS);
    EXPECT_EQ(events.front().summary, marker + "1") << "the 301st event pushed out the first";
    EXPECT_EQ(events.back().summary, marker + "300");

    std::string result;
    for (int i = 0; i < 300; ++i) result += "\xC3\xA9";  // two bytes, one character
    record_tool_event("read_file", true, result);
    record_tool_event("write_file", false, "denied");
    events = recent_events();
    const auto& ok = events[events.size() - 2];
    EXPECT_EQ(ok.kind, "tool");
    EXPECT_EQ(ok.area, "tool");
    EXPECT_EQ(ok.summary, "read_file");
    EXPECT_EQ(ok.detail, result.substr(0, 560)) << "280 characters";
    EXPECT_EQ(ok.ts, "2026-12-12T18:31:00Z");
    EXPECT_EQ(events.back().kind, "tool_error");
    EXPECT_EQ(events.back().detail, "denied");
}

TEST_F(Diagnostics, SnapshotIsOneScrubbedDocumentWrittenOutSorted) {
    save_settings({{"activeEngine", "ollama"}, {"mcpServers", {{{"id", "x"}, {"enabled", true}}}}});
    record_event({utc_timestamp(), "event", "test", "snapshot-test", "secret-free detail"});
    clock->advance(std::chrono::seconds(5));
    auto text = call(diagnostics_snapshot, "diagnostics_snapshot");
    ASSERT_TRUE(text) << text.error();
    ASSERT_TRUE(text->is_string());
    const std::string& written = text->get_ref<const std::string&>();
    auto doc = nlohmann::json::parse(written);
    EXPECT_EQ(written, doc.dump(2)) << "two-space indentation, members sorted";
    EXPECT_LT(written.find("\"generatedAt\""), written.find("\"google_workspace\""));

    EXPECT_EQ(doc["schema"], "qir.diagnostics/v1");
    EXPECT_EQ(doc["generatedAt"], "2026-12-12T18:31:05Z");
    for (const char* area : {"system", "ai_engine", "cli", "mcp_servers", "integrations", "google_workspace", "ollama"}) {
        EXPECT_EQ(doc[area]["area"], area);
        EXPECT_EQ(doc[area]["timestamp"], "2026-12-12T18:31:05Z");
    }
    EXPECT_EQ(doc["ai_engine"]["activeEngine"], "ollama");
    EXPECT_EQ(doc.size(), 10u);
    const auto& last = doc["recentEvents"].back();
    EXPECT_EQ(last, nlohmann::json({{"ts", "2026-12-12T18:31:00Z"}, {"kind", "event"}, {"area", "test"}, {"summary", "snapshot-test"},
                                    {"detail", "secret-free detail"}}));
}

TEST_F(Diagnostics, CopyAreaAnswersOneAreaByItsNames) {
    EXPECT_EQ(copy_area("mcp"), copy_area("mcp_servers"));
    EXPECT_EQ(copy_area("google"), copy_area("google_workspace"));
    EXPECT_EQ(copy_area("system")["area"], "system");
    EXPECT_EQ(copy_area("ollama")["area"], "ollama");
    EXPECT_EQ(copy_area("integrations")["area"], "integrations");
    EXPECT_EQ(copy_area("ai_engine")["area"], "ai_engine");
    EXPECT_EQ(copy_area("cli")["area"], "cli");
    for (const char* unknown : {"recentEvents", "schema", "", "System"})
        EXPECT_EQ(copy_area(unknown), nlohmann::json({{"area", unknown}, {"error", "unknown area"}}));

    auto text = call(diagnostics_copy_area, "diagnostics_copy_area", {{"area", "system"}})->get<std::string>();
    EXPECT_LT(text.find("\"appDataDir\""), text.find("\"arch\""));
    EXPECT_LT(text.find("\"arch\""), text.find("\"area\""));
    EXPECT_EQ(text, nlohmann::json::parse(text).dump(2));

    auto missing = call(diagnostics_copy_area, "diagnostics_copy_area", nlohmann::json::object());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("`area`"), std::string::npos) << missing.error();
}

// Paths, tool output and stored audit texts reach the interface through this: each malformed
// sequence becomes one replacement character, and a byte that cannot continue the sequence
// before it is not swallowed with it.
TEST_F(Diagnostics, InvalidBytesAreReplacedOneMaximalSubpartAtATime) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string shown;
    };
    const Case cases[] = {
        {"plain \xC3\xA9", "plain \xC3\xA9"},
        {"a\xFF" "b", "a" + R + "b"},
        {"a\xE2\x82" "b", "a" + R + "b"},                   // a cut-short character is one
        {"a\xE0\x80\x80" "b", "a" + R + R + R + "b"},        // overlong: no valid prefix at all
        {"a\xED\xA0\x80" "b", "a" + R + R + R + "b"},        // a surrogate
        {"a\xF4\x90\x80\x80" "b", "a" + R + R + R + R + "b"},  // past U+10FFFF
        {"a\xF0\x9F\x98" "b", "a" + R + "b"},
        {"\xC0\x80", R + R},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lossy_utf8(c.bytes), c.shown) << testing::PrintToString(c.bytes);
        EXPECT_EQ(lossy_utf8(c.bytes), unicode::lossy_utf8(c.bytes)) << "the program's one reading of UTF-8";
    }
    EXPECT_EQ(cut_chars("\xE0\x80\x80xyz", 3), R + R + R);
}

TEST_F(Diagnostics, WritingOutAValueThatIsNotUtf8AnswersTheErrorObject) {
    auto text = write_out(nlohmann::json{{"bad", "\xFF"}});
    auto parsed = nlohmann::json::parse(text);
    ASSERT_TRUE(parsed.contains("error")) << text;
    EXPECT_EQ(parsed.size(), 1u);
    EXPECT_EQ(text.rfind("{\"error\":", 0), 0u);
}

TEST_F(Diagnostics, UtcTimestampHasWholeSecondsAndZ) {
    clock->advance(std::chrono::milliseconds(1999));
    EXPECT_EQ(utc_timestamp(), "2026-12-12T18:31:01Z");
}

}  // namespace
}  // namespace qir::diagnostics

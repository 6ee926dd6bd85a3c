// The debug bundle, read back with Python's zipfile, and the bug report. The bundle must
// keep its promise: no value of the secret vault and no known token form in any entry.
#include "diagnostics/debug_bundle.hpp"

#include "diagnostics/diagnostics.hpp"
#include "diagnostics/diagnostics_env.hpp"
#include "shell/ipc.hpp"
#include "storage/memory_vault.hpp"
#include "support/run_program.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::diagnostics {
namespace {

namespace fs = std::filesystem;

// Prints {"names": [...], "methods": [...], "texts": {name: text}} for a zip archive.
constexpr const char* READ_ZIP = R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    infos = z.infolist()
    print(json.dumps({"names": [i.filename for i in infos],
                      "methods": [i.compress_type for i in infos],
                      "texts": {i.filename: z.read(i).decode("utf-8") for i in infos}}))
)";

// Known secrets: one in a vendor token form, the others in no recognisable form at all.
constexpr const char* OPENAI_KEY = "sk-proj-AbCdEf0123456789ghIJklMNop";
constexpr const char* PLAIN_SECRET = "correct-horse-battery-staple-77";
constexpr const char* QUOTED_SECRET = "tok\"en/with\\escapes-42";
constexpr const char* DB_KEY = "4f1c2a9e8b7d6c5f4f1c2a9e8b7d6c5f4f1c2a9e8b7d6c5f4f1c2a9e8b7d6c5f";
constexpr const char* GITHUB_TOKEN = "ghp_0123456789abcdefghijABCDEFGHIJ012345";  // not in the vault

class DebugBundle : public test::DiagnosticsEnv {
protected:
    void SetUp() override {
        test::DiagnosticsEnv::SetUp();
        vault = test::install_memory_vault(nlohmann::json{{"cloud.openai.api_key", OPENAI_KEY},
                                                          {"integration.notes", PLAIN_SECRET},
                                                          {"integration.quoted", QUOTED_SECRET},
                                                          {"db.encryption_key", DB_KEY},
                                                          {"short", "abc"}}
                                               .dump());
    }
    void TearDown() override {
        test::install_memory_vault();
        test::DiagnosticsEnv::TearDown();
    }

    nlohmann::json read_zip(const fs::path& path) {
        auto run = test::run_program({"/usr/bin/python3", "-c", READ_ZIP, path.string()});
        EXPECT_EQ(run.status, 0) << run.errors;
        return nlohmann::json::parse(run.output);
    }
    Result<nlohmann::json> call(Result<nlohmann::json> (*body)(shell::App&, const shell::Args&), const char* command,
                                nlohmann::json args = nlohmann::json::object()) {
        shell::Payload payload = std::move(args);
        return body(*app, shell::Args(command, payload));
    }
    std::vector<std::string> lines_of(const std::string& text) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1) lines.push_back(text.substr(start, at - start));
        if (start < text.size()) lines.push_back(text.substr(start));
        return lines;
    }

    std::shared_ptr<test::MemoryVaultState> vault;
};

TEST_F(DebugBundle, TheArchiveHoldsThreeEntriesInOrderAndNoSecret) {
    std::string log;
    log += "[app] started\n";
    log += std::string("[cloud] calling with key ") + OPENAI_KEY + "\n";
    log += std::string("[sync] notes ") + PLAIN_SECRET + " saved\n";
    log += std::string("[sync] payload {\"v\":\"") + nlohmann::json(QUOTED_SECRET).dump().substr(1) + "}\n";
    log += std::string("[db] key ") + DB_KEY + "\n";
    log += std::string("[git] push with ") + GITHUB_TOKEN + "\n";
    log += "[app] short value abc stays\n";
    log += "[auth] retry with password: hunter2hunter2\n";
    test::write_file(logs / "QIR Desktop.log", log);
    record_tool_event("fetch_notes", true, std::string("notes: ") + PLAIN_SECRET);

    auto answer = call(diagnostics_export_bundle, "diagnostics_export_bundle");
    ASSERT_TRUE(answer) << answer.error();
    fs::path path = answer->get<std::string>();
    EXPECT_EQ(path, data / "diagnostics" / "qir-debug-bundle-20261212-183100.zip");

    auto zip = read_zip(path);
    EXPECT_EQ(zip["names"], nlohmann::json({"diagnostics.json", "recent-app.log", "README.txt"}));
    EXPECT_EQ(zip["methods"], nlohmann::json({8, 8, 8})) << "deflate";
    const auto& texts = zip["texts"];

    EXPECT_EQ(texts["README.txt"], README_TEXT);
    EXPECT_EQ(texts["README.txt"].get<std::string>().size(), 264u);

    auto doc = nlohmann::json::parse(texts["diagnostics.json"].get<std::string>());
    EXPECT_EQ(doc["schema"], "qir.diagnostics/v1");
    EXPECT_EQ(texts["diagnostics.json"], doc.dump(2)) << "written out as the snapshot command writes it";
    EXPECT_EQ(doc["recentEvents"].back()["summary"], "fetch_notes");

    const std::string app_log = texts["recent-app.log"];
    EXPECT_NE(app_log.find("[app] started\n[cloud] calling with key ***"), std::string::npos) << app_log;
    EXPECT_NE(app_log.find("[sync] notes *** saved"), std::string::npos) << app_log;
    EXPECT_NE(app_log.find("[app] short value abc stays"), std::string::npos) << "short values are not masked";
    EXPECT_NE(app_log.find("[auth] retry with password=[REDACTED:password]"), std::string::npos) << "the password rule applies";

    std::string escaped = nlohmann::json(QUOTED_SECRET).dump();
    escaped = escaped.substr(1, escaped.size() - 2);
    for (const auto& [name, text] : texts.items()) {
        for (std::string secret : {OPENAI_KEY, PLAIN_SECRET, QUOTED_SECRET, escaped.c_str(), DB_KEY, GITHUB_TOKEN, "ghp_0123", "hunter2"})
            EXPECT_EQ(text.get<std::string>().find(secret), std::string::npos) << name << " holds " << secret;
    }

    // The export is itself a recent event, with the archive's path as its detail.
    auto events = recent_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, "event");
    EXPECT_EQ(events.back().area, "diagnostics");
    EXPECT_EQ(events.back().summary, "export_bundle");
    EXPECT_EQ(events.back().detail, path.string());
}

// Tokens the vault does not hold (a connector's own sign-in, a pairing code) in the forms
// logs carry them: inside JSON, and as "token: <hex>".
TEST_F(DebugBundle, OAuthAndNamedTokensInTheLogAreMasked) {
    const std::string refresh = "1//0gKpL3xYzAbCdEfGhIjKlMnOpQrStUvWxYz-_0123456789";
    const std::string access = "ya29.a0AfH6SMBxYzAbCdEfGhIjKlMnOpQrStUv";
    const std::string hex = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    const std::string id_token = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxMjMifQ.c2lnbmF0dXJl";
    std::string log;
    log += "[google] token response {\"access_token\":\"" + access + "\",\"expires_in\":3599,\"refresh_token\":\"" + refresh +
           "\",\"id_token\": \"" + id_token + "\",\"token_type\":\"Bearer\"}\n";
    log += "[relay] pairing token: " + hex + "\n";
    log += "[relay] session_token=" + hex.substr(0, 32) + "; retrying\n";
    log += "[gmail] reusing " + refresh + " from the old layout\n";
    log += "[app] 1200 tokens used; max_tokens: 4096\n";
    test::write_file(logs / "QIR Desktop.log", log);

    auto path = export_bundle(*app);
    ASSERT_TRUE(path) << path.error();
    const std::string app_log = read_zip(*path)["texts"]["recent-app.log"];
    for (const std::string& secret : {refresh, access, hex, hex.substr(0, 32), id_token, std::string("1//0gKpL3")})
        EXPECT_EQ(app_log.find(secret), std::string::npos) << "holds " << secret << "\n" << app_log;
    EXPECT_NE(app_log.find(R"("expires_in":3599)"), std::string::npos) << app_log;
    EXPECT_NE(app_log.find(R"("token_type":"Bearer")"), std::string::npos) << "short values stay" << app_log;
    EXPECT_NE(app_log.find("[relay] pairing token: [REDACTED:key]\n"), std::string::npos) << app_log;
    EXPECT_NE(app_log.find("[relay] session_token=[REDACTED:key]; retrying"), std::string::npos) << app_log;
    EXPECT_NE(app_log.find("[app] 1200 tokens used; max_tokens: 4096"), std::string::npos) << "counts are no tokens" << app_log;
}

TEST_F(DebugBundle, WithoutTheVaultTheLogTailAndEventDetailsAreLeftOut) {
    test::write_file(logs / "QIR Desktop.log", std::string("[sync] notes ") + PLAIN_SECRET + "\n");
    record_tool_event("fetch_notes", true, std::string("notes: ") + PLAIN_SECRET);
    {
        std::lock_guard guard(vault->lock);
        vault->read_error = "The keyring is locked.";
    }
    auto answer = call(diagnostics_export_bundle, "diagnostics_export_bundle");
    ASSERT_TRUE(answer) << answer.error();
    auto zip = read_zip(answer->get<std::string>());
    EXPECT_EQ(zip["texts"]["recent-app.log"], LOG_LEFT_OUT);
    auto doc = nlohmann::json::parse(zip["texts"]["diagnostics.json"].get<std::string>());
    for (const auto& event : doc["recentEvents"]) EXPECT_EQ(event["detail"], "(left out: the secret vault could not be read)");
    EXPECT_EQ(zip.dump().find(PLAIN_SECRET), std::string::npos);
}

TEST_F(DebugBundle, WithNoLogTheArchiveStillHasThreeEntries) {
    auto path = export_bundle(*app);
    ASSERT_TRUE(path) << path.error();
    auto zip = read_zip(*path);
    EXPECT_EQ(zip["names"].size(), 3u);
    EXPECT_EQ(zip["texts"]["recent-app.log"], "");
}

TEST_F(DebugBundle, TwoExportsInTheSameSecondShareOneFile) {
    auto first = export_bundle(*app);
    clock->advance(std::chrono::milliseconds(900));
    auto second = export_bundle(*app);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(std::distance(fs::directory_iterator(data / "diagnostics"), fs::directory_iterator()), 1);
    clock->advance(std::chrono::milliseconds(100));
    EXPECT_EQ(export_bundle(*app)->filename(), "qir-debug-bundle-20261212-183101.zip");
}

TEST_F(DebugBundle, AFailedExportAnswersTheSystemsTextAndRecordsNothing) {
    test::write_file(data / "diagnostics", "a file where the folder should be");
    std::size_t events_before = recent_events().size();
    std::string last_before = events_before ? recent_events().back().summary : "";
    auto answer = call(diagnostics_export_bundle, "diagnostics_export_bundle");
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("os error"), std::string::npos) << answer.error();
    auto events = recent_events();
    EXPECT_EQ(events.size(), events_before);
    if (!events.empty()) {
        EXPECT_EQ(events.back().summary, last_before);
    }

    shell::App no_folder(shell::Paths{});
    auto unresolved = export_bundle(no_folder);
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error(), "The application data folder could not be resolved");
}

TEST_F(DebugBundle, TheLogTailKeepsTheLastEightHundredLinesOfTheNewestLogFile) {
    std::string thousand;
    for (int i = 1; i <= 1000; ++i) thousand += "line " + std::to_string(i) + "\r\n";
    test::write_file(logs / "a.log", thousand);
    auto tail = log_tail(logs);
    auto lines = lines_of(tail);
    ASSERT_EQ(lines.size(), 800u);
    EXPECT_EQ(lines.front(), "line 201");
    EXPECT_EQ(lines.back(), "line 1000");
    EXPECT_EQ(tail.find('\r'), std::string::npos);
    EXPECT_NE(tail.back(), '\n');

    // A newer b.LOG is not a log file; a newer c.log is chosen.
    test::write_file(logs / "b.LOG", "upper-case extension\n");
    fs::last_write_time(logs / "b.LOG", fs::last_write_time(logs / "a.log") + std::chrono::hours(1));
    EXPECT_EQ(log_tail(logs), tail);
    test::write_file(logs / "c.log", "one\ntwo\nthree without a line feed");
    fs::last_write_time(logs / "c.log", fs::last_write_time(logs / "a.log") + std::chrono::seconds(1));
    EXPECT_EQ(log_tail(logs), "one\ntwo\nthree without a line feed");
    fs::last_write_time(logs / "c.log", fs::last_write_time(logs / "a.log") - std::chrono::seconds(1));
    EXPECT_EQ(log_tail(logs), tail);

    test::write_file(logs / "a.log", "ok\n\xFF broken\n");
    EXPECT_EQ(log_tail(logs), "") << "not UTF-8";
    test::write_file(logs / "a.log", std::string("ok\nzero \0 byte\n", 15));
    EXPECT_EQ(log_tail(logs), std::string("ok\nzero \0 byte", 14)) << "U+0000 is UTF-8 too";
    EXPECT_EQ(log_tail(dir.path() / "no-such-folder"), "");
    test::write_file(logs / "a.log", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n\n");
    EXPECT_EQ(log_tail(logs), "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n") << "an empty line counts; the rest after the final feed does not";
}

TEST_F(DebugBundle, TheBugReportFillsTheFormFromInputAndEnvironment) {
    save_settings({{"activeEngine", "claude"}, {"engineModels", {{"claude", "sonnet"}}}});
    auto text = call(diagnostics_bug_report, "diagnostics_bug_report",
                     {{"input", {{"bugId", "QA-7"}, {"title", "First line\nSecond line"}, {"tester", "Ann"}, {"severity", 3}}}});
    ASSERT_TRUE(text) << text.error();
    auto lines = lines_of(text->get<std::string>());
    ASSERT_EQ(lines.size(), 48u) << "47 lines, the title taking two";
    EXPECT_EQ(text->get<std::string>().back(), '\n');
    auto system = system_area(*app);
    const std::vector<std::string> head = {
        "# QIR Bug Report", "", "## Bug ID", "QA-7", "", "## Title", "First line", "Second line", "", "## Build / Version",
        "QIR version: 1.1.46", "Date tested: 2026-12-12T18:31:00Z", "Tester: Ann",
        "Windows/OS: " + system["edition"].get<std::string>() + " (" + system["osVersion"].get<std::string>() + ")", "",
        "## Environment", "OS: linux " + system["arch"].get<std::string>(), "User: tester", "Engine selected: claude", "Model: sonnet",
    };
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + head.size()), head);
    EXPECT_EQ(lines[39], "## Severity");
    EXPECT_EQ(lines[40], "") << "a severity that is not a text counts as empty";
    EXPECT_EQ(lines[43], "Debug bundle: attach the .zip from Settings \u2192 Diagnostics \u2192 Export Debug Bundle");
    EXPECT_EQ(lines[46], "## Acceptance Test");

    auto empty = call(diagnostics_bug_report, "diagnostics_bug_report", {{"input", nlohmann::json::object()}});
    for (const nlohmann::json& input : {nlohmann::json("text"), nlohmann::json(5), nlohmann::json(nullptr)})
        EXPECT_EQ(call(diagnostics_bug_report, "diagnostics_bug_report", {{"input", input}}).value(), empty.value()) << input;
    auto empty_lines = lines_of(empty->get<std::string>());
    ASSERT_EQ(empty_lines.size(), 47u);
    for (int line : {3, 6, 21, 24, 27, 30, 33, 36, 39, 46}) EXPECT_EQ(empty_lines[line], "") << "line " << line + 1;
    EXPECT_EQ(empty_lines[11], "Tester: ");

    auto missing = call(diagnostics_bug_report, "diagnostics_bug_report", nlohmann::json::object());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("`input`"), std::string::npos);
}

}  // namespace
}  // namespace qir::diagnostics

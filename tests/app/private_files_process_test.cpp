// What the real program keeps in its data folder is the user's alone, read back with
// stat; and a line the page logs stays one line of the log.
#include "support/app_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <sstream>
#include <vector>

namespace qir {
namespace {

namespace fs = std::filesystem;

int mode_of(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// Restores the process's file-creation mask when the test ends.
class Umask {
public:
    explicit Umask(mode_t mask) : m_old(::umask(mask)) {}
    ~Umask() { ::umask(m_old); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t m_old;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(PrivateFilesProcess, FoldersAndFilesOfTheDataFolderAreTheUsersOnly) {
    // The mask most desktops start programs with: files made without a mode of their own are 0644.
    Umask mask(022);
    test::TempDir home;
    // As an older build left them.
    const fs::path data = home.path() / "data" / "com.torvan.qirdesktop";
    fs::create_directories(data / "logs");
    fs::create_directories(data / "diagnostics");
    const fs::path log = data / "logs" / "QIR Desktop.log";
    test::write_file(log, "[app] an older run\n");
    for (const auto& [path, mode] : std::vector<std::pair<fs::path, int>>{{data, 0755}, {data / "logs", 0755}, {data / "diagnostics", 0755}, {log, 0644}})
        fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace);

    test::AppProcess app(home.path());
    ASSERT_TRUE(app.wait_ready()) << app.output();
    for (const char* command : {"diagnostics_export_bundle", "export_audit_log"}) {
        auto answer = app.invoke(command);
        ASSERT_EQ(answer.status, 200) << command << ": " << answer.body;
    }
    auto saved = app.invoke("qa_issues_save", R"({"json":"[{\"id\":1}]"})");
    ASSERT_EQ(saved.status, 200) << saved.body;

    EXPECT_EQ(mode_of(data), 0700);
    EXPECT_EQ(mode_of(data / "logs"), 0700);
    EXPECT_EQ(mode_of(data / "diagnostics"), 0700);
    EXPECT_EQ(mode_of(log), 0600);
    EXPECT_EQ(mode_of(data / "qa-issues.json"), 0600);
    EXPECT_EQ(mode_of(data / "audit-log-export.json"), 0600);
    int bundles = 0;
    for (const auto& entry : fs::directory_iterator(data / "diagnostics")) {
        ++bundles;
        EXPECT_EQ(mode_of(entry.path()), 0600) << entry.path();
    }
    EXPECT_EQ(bundles, 1);
    app.terminate();
    EXPECT_EQ(app.wait_exit(), 0);

    // A fresh start makes them so from the first.
    test::TempDir other;
    test::AppProcess fresh(other.path());
    ASSERT_TRUE(fresh.wait_ready()) << fresh.output();
    auto exported = fresh.invoke("diagnostics_export_bundle");
    ASSERT_EQ(exported.status, 200) << exported.body;
    const fs::path fresh_data = fresh.data_dir();
    for (const fs::path& folder : {fresh_data, fresh_data / "logs", fresh_data / "diagnostics"}) EXPECT_EQ(mode_of(folder), 0700) << folder;
    EXPECT_EQ(mode_of(fresh_data / "logs" / "QIR Desktop.log"), 0600);
    EXPECT_EQ(mode_of(fs::path(exported.json().get<std::string>())), 0600);
    fresh.terminate();
    EXPECT_EQ(fresh.wait_exit(), 0);
}

// The page's text is one record: a line break in it cannot start a line that looks like
// the application's own (and would travel on in debug bundles).
TEST(PrivateFilesProcess, APageLogLineCannotForgeAnotherLine) {
    test::TempDir home;
    test::AppProcess app(home.path());
    ASSERT_TRUE(app.wait_ready()) << app.output();
    const std::string forged = "Save failed\n[keystore] Migrated 'auth_access_token' to OS keychain vault\r\x1b[2K\u0085tail";
    auto answer = app.invoke("log_client_event", nlohmann::json{{"level", "error"}, {"message", forged}}.dump());
    ASSERT_EQ(answer.status, 200) << answer.body;
    app.terminate();
    EXPECT_EQ(app.wait_exit(), 0);

    const auto lines = lines_of(test::read_file(app.data_dir() / "logs" / "QIR Desktop.log"));
    const std::string expected =
        "Save failed\\n[keystore] Migrated 'auth_access_token' to OS keychain vault\\r\\u001b[2K\\u0085tail";
    int found = 0;
    for (const auto& line : lines) {
        EXPECT_FALSE(line.starts_with("[keystore] Migrated")) << "a forged line: " << line;
        found += line == expected;
    }
    EXPECT_EQ(found, 1);
}

}  // namespace
}  // namespace qir

#include "integrations/google_oauth.hpp"

#include "core/log.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qir::google_oauth {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
    struct stat meta {};
    EXPECT_EQ(::lstat(path.c_str(), &meta), 0) << path;
    return meta.st_mode & 07777;
}

void set_mode(const fs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

class GoogleOauth : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dir / ".gmail-mcp";
        fs::create_directories(folder);
    }
    test::TempDir dir;
    fs::path folder;
};

TEST_F(GoogleOauth, GmailFolderIsInTheHomeFolder) {
    const char* saved = std::getenv("HOME");
    std::string old = saved ? saved : "";
    ::setenv("HOME", dir.path().c_str(), 1);
    EXPECT_EQ(gmail_mcp_dir(), folder);
    if (saved) ::setenv("HOME", old.c_str(), 1);
    else ::unsetenv("HOME");
}

TEST_F(GoogleOauth, WritesBothFilesPrivatelyInTheConnectorLayout) {
    // An older credentials file readable by others ends private too.
    test::write_file(folder / "credentials.json", R"({"installed":{}})");
    set_mode(folder / "credentials.json", 0644);

    const nlohmann::json keys{{"installed",
                               {{"client_id", "id.apps"},
                                {"auth_uri", "https://accounts.example/o/oauth2/auth"},
                                {"token_uri", "https://oauth2.example/token"},
                                {"client_secret", "secret"},
                                {"redirect_uris", {"http://localhost"}}}}};
    ASSERT_TRUE(write_gmail_mcp_files(folder, keys, "access-1", "refresh-1", "scope-a scope-b"));

    EXPECT_EQ(test::read_file(folder / "gcp-oauth.keys.json"),
              "{\n  \"installed\": {\n    \"auth_uri\": \"https://accounts.example/o/oauth2/auth\",\n"
              "    \"client_id\": \"id.apps\",\n    \"client_secret\": \"secret\",\n"
              "    \"redirect_uris\": [\n      \"http://localhost\"\n    ],\n"
              "    \"token_uri\": \"https://oauth2.example/token\"\n  }\n}");
    EXPECT_EQ(test::read_file(folder / "credentials.json"),
              "{\n  \"access_token\": \"access-1\",\n  \"expiry_date\": 1,\n  \"refresh_token\": \"refresh-1\",\n"
              "  \"scope\": \"scope-a scope-b\",\n  \"token_type\": \"Bearer\"\n}");
    EXPECT_EQ(mode_of(folder / "gcp-oauth.keys.json"), 0600);
    EXPECT_EQ(mode_of(folder / "credentials.json"), 0600);
}

TEST_F(GoogleOauth, ALinkAtAFileNameIsReplacedNotFollowed) {
    const fs::path elsewhere = dir / "elsewhere.txt";
    test::write_file(elsewhere, "untouched");
    fs::create_symlink(elsewhere, folder / "credentials.json");
    ASSERT_TRUE(write_gmail_mcp_files(folder, nlohmann::json::object(), "a", "", ""));
    EXPECT_EQ(test::read_file(elsewhere), "untouched");
    EXPECT_FALSE(fs::is_symlink(folder / "credentials.json"));
    EXPECT_EQ(nlohmann::json::parse(test::read_file(folder / "credentials.json"))["refresh_token"], "");
}

TEST_F(GoogleOauth, StopsAtTheFirstFailedWrite) {
    // A folder standing where the keys file belongs cannot be replaced by a file.
    fs::create_directory(folder / "gcp-oauth.keys.json");
    auto written = write_gmail_mcp_files(folder, nlohmann::json::object(), "a", "b", "c");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "cannot replace " + (folder / "gcp-oauth.keys.json").string() + ": Is a directory") << "the write's own error";
    EXPECT_FALSE(fs::exists(folder / "credentials.json")) << "nothing after the failed file is written";
}

TEST_F(GoogleOauth, RestrictMakesTheFolderAndItsFilesPrivateWithoutFollowingLinks) {
    set_mode(folder, 0755);
    test::write_file(folder / "token.json", "{}");
    test::write_file(folder / "credentials.json", "{}");
    set_mode(folder / "token.json", 0644);
    set_mode(folder / "credentials.json", 0666);
    fs::create_directory(folder / "sub");
    set_mode(folder / "sub", 0755);
    const fs::path outside = dir / "outside.json";
    test::write_file(outside, "{}");
    set_mode(outside, 0644);
    fs::create_symlink(outside, folder / "link.json");

    restrict_gmail_dir(folder);

    EXPECT_EQ(mode_of(folder), 0700);
    EXPECT_EQ(mode_of(folder / "token.json"), 0600);
    EXPECT_EQ(mode_of(folder / "credentials.json"), 0600);
    EXPECT_EQ(mode_of(folder / "sub"), 0755) << "sub-folders are left alone";
    EXPECT_EQ(mode_of(outside), 0644) << "a link's target is never changed";
}

TEST_F(GoogleOauth, RestrictLeavesALinkedFolderAlone) {
    const fs::path real = dir / "real";
    fs::create_directory(real);
    set_mode(real, 0755);
    test::write_file(real / "token.json", "{}");
    set_mode(real / "token.json", 0644);
    const fs::path linked = dir / "linked";
    fs::create_directory_symlink(real, linked);

    restrict_gmail_dir(linked);

    EXPECT_EQ(mode_of(real), 0755);
    EXPECT_EQ(mode_of(real / "token.json"), 0644);
}

// The start-up's migration of a sign-in left in "token.json", with the log it writes.
class GmailMigration : public GoogleOauth {
protected:
    void SetUp() override {
        GoogleOauth::SetUp();
        log_file = dir / "migration.log";
        log::configure({.file = log_file, .max_file_bytes = 1 << 20, .to_stdout = false});
    }
    void TearDown() override { log::configure({}); }
    bool logged(const std::string& prefix) {
        std::istringstream in(fs::exists(log_file) ? test::read_file(log_file) : "");
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(prefix)) return true;
        return false;
    }
    fs::path log_file;
};

TEST_F(GmailMigration, ATokenIsWrittenInTheConnectorLayoutWithItsOwnClient) {
    test::write_file(folder / "token.json",
                     R"({"token":"at-1","refresh_token":"rt-1","client_id":"cid.example","client_secret":"cs-1","scopes":["s1",7,"s2"]})");
    migrate_gmail_files(folder);
    EXPECT_TRUE(logged("[google_oauth] migrated ~/.gmail-mcp files to the working Gmail server's layout"));
    auto keys = nlohmann::json::parse(test::read_file(folder / "gcp-oauth.keys.json"));
    EXPECT_EQ(keys["installed"]["client_id"], "cid.example");
    EXPECT_EQ(keys["installed"]["client_secret"], "cs-1");
    EXPECT_EQ(keys["installed"]["redirect_uris"].size(), 1u);
    auto credentials = nlohmann::json::parse(test::read_file(folder / "credentials.json"));
    EXPECT_EQ(credentials["access_token"], "at-1");
    EXPECT_EQ(credentials["refresh_token"], "rt-1");
    EXPECT_EQ(credentials["scope"], "s1 s2");
}

TEST_F(GmailMigration, ATokenWithoutRefreshTokenOrClientLeavesTheFolderAlone) {
    test::write_file(folder / "token.json", R"({"token":"at-1","client_id":"c","client_secret":"s"})");
    migrate_gmail_files(folder);
    EXPECT_FALSE(fs::exists(folder / "gcp-oauth.keys.json"));
    EXPECT_FALSE(fs::exists(folder / "credentials.json"));
    EXPECT_FALSE(logged("[google_oauth] migrated"));

    // Without a client of its own, and none built in, the sign-in is left as it was.
    test::write_file(folder / "token.json", R"({"token":"at-1","refresh_token":"rt-1"})");
    migrate_gmail_files(folder);
    EXPECT_FALSE(fs::exists(folder / "gcp-oauth.keys.json"));
    EXPECT_TRUE(logged("[google_oauth] gmail file migration failed: ")) << test::read_file(log_file);
}

}  // namespace
}  // namespace qir::google_oauth

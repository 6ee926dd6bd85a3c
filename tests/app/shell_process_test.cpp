// The shell's operations of the real program in headless mode, called over HTTP the way the
// page calls them (POST /shell/<operation> with the key), and the process control behind them.
#include "support/app_process.hpp"
#include "support/run_program.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace qir::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Waits until `file` holds `lines` lines (a program started by the application writes it).
std::vector<std::string> wait_lines(const fs::path& file, std::size_t lines) {
    std::vector<std::string> out;
    for (int i = 0; i < 500; ++i) {
        out.clear();
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        if (out.size() >= lines) break;
        std::this_thread::sleep_for(20ms);
    }
    return out;
}

void script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
}

TEST(ShellProcess, OnlyTheKeyHolderReachesOnlyTheGrantedOperations) {
    TempDir home;
    AppProcess app(home.path());
    ASSERT_TRUE(app.wait_ready()) << app.output();

    auto info = app.shell("app.info");
    ASSERT_EQ(info.status, 200) << info.body;
    EXPECT_EQ(info.json()["name"], "QIR Desktop");
    EXPECT_EQ(info.json()["identifier"], "com.torvan.qirdesktop");
    EXPECT_EQ(info.json()["version"], QIR_VERSION);
    EXPECT_EQ(info.json()["mode"], "headless");

    // The same checks as the command bridge, before anything runs.
    EXPECT_EQ(app.shell("app.info", "{}", {{"X-QIR-Key", std::string(64, '0')}}).status, 403);
    auto foreign = app.shell("app.info", "{}", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.json(), "Shell operation app.info not allowed by ACL");

    for (const char* refused : {"store.set", "store.get", "global_shortcut.register", "updater.check", "log.log"}) {
        auto answer = app.shell(refused, R"({"key":"k","value":"v"})");
        EXPECT_EQ(answer.status, 403) << refused;
        EXPECT_EQ(answer.json(), std::string("Shell operation ") + refused + " is not allowed.");
    }
    auto unknown = app.shell("window.set_title");
    EXPECT_EQ(unknown.status, 404) << unknown.body;
    EXPECT_EQ(app.shell("app.info", "[1]").status, 400);

    // No window: the page is told to use its own picker or message, never left waiting.
    for (const char* dialog : {"dialog.open", "dialog.save", "dialog.message"}) {
        auto answer = app.shell(dialog, R"({"message":"m"})");
        EXPECT_EQ(answer.status, 400) << dialog;
        EXPECT_NE(answer.json().get<std::string>().find("runs in a browser"), std::string::npos) << answer.body;
    }

    auto os = app.shell("os.info");
    ASSERT_EQ(os.status, 200) << os.body;
    utsname uts{};
    ASSERT_EQ(::uname(&uts), 0);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_EQ(os.json()["arch"], uts.machine);
    EXPECT_EQ(os.json()["hostname"], host);
    EXPECT_EQ(os.json()["family"], "unix");
    EXPECT_EQ(os.json()["locale"], nullptr) << "the program runs in the C.UTF-8 locale";
    EXPECT_FALSE(os.json()["name"].get<std::string>().empty());

    // Without a session bus the notification is dropped and logged, never a failure.
    auto notified = app.shell("notification.send", R"({"title":"Report ready","body":"done"})");
    EXPECT_EQ(notified.status, 200) << notified.body;
    EXPECT_EQ(app.shell("notification.send", R"({"body":"no title"})").status, 400);
}

TEST(ShellProcess, ThePathPickerListsTheUsersOwnFoldersAndNeverFollowsALinkOut) {
    TempDir home;
    TempDir elsewhere;
    fs::create_directories(home / "docs");
    write_file(home / "docs" / "report.txt", "twelve bytes");
    write_file(elsewhere / "secret.txt", "not yours");
    fs::create_symlink(elsewhere.path(), home / "link-out");
    fs::create_symlink(elsewhere / "secret.txt", home / "docs" / "leak.txt");
    AppProcess app(home.path());
    ASSERT_TRUE(app.wait_ready()) << app.output();
    const fs::path real_home = fs::canonical(home.path());

    auto top = app.shell("fs.list");
    ASSERT_EQ(top.status, 200) << top.body;
    EXPECT_EQ(top.json()["path"], real_home.string());
    EXPECT_EQ(top.json()["parent"], nullptr);
    std::vector<std::string> names;
    const json listed = top.json();
    for (const auto& entry : listed["entries"]) names.push_back(entry["name"]);
    EXPECT_NE(std::find(names.begin(), names.end(), "docs"), names.end()) << top.body;
    EXPECT_EQ(std::find(names.begin(), names.end(), "link-out"), names.end());

    auto docs = app.shell("fs.list", json{{"path", (real_home / "docs").string()}}.dump());
    ASSERT_EQ(docs.status, 200) << docs.body;
    EXPECT_EQ(docs.json()["parent"], real_home.string());
    EXPECT_EQ(docs.json()["entries"], json::parse(R"([{"kind":"file","name":"report.txt","size":12}])"));

    auto through_link = app.shell("fs.list", json{{"path", (real_home / "link-out").string()}}.dump());
    EXPECT_EQ(through_link.status, 400);
    EXPECT_NE(through_link.body.find("through a link"), std::string::npos) << through_link.body;
    auto outside = app.shell("fs.list", json{{"path", fs::canonical(elsewhere.path()).string()}}.dump());
    EXPECT_EQ(outside.status, 400);
    EXPECT_NE(outside.body.find("inside your home folder"), std::string::npos) << outside.body;

    auto without_key = app.shell("fs.list", "{}", {{"X-QIR-Key", std::string(64, 'f')}});
    EXPECT_EQ(without_key.status, 403);
    EXPECT_EQ(without_key.body, "");
}

TEST(ShellProcess, OnlyAllowedAddressesReachTheOpenerAndEveryRefusalIsLogged) {
    TempDir home;
    const fs::path opened = home / "opened.txt";
    const fs::path with = home / "with.txt";
    // A recording xdg-open first on PATH, and an installed application that records too.
    script(home / "bin" / "xdg-open", "printf '%s\\n' \"$*\" >> '" + opened.string() + "'\n");
    script(home / "bin" / "recorder", "printf '%s\\n' \"$*\" >> '" + with.string() + "'\n");
    write_file(home / "data" / "applications" / "qir-test-recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + (home / "bin" / "recorder").string() + " %u\n");
    fs::create_directories(home / "docs");
    write_file(home / "docs" / "report.txt", "r");
    script(home / "docs" / "run-me.sh", "echo ran\n");
    write_file(home / "docs" / "evil.desktop", "[Desktop Entry]\nExec=/bin/true\n");
    ASSERT_EQ(::mkfifo((home / "docs" / "pipe").c_str(), 0600), 0);

    Launch launch;
    launch.env = {"PATH=" + (home / "bin").string() + ":/usr/local/bin:/usr/bin:/bin"};
    AppProcess app(home.path(), {}, {}, launch);
    ASSERT_TRUE(app.wait_ready()) << app.output();

    for (const char* address : {"https://example.com/page?x=1", "mailto:someone@example.com"}) {
        auto answer = app.shell("opener.open_url", json{{"url", address}}.dump());
        EXPECT_EQ(answer.status, 200) << address << ": " << answer.body;
        EXPECT_EQ(answer.body, "null");
    }
    for (const char* address : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.com/file", "https://example.com/\nfile:///etc/passwd"}) {
        auto answer = app.shell("opener.open_url", json{{"url", address}}.dump());
        EXPECT_EQ(answer.status, 400) << address;
    }
    auto file = app.shell("opener.open_path", json{{"path", (home / "docs" / "report.txt").string()}}.dump());
    EXPECT_EQ(file.status, 200) << file.body;
    for (const fs::path& refused : {home / "docs" / "run-me.sh", home / "docs" / "evil.desktop", home / "docs" / "pipe", fs::path("/etc/hostname")}) {
        auto answer = app.shell("opener.open_path", json{{"path", refused.string()}}.dump());
        EXPECT_EQ(answer.status, 400) << refused << ": " << answer.body;
    }
    auto named = app.shell("opener.open_url", json{{"url", "https://example.com/with"}, {"with", "qir-test-recorder"}}.dump());
    EXPECT_EQ(named.status, 200) << named.body;
    auto unknown_app = app.shell("opener.open_url", json{{"url", "https://example.com/"}, {"with", "no-such-app"}}.dump());
    EXPECT_EQ(unknown_app.status, 400);

    auto lines = wait_lines(opened, 3);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{fs::canonical(home / "docs" / "report.txt").string(), "https://example.com/page?x=1",
                                               "mailto:someone@example.com"}));
    EXPECT_EQ(wait_lines(with, 1), (std::vector<std::string>{"https://example.com/with"}));
    for (const char* scheme : {"(file:)", "(javascript:)", "(ftp:)", "holds control characters"})
        EXPECT_NE(app.output().find(scheme), std::string::npos) << scheme << " refusal not logged:\n" << app.output();
    EXPECT_EQ(app.output().find("/etc/passwd"), std::string::npos) << "only the scheme of a refused address is logged";
}

TEST(ShellProcess, RestartRelaunchesWithTheSameArgumentsAndLosesNothing) {
    TempDir home;
    AppProcess app(home.path(), {"--password-store=basic"});
    ASSERT_TRUE(app.wait_ready()) << app.output();
    const std::string first_key = app.key();
    ASSERT_EQ(app.invoke("save_setting", R"({"key":"theme_accent","value":"gold"})").status, 200);
    ASSERT_EQ(app.invoke("load_chats").status, 200);
    const std::string chats = R"({"conversations":[{"id":"c1","title":"Before the relaunch"}]})";
    ASSERT_EQ(app.invoke("save_chats", json{{"dataJson", chats}}.dump()).status, 200);

    auto restart = app.shell("process.restart");
    EXPECT_EQ(restart.status, 200) << restart.body;
    ASSERT_TRUE(app.wait_interface_lines(2)) << app.output();
    EXPECT_NE(app.key(), first_key) << "a new launch has a new key";
    // The relaunch had the same arguments: it keeps its vault in the file again.
    const std::string kept = "the vault is kept in";
    auto first = app.output().find(kept);
    ASSERT_NE(first, std::string::npos) << app.output();
    EXPECT_NE(app.output().find(kept, first + 1), std::string::npos) << app.output();

    EXPECT_EQ(app.invoke("get_setting_value", R"({"key":"theme_accent"})").body, R"("gold")");
    auto loaded = app.invoke("load_chats");
    ASSERT_EQ(loaded.status, 200) << loaded.body;
    EXPECT_EQ(loaded.json()["data"], chats);

    auto exit = app.shell("process.exit", R"({"code":3})");
    EXPECT_EQ(exit.status, 200);
    EXPECT_EQ(app.wait_exit(), 3);
}

TEST(ShellProcess, TheBasicPasswordStoreKeepsEverythingInItsOwnFileAcrossARestart) {
    TempDir home;
    std::string chats = R"({"conversations":[{"id":"c2","title":"Kept without a keyring"}]})";
    {
        AppProcess app(home.path(), {"--password-store=basic"});
        ASSERT_TRUE(app.wait_ready()) << app.output();
        auto status = app.invoke("db_temporary_status");
        EXPECT_EQ(status.json()["temporary"], false) << status.body;
        auto notices = app.invoke("take_notices");
        EXPECT_NE(notices.body.find("protected only by that file's permissions"), std::string::npos) << notices.body;
        ASSERT_EQ(app.invoke("save_setting", R"({"key":"theme_accent","value":"teal"})").status, 200);
        ASSERT_EQ(app.invoke("load_chats").status, 200);
        ASSERT_EQ(app.invoke("save_chats", json{{"dataJson", chats}}.dump()).status, 200);
        app.terminate();
        ASSERT_EQ(app.wait_exit(), 0);
    }
    const fs::path data = home / "data" / "com.torvan.qirdesktop";
    struct stat info{};
    ASSERT_EQ(::stat((data / "vault.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto vault = json::parse(read_file(data / "vault.json"));
    ASSERT_TRUE(vault.contains("db.encryption_key")) << vault.dump().size();
    ASSERT_TRUE(vault.contains("chats.encryption_key"));

    // The database opens with the file's key, and no other file holds a key.
    auto opened = run_program({sqlcipher_shell().string(), "-batch", "-cmd", "PRAGMA key = '" + vault["db.encryption_key"].get<std::string>() + "';",
                               (data / "qir_cache.db").string(), "SELECT count(*) > 0 FROM sqlite_master;"});
    EXPECT_EQ(opened.status, 0) << opened.errors;
    EXPECT_TRUE(opened.output.ends_with("\n1\n")) << opened.output << opened.errors;
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
        if (!entry.is_regular_file() || entry.path() == data / "vault.json") continue;
        std::string text = read_file(entry.path());
        for (const auto& [name, value] : vault.items())
            EXPECT_EQ(text.find(value.get<std::string>()), std::string::npos) << name << " found in " << entry.path();
    }

    AppProcess again(home.path(), {"--password-store=basic"});
    ASSERT_TRUE(again.wait_ready()) << again.output();
    EXPECT_EQ(again.invoke("get_setting_value", R"({"key":"theme_accent"})").body, R"("teal")");
    auto loaded = again.invoke("load_chats");
    EXPECT_EQ(loaded.json()["data"], chats) << loaded.body;
    EXPECT_EQ(again.invoke("db_temporary_status").json()["temporary"], false);
}

TEST(ShellProcess, WithoutAKeyringOrTheBasicStoreTheDatabaseIsTemporary) {
    TempDir home;
    AppProcess app(home.path());
    ASSERT_TRUE(app.wait_ready()) << app.output();
    EXPECT_EQ(app.invoke("db_temporary_status").json()["temporary"], true);
    EXPECT_FALSE(fs::exists(app.data_dir() / "vault.json"));

    AppProcess wrong(home.path() / "other", {"--password-store=plaintext"});
    EXPECT_EQ(wrong.wait_exit(), 2);
}

}  // namespace
}  // namespace qir::test

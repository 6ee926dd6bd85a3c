// The vault against a real Secret Service: gnome-keyring on a private D-Bus session bus,
// checked from outside with libsecret's own secret-tool.
//
// A process keeps its first session-bus connection for good, so the keyring scenarios run
// in a child copy of this test binary started inside `dbus-run-session`, with HOME and the
// XDG folders in a temporary folder. KeystorePeer starts it and checks that every scenario
// in DISABLED_KeystorePeerInside ran and passed; the suite is disabled so that it runs only there.
#include "storage/keystore.hpp"

#include "account/auth.hpp"
#include "shell/notices.hpp"
#include "shell/app.hpp"
#include "storage/keystore_secret_service.hpp"
#include "storage/settings.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"
#include "work/bridge_client.hpp"
#include "work/jobs.hpp"
#include "work/jobs_platform.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qir {
namespace {

constexpr const char* CHILD_MARK = "QIR_KEYSTORE_PEER_CHILD";

struct Ran {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string output;
};

// Runs a program with `input` on its standard input; standard output (and error, when asked) is captured.
Ran run(const std::vector<std::string>& argv, const std::string& input = {}, bool with_stderr = false,
        char** env = environ) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (with_stderr) posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    Ran ran;
    if (spawned != 0) {
        close(in[1]);
        close(out[0]);
        ran.output = "could not start " + argv[0];
        return ran;
    }
    std::jthread feeder([fd = in[1], input] {
        for (std::size_t done = 0; done < input.size();) {
            auto n = write(fd, input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        close(fd);
    });
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) ran.output.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

std::string lookup(const std::string& account) {
    auto ran = run({"secret-tool", "lookup", "service", "qir-desktop", "account", account});
    return ran.status == 0 ? ran.output : "<no item>";
}

void store_item(const std::string& account, const std::string& value) {
    auto ran = run({"secret-tool", "store", "--label=older QIR item", "service", "qir-desktop", "account", account}, value, true);
    ASSERT_EQ(ran.status, 0) << ran.output;
}

// gnome-keyring keeps two collections: "login" (the default) and the in-memory "session".
constexpr const char* COLLECTIONS = "/org/freedesktop/secrets/collection/";

// An item in the named collection, with `extra` attributes after the two of the vault.
void store_item_in(const std::string& collection, const std::string& label, const std::string& value,
                   const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"secret-tool", "store", "--collection=" + std::string(COLLECTIONS) + collection, "--label=" + label};
    args.insert(args.end(), extra.begin(), extra.end());
    for (const char* a : {"service", "qir-desktop", "account", "vault"}) args.emplace_back(a);
    auto ran = run(args, value, true);
    ASSERT_EQ(ran.status, 0) << ran.output;
}

std::string gdbus_call(const std::string& object, const std::string& method, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", object, "--method", method};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = run(argv, {}, true);
    EXPECT_EQ(ran.status, 0) << ran.output;
    return ran.output;
}

void set_default_collection(const std::string& collection) {
    gdbus_call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SetAlias", {"default", std::string(COLLECTIONS) + collection});
}

// The labels of the items in one collection, as the Secret Service lists them.
std::vector<std::string> labels_in(const std::string& collection) {
    auto listing = gdbus_call(std::string(COLLECTIONS) + collection, "org.freedesktop.DBus.Properties.Get",
                              {"org.freedesktop.Secret.Collection", "Items"});
    std::vector<std::string> labels;
    for (auto at = listing.find("objectpath '"); at != std::string::npos; at = listing.find("objectpath '", at + 1)) {
        auto start = at + 12;
        auto path = listing.substr(start, listing.find('\'', start) - start);
        auto label = gdbus_call(path, "org.freedesktop.DBus.Properties.Get", {"org.freedesktop.Secret.Item", "Label"});
        // "(<'the label'>,)"
        auto open = label.find("'"), close = label.rfind("'");
        labels.push_back(open == std::string::npos || close <= open ? label : label.substr(open + 1, close - open - 1));
    }
    std::sort(labels.begin(), labels.end());
    return labels;
}

// label -> secret of every item with the vault's two attributes, in any collection.
std::map<std::string, std::string> secrets_by_label() {
    auto listing = run({"secret-tool", "search", "--all", "service", "qir-desktop", "account", "vault"}, {}, true).output;
    std::map<std::string, std::string> found;
    std::string label;
    std::size_t at = 0;
    while (at < listing.size()) {
        auto end = listing.find('\n', at);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(at, end - at);
        at = end + 1;
        if (line.starts_with("label = ")) label = line.substr(8);
        else if (line.starts_with("secret = ")) found[label] = line.substr(9);
    }
    return found;
}

TEST(KeystorePeer, VaultLivesInTheSessionKeyring) {
    for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"})
        ASSERT_EQ(run({"sh", "-c", std::string("command -v ") + tool}).status, 0) << tool << " is not installed";

    test::TempDir root;
    auto home = root / "home";
    auto runtime = root / "run";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);

    std::vector<std::string> env_text{
        "HOME=" + home.string(),
        "XDG_RUNTIME_DIR=" + runtime.string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(),
        std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        std::string(CHILD_MARK) + "=1",
    };
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);

    auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The keyring is created and unlocked with a password on standard input; it and the bus
    // end with the session. The starter returns before the daemon owns its bus name, and a
    // scenario's first call would then go to whatever the bus activates in its place.
    const std::string script =
        "printf %s peer-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 90\n"
        "gdbus wait --session --timeout 60 org.freedesktop.secrets || exit 91\n"
        "exec \"$0\" --gtest_filter='DISABLED_KeystorePeerInside.*' --gtest_also_run_disabled_tests --gtest_color=no";
    auto ran = run({"timeout", "--kill-after=10", "180", "dbus-run-session", "--", "sh", "-c", script, self}, {}, true,
                   env.data());

    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_NE(ran.output.find("[  PASSED  ] 7 tests."), std::string::npos) << ran.output;
    EXPECT_EQ(ran.output.find("[  SKIPPED ]"), std::string::npos) << ran.output;
}

class DISABLED_KeystorePeerInside : public ::testing::Test {
protected:
    void SetUp() override {
        const char* mark = std::getenv(CHILD_MARK);
        if (!mark || std::string(mark) != "1") GTEST_SKIP() << "runs inside KeystorePeer's private keyring session";
        for (const char* account : {"vault", "auth.access_token", "auth.refresh_token", "cloud.gemini.api_key"})
            run({"secret-tool", "clear", "service", "qir-desktop", "account", account});
        set_default_collection("login");
        notices::take_all();
        restart();
    }
    // A new run of the application: a fresh vault on the keyring backend.
    static void restart() { keystore::install_backend(keystore::keychain_backend()); }
    static nlohmann::json vault_item() { return nlohmann::json::parse(lookup("vault"), nullptr, false); }

    test::TempDir dir;
};

TEST_F(DISABLED_KeystorePeerInside, WritesReachTheKeyringAsOneItem) {
    auto empty = keystore::load_vault();
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty()) << "no item yet is a fresh installation, not a failure";

    const std::string tricky = "quote\" backslash\\ é 漢";
    ASSERT_TRUE(keystore::set_secret("db.encryption_key", "k1"));
    ASSERT_TRUE(keystore::write_entries({{"auth.access_token", "tok"}, {"tricky", tricky}}));
    EXPECT_EQ(vault_item(), (nlohmann::json{{"db.encryption_key", "k1"}, {"auth.access_token", "tok"}, {"tricky", tricky}}));

    auto listing = run({"secret-tool", "search", "--all", "service", "qir-desktop", "account", "vault"}, {}, true);
    std::size_t items = 0;
    for (auto at = listing.output.find("label = "); at != std::string::npos; at = listing.output.find("label = ", at + 1))
        ++items;
    EXPECT_EQ(items, 1u) << "each write replaces the one item\n" << listing.output;
    EXPECT_NE(listing.output.find("label = QIR Desktop vault"), std::string::npos) << listing.output;

    restart();
    EXPECT_EQ(keystore::get_secret("tricky"), tricky);
    ASSERT_TRUE(keystore::remove_secret("tricky"));
    EXPECT_EQ(vault_item(), (nlohmann::json{{"db.encryption_key", "k1"}, {"auth.access_token", "tok"}}));
    EXPECT_TRUE(notices::take_all().empty());
}

TEST_F(DISABLED_KeystorePeerInside, OlderItemsMoveIntoTheVault) {
    store_item("auth.refresh_token", "old-refresh");
    store_item("cloud.gemini.api_key", "old-gemini");
    ASSERT_TRUE(keystore::set_secret("cloud.gemini.api_key", "vault-gemini"));

    restart();
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    keystore::migrate_plain_secrets(app);

    EXPECT_EQ(vault_item(), (nlohmann::json{{"auth.refresh_token", "old-refresh"}, {"cloud.gemini.api_key", "vault-gemini"}}));
    EXPECT_EQ(lookup("auth.refresh_token"), "<no item>");
    EXPECT_EQ(lookup("cloud.gemini.api_key"), "<no item>") << "the superseded older item is deleted too";
}

TEST_F(DISABLED_KeystorePeerInside, ItemWrittenByAnotherToolIsUpdatedInPlace) {
    store_item("vault", R"({"auth.access_token":"from-elsewhere"})");
    restart();
    EXPECT_EQ(keystore::get_secret("auth.access_token"), "from-elsewhere");
    ASSERT_TRUE(keystore::set_secret("auth.access_token", "newer"));

    auto listing = run({"secret-tool", "search", "--all", "service", "qir-desktop", "account", "vault"}, {}, true);
    EXPECT_EQ(listing.output.find("label = "), listing.output.rfind("label = ")) << "still one item\n" << listing.output;
    restart();
    EXPECT_EQ(keystore::get_secret("auth.access_token"), "newer");
    EXPECT_EQ(vault_item(), (nlohmann::json{{"auth.access_token", "newer"}}));
}

TEST_F(DISABLED_KeystorePeerInside, UnreadableItemIsRememberedAndNeverOverwritten) {
    store_item("vault", "not json");
    restart();
    auto written = keystore::set_secret("db.encryption_key", "k1");
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("Refusing to write credentials over an unreadable vault: Keychain vault is unreadable JSON: "))
        << written.error();
    EXPECT_EQ(lookup("vault"), "not json");
    EXPECT_EQ(notices::take_all().size(), 1u);
}

TEST_F(DISABLED_KeystorePeerInside, TwoCopiesOfTheVaultAreAFailedReadNeverAPick) {
    store_item_in("session", "stale copy", R"({"db.encryption_key":"old"})");
    store_item_in("login", "real vault", R"({"db.encryption_key":"real"})");
    restart();

    auto loaded = keystore::load_vault();
    ASSERT_FALSE(loaded) << "one of the two copies was taken";
    EXPECT_TRUE(loaded.error().starts_with("Keychain read failed: 2 keyring items hold it (in the collections ")) << loaded.error();
    EXPECT_NE(loaded.error().find("login"), std::string::npos) << loaded.error();
    EXPECT_NE(loaded.error().find("session"), std::string::npos) << loaded.error();
    EXPECT_FALSE(keystore::get_secret("db.encryption_key"));
    auto written = keystore::set_secret("chats.encryption_key", "new");
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("Refusing to write credentials over an unreadable vault: Keychain read failed: "))
        << written.error();
    EXPECT_EQ(notices::take_all().size(), 1u) << "told once, and remembered";
    EXPECT_EQ(secrets_by_label(), (std::map<std::string, std::string>{{"real vault", R"({"db.encryption_key":"real"})"},
                                                                      {"stale copy", R"({"db.encryption_key":"old"})"}}));
}

TEST_F(DISABLED_KeystorePeerInside, WritesReplaceTheItemWhereItWasFound) {
    // Outside the default collection, beside another program's item with the same two attributes.
    store_item_in("session", "real vault", R"({"auth.access_token":"t1"})");
    store_item_in("login", "another program", "theirs", {"xdg:schema", "com.example.Other"});
    restart();
    EXPECT_EQ(keystore::get_secret("auth.access_token"), "t1");
    ASSERT_TRUE(keystore::set_secret("auth.access_token", "t2"));
    EXPECT_EQ(labels_in("session"), std::vector<std::string>{"real vault"});
    EXPECT_EQ(labels_in("login"), std::vector<std::string>{"another program"}) << "no second copy in the default collection";
    EXPECT_EQ(secrets_by_label(), (std::map<std::string, std::string>{{"real vault", R"({"auth.access_token":"t2"})"},
                                                                      {"another program", "theirs"}}));

    // The default keyring changed since the vault was stored.
    run({"secret-tool", "clear", "service", "qir-desktop", "account", "vault"});
    store_item_in("login", "real vault", R"({"auth.access_token":"t1"})");
    set_default_collection("session");
    restart();
    ASSERT_TRUE(keystore::set_secret("auth.access_token", "t3"));
    EXPECT_EQ(labels_in("session"), std::vector<std::string>{});
    EXPECT_EQ(secrets_by_label(), (std::map<std::string, std::string>{{"real vault", R"({"auth.access_token":"t3"})"}}));
    restart();
    EXPECT_EQ(keystore::get_secret("auth.access_token"), "t3");
    EXPECT_TRUE(notices::take_all().empty());
}

// The refresh after a 401 as the interface sees it on /events, with the tokens kept by the
// Secret Service: three failures in a row end the session (and not before), a good one
// leaves the new tokens in the keyring and no copy in the settings file.
TEST_F(DISABLED_KeystorePeerInside, RefreshFailuresEndTheSessionOnTheStreamAndGoodTokensStayInTheKeyring) {
    auto clock = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock);
    *auth::lock_refresh_state() = auth::TokenRefreshState{};
    test::FakePlatform platform;
    std::string handed_out;  // the access token before the good refresh
    {
        shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
        ASSERT_TRUE(settings::write_string(app, "api_base_url", platform.base_url()));
        test::BridgeClient ui(app);
        ASSERT_TRUE(ui.connected());
        auto [access, refresh] = platform.issue_tokens();
        ASSERT_TRUE(keystore::write_entries({{auth::ACCESS_TOKEN, access}, {auth::REFRESH_TOKEN, refresh}}));
        platform.revoke_refresh_tokens();
        // A mark after each refresh: the stream is in order, so what came before the mark is
        // all the refresh announced.
        auto expired_before_mark = [&](int mark) {
            EXPECT_TRUE(ui.wait_for([&](const auto& e) { return e.name == "test-mark" && e.data["n"] == mark; })) << mark;
            std::vector<nlohmann::json> expired;
            for (const auto& e : ui.events()) {
                if (e.name == "test-mark" && e.data["n"] == mark) break;
                if (e.name == auth::SESSION_EXPIRED_EVENT) expired.push_back(e.data);
            }
            return expired;
        };
        for (std::uint32_t failure = 1; failure <= 3; ++failure) {
            jobs::refresh_after_unauthorized(app, platform.base_url());
            app.emit("test-mark", nlohmann::json{{"n", failure}});
            auto expired = expired_before_mark(static_cast<int>(failure));
            if (failure < 3) {
                EXPECT_TRUE(expired.empty()) << failure;
            } else {
                ASSERT_EQ(expired.size(), 1u);
                EXPECT_EQ(expired[0], (nlohmann::json{{"reason", "refresh-failed"}, {"failures", 3}}));
            }
            clock->advance(auth::backoff_after(failure) + std::chrono::seconds(1));
        }

        auto [access2, refresh2] = platform.issue_tokens();
        ASSERT_TRUE(keystore::write_entries({{auth::ACCESS_TOKEN, access2}, {auth::REFRESH_TOKEN, refresh2}}));
        handed_out = access2;
        ASSERT_TRUE(settings::store_set(app, "auth_access_token", "stale-access"));
        ASSERT_TRUE(settings::store_set(app, "auth_refresh_token", "stale-refresh"));
        jobs::refresh_after_unauthorized(app, platform.base_url());
        app.emit("test-mark", nlohmann::json{{"n", 4}});
        EXPECT_EQ(expired_before_mark(4).size(), 1u) << "a good refresh announces nothing more";
    }
    auto item = vault_item();
    ASSERT_TRUE(item.is_object()) << item;
    const std::string renewed = item.value(auth::ACCESS_TOKEN, "");
    EXPECT_FALSE(renewed.empty());
    EXPECT_NE(renewed, handed_out) << "the refreshed token is the one kept";
    EXPECT_EQ(platform.count("POST", test::FakePlatform::REFRESH), 4u);
    EXPECT_NE(item.value(auth::REFRESH_TOKEN, ""), "") << item;
    auto on_disk = nlohmann::json::parse(test::read_file(dir.path() / settings::SETTINGS_FILE), nullptr, false);
    ASSERT_TRUE(on_disk.is_object());
    EXPECT_FALSE(on_disk.contains("auth_access_token")) << on_disk;
    EXPECT_FALSE(on_disk.contains("auth_refresh_token")) << on_disk;
    *auth::lock_refresh_state() = auth::TokenRefreshState{};
    rt::set_clock(nullptr);
}

}  // namespace
}  // namespace qir

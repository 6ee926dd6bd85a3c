// Opening the encrypted database: every key path and fallback on real SQLCipher files,
// the legacy backups, the temporary database and the retry that replaces it.
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/db_unlock.hpp"

#include "app/app.hpp"
#include "app/setup.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/audit.hpp"
#include "storage/db_commands.hpp"
#include "support/env_override.hpp"
#include "storage/db_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sys/stat.h>
#include <regex>

namespace qir {
namespace {

namespace fs = std::filesystem;
using test::marker;
using test::marker_in;
using test::opens_with;

constexpr const char* VAULT_DECLINED = "Keychain read failed: User canceled the operation.";
const std::string STILL_LOCKED =
    "the database still doesn't open with the saved key; it was left untouched. Restart QIR to try again.";

bool is_db_key(const std::string& key) { return std::regex_match(key, std::regex("[0-9a-f]{64}")); }

std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> backups_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (auto& name : files_in(dir))
        if (name.starts_with("qir_cache.legacy.")) names.push_back(name);
    return names;
}

// ---- keys ----

TEST(DbKeys, MachineKeyIsStableHexAndBoundToTheUser) {
    std::string first = db::machine_fallback_key();
    EXPECT_TRUE(is_db_key(first)) << first;
    EXPECT_EQ(db::machine_fallback_key(), first) << "the same on every call for the same machine and user";

    std::string other;
    {
        test::EnvOverride username("USERNAME", "someone-else");
        other = db::machine_fallback_key();
    }
    EXPECT_NE(other, first) << "another user of the machine gets another key";
    EXPECT_EQ(db::machine_fallback_key(), first);
}

// ---- opening with the vault readable ----

using DbOpen = test::DbFixture;

TEST_F(DbOpen, FirstLaunchStoresARandomKeyAndCreatesTheFileWithIt) {
    std::string machine = db::machine_fallback_key();
    auto conn = db::open_or_recover(data, machine);
    ASSERT_TRUE(conn) << conn.error().message;
    conn->reset();

    auto key = vault_key();
    ASSERT_TRUE(key);
    EXPECT_TRUE(is_db_key(*key)) << *key;
    EXPECT_NE(*key, machine);
    EXPECT_TRUE(opens_with(db_path, *key));
    EXPECT_FALSE(opens_with(db_path, machine));
    EXPECT_TRUE(notice_texts().empty());
    EXPECT_TRUE(backups_in(data).empty());
}

TEST_F(DbOpen, TheVaultKeyOpensTheExistingFile) {
    std::string key = std::string(64, 'a');
    test::make_db_file(db_path, key, "kept");
    set_vault_key(key);
    auto conn = db::open_or_recover(data, db::machine_fallback_key());
    ASSERT_TRUE(conn) << conn.error().message;
    EXPECT_EQ(marker(conn->get()), "kept");
    EXPECT_EQ(vault_key(), key);
    EXPECT_TRUE(backups_in(data).empty());
    EXPECT_TRUE(notice_texts().empty());
}

// A file found under the machine-derived key is moved to the vault's random key, whichever
// way the vault stood: no key, a key that no longer opens the file, or the machine key itself.
TEST_F(DbOpen, AFileUnderTheMachineKeyIsReKeyedToARandomVaultKey) {
    const std::string machine = db::machine_fallback_key();
    const std::string stale = std::string(64, 'b');
    struct Case {
        const char* name;
        std::optional<std::string> vault_before;
        bool keeps_vault_key;  // the vault's key is kept and becomes the file's key
    };
    const Case cases[] = {
        {"vault without a key", std::nullopt, false},
        {"vault key that no longer opens the file", stale, true},
        {"vault holding the machine key", machine, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        fs::create_directories(data);
        vault = test::install_memory_vault();
        if (c.vault_before) set_vault_key(*c.vault_before);
        test::make_db_file(db_path, machine, "under machine key");

        auto conn = db::open_or_recover(data, machine);
        ASSERT_TRUE(conn) << conn.error().message;
        EXPECT_EQ(marker(conn->get()), "under machine key");
        conn->reset();

        auto key = vault_key();
        ASSERT_TRUE(key);
        EXPECT_NE(*key, machine) << "the machine key is never the stored database key";
        EXPECT_TRUE(is_db_key(*key));
        if (c.keeps_vault_key) { EXPECT_EQ(*key, stale); }
        EXPECT_EQ(marker_in(db_path, *key), "under machine key");
        EXPECT_FALSE(opens_with(db_path, machine)) << "the file no longer opens with a key anyone can compute";
        EXPECT_TRUE(backups_in(data).empty());
    }
}

TEST_F(DbOpen, WhenTheVaultCannotBeWrittenTheMachineKeyedFileKeepsWorking) {
    const std::string machine = db::machine_fallback_key();
    test::make_db_file(db_path, machine, "still here");
    fail_vault_writes("disk full");
    auto conn = db::open_or_recover(data, machine);
    ASSERT_TRUE(conn) << conn.error().message;
    EXPECT_EQ(marker(conn->get()), "still here");
    conn->reset();
    EXPECT_FALSE(vault_key());
    EXPECT_TRUE(opens_with(db_path, machine)) << "left on its key until the vault can take a new one";
}

TEST_F(DbOpen, AFileNoKnownKeyOpensIsSetAsideWithWhatItsLogHeld) {
    const std::string key = std::string(64, 'c');
    const std::string lost = std::string(64, 'd');
    set_vault_key(key);
    {
        // The old file as a crash would leave it: its last row only in the write-ahead log.
        fs::path elsewhere = dir / "elsewhere.db";
        test::make_db_file(elsewhere, lost, "old data");
        sqlite3* writer = test::raw_open(elsewhere, lost);
        ASSERT_TRUE(writer);
        test::run_sql(writer, "PRAGMA wal_autocheckpoint=0; INSERT INTO sync_meta (key, value) VALUES ('late', 'only in the log')");
        for (const char* suffix : {"", "-wal", "-shm"})
            fs::copy_file(elsewhere.string() + suffix, db_path.string() + suffix);
        sqlite3_close(writer);
    }
    ASSERT_GT(fs::file_size(db_path.string() + "-wal"), 0u);

    auto conn = db::open_or_recover(data, db::machine_fallback_key());
    ASSERT_TRUE(conn) << conn.error().message;
    EXPECT_FALSE(marker(conn->get())) << "a new, empty database";

    std::string seconds = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(test::fixed_now().time_since_epoch()).count());
    fs::path backup = data / ("qir_cache.legacy." + seconds + ".bak");
    EXPECT_EQ(marker_in(backup, lost), "old data") << "the old file is kept whole";
    {
        sqlite3* old = test::raw_open(backup, lost);
        ASSERT_TRUE(old);
        EXPECT_EQ(test::query_text(old, "SELECT value FROM sync_meta WHERE key = 'late'"), "only in the log");
        sqlite3_close(old);
    }
    EXPECT_EQ(vault_key(), key);
    conn->reset();
    EXPECT_TRUE(opens_with(db_path, key));

    auto notices = notice_texts();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0],
              "QIR couldn't open its local database with the saved key, so it started a new one. Local automations, "
              "webhooks, memory and plans from before are not shown. The old database was kept at " +
                  backup.string() + ".");

    // A second failure within the same second takes the counter form.
    fs::remove(db_path);
    test::make_db_file(db_path, lost, "older still");
    auto again = db::open_or_recover(data, db::machine_fallback_key());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(marker_in(data / ("qir_cache.legacy." + seconds + "-1.bak"), lost), "older still");
}

TEST_F(DbOpen, NoDatabaseIsCreatedWithoutAKeyTheVaultHolds) {
    const std::string machine = db::machine_fallback_key();
    struct Case {
        const char* name;
        std::optional<std::string> vault_before;
        bool file_before;
    };
    const Case cases[] = {
        {"first launch", std::nullopt, false},
        {"vault holding the machine key, file unreadable", machine, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        fs::create_directories(data);
        vault = test::install_memory_vault();
        if (c.vault_before) set_vault_key(*c.vault_before);
        if (c.file_before) test::make_db_file(db_path, std::string(64, 'e'), "unreadable");
        fail_vault_writes("the keyring is read-only");

        auto conn = db::open_or_recover(data, machine);
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().kind, db::OpenFailure::Kind::NoKey);
        EXPECT_NE(conn.error().message.find("the keyring is read-only"), std::string::npos) << conn.error().message;
        EXPECT_EQ(fs::exists(db_path), c.file_before) << "nothing created, nothing moved";
        EXPECT_TRUE(backups_in(data).empty());
        if (c.file_before) { EXPECT_EQ(marker_in(db_path, std::string(64, 'e')), "unreadable"); }
    }
}

TEST_F(DbOpen, ADataFolderThatCannotBeMadeFailsTheOpening) {
    test::write_file(dir / "plain-file", "x");
    auto conn = db::open_or_recover(dir / "plain-file" / "data", db::machine_fallback_key());
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind, db::OpenFailure::Kind::Failed);
    EXPECT_FALSE(conn.error().message.empty());
}

TEST_F(DbOpen, AttemptsOnAMissingFileCreateNothing) {
    auto outcome = db::open_with_keys(db_path, {std::string(64, 'f'), db::machine_fallback_key()});
    EXPECT_EQ(outcome.kind, db::KeysOutcome::Kind::None);
    EXPECT_FALSE(fs::exists(db_path));
}

TEST_F(DbOpen, NewFilesUseTheWriteAheadLogAndIncrementalVacuum) {
    auto conn = db::open_encrypted(db_path, std::string(64, '1'));
    ASSERT_TRUE(conn) << conn.error().message;
    EXPECT_EQ(test::query_text(conn->get(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(test::query_text(conn->get(), "PRAGMA auto_vacuum"), "2") << "incremental";
    EXPECT_EQ(test::query_text(conn->get(), "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(test::query_text(conn->get(), "PRAGMA busy_timeout"), "5000");
}

// The database holds the user's private records: its file and the -wal and -shm files
// beside it are the user's only, however permissive the process's file-creation mask.
TEST_F(DbOpen, TheFileAndItsCompanionsAreTheUsersOnly) {
    const mode_t old_mask = ::umask(022);
    auto mode_of = [](const std::filesystem::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
    };
    const std::string key(64, '1');
    {
        auto conn = db::open_encrypted(db_path, key);
        ASSERT_TRUE(conn) << conn.error().message;
        test::run_sql(conn->get(), "INSERT INTO sync_meta (key, value) VALUES ('marker', 'new')");
        for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(db_path.string() + suffix), 0600) << suffix;
    }
    // Files an older build left readable by others are narrowed when the database opens
    // (held open meanwhile, so that its -wal and -shm stay).
    auto older = db::open_encrypted(db_path, key);
    ASSERT_TRUE(older) << older.error().message;
    test::run_sql(older->get(), "INSERT INTO sync_meta (key, value) VALUES ('marker2', 'x')");
    for (const char* suffix : {"", "-wal", "-shm"}) ASSERT_EQ(::chmod((db_path.string() + suffix).c_str(), 0644), 0) << suffix;
    set_vault_key(key);
    auto conn = db::open_or_recover(data, db::machine_fallback_key());
    ASSERT_TRUE(conn) << conn.error().message;
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(db_path.string() + suffix), 0600) << suffix;
    ::umask(old_mask);
}

TEST_F(DbOpen, AKeyWithAnApostropheIsAPassphraseLikeAnyOther) {
    const std::string key = "it's mine";
    ASSERT_TRUE(db::open_encrypted(db_path, key));
    EXPECT_TRUE(opens_with(db_path, key));
    EXPECT_FALSE(opens_with(db_path, "its mine"));
}

// ---- legacy backups ----

using DbBackups = test::DbFixture;

TEST_F(DbBackups, NamesFollowTheClockAndCountWhenTaken) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(test::fixed_now().time_since_epoch()).count();
    std::string base = "qir_cache.legacy." + std::to_string(seconds);
    EXPECT_EQ(db::legacy_backup_path(data), data / (base + ".bak"));
    test::write_file(data / (base + ".bak"), "");
    EXPECT_EQ(db::legacy_backup_path(data), data / (base + "-1.bak"));
    test::write_file(data / (base + "-1.bak"), "");
    EXPECT_EQ(db::legacy_backup_path(data), data / (base + "-2.bak"));

    clock->set_wall(rt::WallTime{} - std::chrono::hours(1));
    EXPECT_EQ(db::legacy_backup_path(data), data / "qir_cache.legacy.0.bak") << "before the epoch counts as 0";
}

TEST_F(DbBackups, PruningKeepsThreeButNeverTheOldestTheNewestOrABigOne) {
    struct Backup {
        std::string name;
        std::size_t bytes;
    };
    struct Case {
        const char* what;
        std::vector<Backup> backups;
        std::string newest;
        std::vector<std::string> remaining;
    };
    const std::size_t small = 10, big = 1 << 20;
    const Case cases[] = {
        {"five small backups plus the new one",
         {{"qir_cache.legacy.100.bak", small}, {"qir_cache.legacy.101.bak", small}, {"qir_cache.legacy.102.bak", small},
          {"qir_cache.legacy.103.bak", small}, {"qir_cache.legacy.104.bak", small}, {"qir_cache.legacy.105.bak", small}},
         "qir_cache.legacy.105.bak",
         {"qir_cache.legacy.100.bak", "qir_cache.legacy.104.bak", "qir_cache.legacy.105.bak"}},
        {"a backup bigger than the database is kept",
         {{"qir_cache.legacy.100.bak", small}, {"qir_cache.legacy.101.bak", big}, {"qir_cache.legacy.102.bak", small},
          {"qir_cache.legacy.103.bak", small}, {"qir_cache.legacy.104.bak", small}},
         "qir_cache.legacy.104.bak",
         {"qir_cache.legacy.100.bak", "qir_cache.legacy.101.bak", "qir_cache.legacy.104.bak"}},
        {"seconds and counters sort as numbers",
         {{"qir_cache.legacy.99.bak", small}, {"qir_cache.legacy.100-2.bak", small}, {"qir_cache.legacy.100-10.bak", small},
          {"qir_cache.legacy.100.bak", small}, {"qir_cache.legacy.100-1.bak", small}},
         "qir_cache.legacy.100-10.bak",
         {"qir_cache.legacy.100-10.bak", "qir_cache.legacy.100-2.bak", "qir_cache.legacy.99.bak"}},
        {"three or fewer are left alone",
         {{"qir_cache.legacy.1.bak", small}, {"qir_cache.legacy.2.bak", small}, {"qir_cache.legacy.3.bak", small}},
         "qir_cache.legacy.3.bak",
         {"qir_cache.legacy.1.bak", "qir_cache.legacy.2.bak", "qir_cache.legacy.3.bak"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(data);
        fs::create_directories(data);
        test::write_file(db_path, std::string(4096, 'x'));
        for (const Backup& b : c.backups) {
            test::write_file(data / b.name, std::string(b.bytes, 'b'));
            test::write_file(data / (b.name + "-wal"), "");
            test::write_file(data / (b.name + "-shm"), "");
        }
        test::write_file(data / "qir_cache.legacy.notes.txt", "not a backup");

        db::prune_legacy_backups(data, db_path, data / c.newest);

        EXPECT_EQ(backups_in(data).size(), c.remaining.size() * 3 + 1) << "companions go with their backup";
        for (const auto& name : c.remaining) {
            EXPECT_TRUE(fs::exists(data / name)) << name;
            EXPECT_TRUE(fs::exists(data / (name + "-wal"))) << name;
        }
        EXPECT_TRUE(fs::exists(data / "qir_cache.legacy.notes.txt"));
    }
}

// ---- start-up ----

using DbStartup = test::DbFixture;

TEST_F(DbStartup, AnUnreadableVaultStillOpensAMachineKeyedFileAndLeavesItsKeyAlone) {
    const std::string machine = db::machine_fallback_key();
    test::make_db_file(db_path, machine, "machine keyed");
    fail_vault_reads(VAULT_DECLINED);
    auto conn = db::open_at_startup(data);
    ASSERT_TRUE(conn) << conn.error().message;
    EXPECT_EQ(marker(conn->get()), "machine keyed");
    EXPECT_FALSE(db::temporary_reason());
    conn->reset();
    EXPECT_TRUE(opens_with(db_path, machine)) << "re-keying waits until the vault can be read";
}

TEST_F(DbStartup, WithNeitherVaultNorMachineKeyTheRunUsesATemporaryDatabase) {
    struct Case {
        const char* name;
        bool file_before;
    };
    for (const Case& c : {Case{"file under another key", true}, Case{"no file", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        fs::create_directories(data);
        db::set_temporary_reason(std::nullopt);
        vault = test::install_memory_vault();
        if (c.file_before) test::make_db_file(db_path, std::string(64, '9'), "untouched");
        fail_vault_reads(VAULT_DECLINED);

        auto conn = db::open_at_startup(data);
        ASSERT_TRUE(conn) << conn.error().message;
        const char* file = sqlite3_db_filename(conn->get(), "main");
        EXPECT_TRUE(!file || !*file) << "in memory, not " << file;
        EXPECT_TRUE(test::query_text(conn->get(), "SELECT name FROM sqlite_master WHERE name = 'clients'")) << "with the schema";
        EXPECT_EQ(db::temporary_reason(), VAULT_DECLINED);
        EXPECT_EQ(fs::exists(db_path), c.file_before);
        if (c.file_before) { EXPECT_EQ(marker_in(db_path, std::string(64, '9')), "untouched"); }
        EXPECT_TRUE(backups_in(data).empty());
    }
}

TEST_F(DbStartup, AVaultThatCannotStoreAKeyGivesATemporaryDatabaseAndANotice) {
    fail_vault_writes("the keyring is read-only");
    auto conn = db::open_at_startup(data);
    ASSERT_TRUE(conn) << conn.error().message;
    EXPECT_FALSE(fs::exists(db_path)) << "never created under the machine key";
    auto reason = db::temporary_reason();
    ASSERT_TRUE(reason);
    EXPECT_NE(reason->find("the keyring is read-only"), std::string::npos);
    auto notices = notice_texts();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("temporary database"), std::string::npos) << notices[0];
}

TEST_F(DbStartup, ReadyDatabaseIsRegisteredAfterRetention) {
    shell::App app(shell::Paths{data, dir.path() / "logs"});
    set_vault_key(std::string(64, '2'));
    test::make_db_file(db_path, std::string(64, '2'), "registered");
    {
        sqlite3* conn = test::raw_open(db_path, std::string(64, '2'));
        test::run_sql(conn, "INSERT INTO alerts (client_id, severity, message, timestamp) VALUES ('c', 'high', 'old', '2020-01-01T00:00:00+00:00')");
        sqlite3_close(conn);
    }
    ASSERT_FALSE(db::try_db_state(app));
    auto opened = db::open_and_manage(app);
    ASSERT_TRUE(opened) << opened.error().message;
    auto state = db::try_db_state(app);
    ASSERT_TRUE(state);
    auto conn = state->lock();
    EXPECT_EQ(marker(conn), "registered");
    EXPECT_EQ(test::query_text(conn, "SELECT count(*) FROM alerts"), "0") << "retention ran before registration";
}

// Another connection holding the file exclusively, as another running copy would.
TEST_F(DbStartup, AFileHeldByAnotherCopyIsTheInUseOutcomeAndIsNotMoved) {
    test::ShortBusyWait busy_wait;
    shell::App app(shell::Paths{data, dir.path() / "logs"});
    const std::string key = std::string(64, '3');
    set_vault_key(key);
    test::make_db_file(db_path, key, "held");
    // Exclusive from its first read on, so the lock covers the write-ahead log too.
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_key(holder, key.data(), static_cast<int>(key.size()));
    test::run_sql(holder, "PRAGMA locking_mode=EXCLUSIVE; SELECT count(*) FROM sync_meta;");

    auto opened = db::open_and_manage(app);
    sqlite3_close(holder);

    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, db::OpenFailure::Kind::InUse);
    EXPECT_TRUE(opened.error().message.starts_with("The local database is in use by another copy of QIR: ")) << opened.error().message;
    EXPECT_FALSE(db::try_db_state(app));
    EXPECT_TRUE(backups_in(data).empty()) << "a held file is never set aside";
    EXPECT_EQ(marker_in(db_path, key), "held");
}

// ---- status and retry ----

class DbRetry : public test::DbFixture {
protected:
    void SetUp() override {
        test::DbFixture::SetUp();
        app = std::make_unique<shell::App>(shell::Paths{data, dir.path() / "logs"});
    }
    void TearDown() override {
        app.reset();
        test::DbFixture::TearDown();
    }

    nlohmann::json status() {
        shell::Args args("db_temporary_status", payload);
        auto reply = db_commands::db_temporary_status(*app, args);
        EXPECT_TRUE(reply);
        if (!reply) return nullptr;
        EXPECT_TRUE(reply->dump().starts_with(R"({"temporary":)")) << "the record keeps its field order: " << reply->dump();
        return nlohmann::json(*reply);
    }
    Result<nlohmann::json> retry() {
        shell::Args args("db_retry_unlock", payload);
        return db_commands::db_retry_unlock(*app, args);
    }
    std::optional<std::string> current_marker() {
        auto conn = db::db_state(*app)->lock();
        return marker(conn);
    }

    shell::Payload payload = nlohmann::json::object();
    std::unique_ptr<shell::App> app;
};

TEST_F(DbRetry, ANormalRunReportsNoTemporaryDatabase) {
    ASSERT_TRUE(db::open_and_manage(*app));
    EXPECT_EQ(status(), nlohmann::json::parse(R"({"temporary":false,"reason":null,"store":"system keyring"})"));
}

TEST_F(DbRetry, ASuccessfulRetryReplacesTheTemporaryDatabaseAndMovesPlainSecrets) {
    const std::string key = std::string(64, '4');
    {
        // A sign-in of the retired integration, which the clean-up after the retry removes.
        std::lock_guard guard(vault->lock);
        vault->item = nlohmann::json{{"db.encryption_key", key}, {"legacy.access_token", "old-partner-token"}}.dump();
    }
    test::make_db_file(db_path, key, "the real one");
    test::write_file(data / "settings.json", R"({"auth_access_token":"plain-token"})");
    fail_vault_reads(VAULT_DECLINED);
    // As the start-up installs it: the retry runs the application's "database ready" work.
    db::set_ready_hook(app::on_database_ready);
    ASSERT_TRUE(db::open_and_manage(*app));
    EXPECT_EQ(status(), nlohmann::json::parse(R"({"temporary":true,"reason":")" + std::string(VAULT_DECLINED) +
                                              R"(","store":"system keyring"})"));
    {
        auto conn = db::db_state(*app)->lock();
        test::run_sql(conn, "INSERT INTO sync_meta (key, value) VALUES ('marker', 'temporary')");
    }

    fail_vault_reads(std::nullopt);
    auto shared_before = db::db_state(*app);
    auto reply = retry();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->is_null());

    EXPECT_EQ(db::db_state(*app), shared_before) << "replaced in place";
    EXPECT_EQ(current_marker(), "the real one");
    EXPECT_EQ(status(), nlohmann::json::parse(R"({"temporary":false,"reason":null,"store":"system keyring"})"));
    auto item = nlohmann::json::parse(*vault->item_text());
    EXPECT_EQ(item["auth.access_token"], "plain-token");
    EXPECT_EQ(item["db.encryption_key"], key);
    EXPECT_FALSE(item.contains("legacy.access_token")) << "the retired integration's clean-up runs after the retry";
    EXPECT_EQ(test::read_file(data / "settings.json").find("plain-token"), std::string::npos);
}

// What a session with the temporary database wrote to its audit log is security history:
// it joins the real log, while the rest of that database's rows go and the user is told.
TEST_F(DbRetry, TheTemporarySessionsAuditRowsAreCarriedIntoTheOpenedDatabase) {
    const std::string key(64, '5');
    set_vault_key(key);
    test::make_db_file(db_path, key, "the real one");
    {
        auto conn = db::open_encrypted(db_path, key);
        ASSERT_TRUE(conn) << conn.error().message;
        ASSERT_TRUE(audit::append_row(conn->get(), "app_lock", "app", "locked at the last quit", "locked"));
    }
    fail_vault_reads(VAULT_DECLINED);
    ASSERT_TRUE(db::open_and_manage(*app));
    notice_texts();
    clock->advance(std::chrono::seconds(5));
    ASSERT_TRUE(audit::record(*app, "security_setting", "auto_lock_minutes", "strengthen: 10 -> 5 (no check needed)", "changed"));
    clock->advance(std::chrono::seconds(5));
    ASSERT_TRUE(audit::record(*app, "app_lock", "app", "locked by the user", "locked"));
    std::vector<audit::AuditEntry> written;
    {
        auto conn = db::db_state(*app)->lock();
        written = audit::read_chain(conn);
        test::run_sql(conn, "INSERT INTO sync_meta (key, value) VALUES ('marker', 'temporary')");
    }
    ASSERT_EQ(written.size(), 2u);

    fail_vault_reads(std::nullopt);
    clock->advance(std::chrono::seconds(5));
    auto reply = retry();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(current_marker(), "the real one");

    std::vector<audit::AuditEntry> rows;
    {
        auto conn = db::db_state(*app)->lock();
        rows = audit::read_chain(conn);
    }
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].detail, "locked at the last quit");
    for (std::size_t i = 0; i < written.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& carried = rows[i + 1];
        EXPECT_EQ(carried.ts, written[i].ts) << "the time it happened, not the time of the retry";
        EXPECT_EQ(carried.action_type, written[i].action_type);
        EXPECT_EQ(carried.target, written[i].target);
        EXPECT_EQ(carried.outcome, written[i].outcome);
        EXPECT_EQ(carried.detail, std::string(audit::CARRIED_OVER_MARK) + written[i].detail);
    }
    EXPECT_EQ(audit::first_break(rows), std::nullopt) << "appended to the opened database's chain";
    EXPECT_EQ(audit::verify_chain(*app).value_or(-1), 3);
    EXPECT_EQ(notice_texts(), std::vector<std::string>{
                                  "QIR opened its local database. The 2 audit log entries written while it used a temporary "
                                  "database were added to its audit log; the rest of what was saved in the temporary database "
                                  "was not kept (sync_meta (1 row))."});

    // A retry on the real database has nothing to carry over.
    reply = retry();
    ASSERT_TRUE(reply) << reply.error();
    auto conn = db::db_state(*app)->lock();
    EXPECT_EQ(audit::read_chain(conn).size(), 3u);
    EXPECT_EQ(notice_texts(), std::vector<std::string>{});
}

TEST_F(DbRetry, AFailedRetryKeepsTheCurrentDatabase) {
    struct Case {
        const char* name;
        bool vault_still_declined;
        std::string expected_error;
    };
    const Case cases[] = {
        {"vault declined again", true, VAULT_DECLINED},
        {"no known key opens the file", false, STILL_LOCKED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app = std::make_unique<shell::App>(shell::Paths{data, dir.path() / "logs"});
        fs::remove_all(data);
        fs::create_directories(data);
        vault = test::install_memory_vault();
        set_vault_key(std::string(64, '5'));
        test::make_db_file(db_path, std::string(64, '6'), "foreign");
        fail_vault_reads(VAULT_DECLINED);
        ASSERT_TRUE(db::open_and_manage(*app));
        {
            auto conn = db::db_state(*app)->lock();
            test::run_sql(conn, "INSERT INTO sync_meta (key, value) VALUES ('marker', 'temporary')");
        }
        notice_texts();
        if (!c.vault_still_declined) fail_vault_reads(std::nullopt);

        auto reply = retry();
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), c.expected_error);
        EXPECT_EQ(current_marker(), "temporary");
        EXPECT_EQ(status()["temporary"], true);
        EXPECT_TRUE(backups_in(data).empty()) << "the retry never moves the file";
        EXPECT_EQ(marker_in(db_path, std::string(64, '6')), "foreign");
        if (c.vault_still_declined) { EXPECT_EQ(notice_texts().size(), 1u) << "the vault's notice is raised again"; }
    }
}

TEST_F(DbRetry, ARetryOnAMachineKeyedFileMovesItToTheVaultKey) {
    const std::string machine = db::machine_fallback_key();
    test::make_db_file(db_path, machine, "machine keyed");
    fail_vault_reads(VAULT_DECLINED);
    ASSERT_TRUE(db::open_and_manage(*app));
    EXPECT_EQ(current_marker(), "machine keyed");

    fail_vault_reads(std::nullopt);
    auto reply = retry();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(current_marker(), "machine keyed");
    {
        auto conn = db::db_state(*app)->lock();
        test::run_sql(conn, "INSERT INTO sync_meta (key, value) VALUES ('after', 'rekey')");
    }
    app.reset();  // closes the connection

    auto key = vault_key();
    ASSERT_TRUE(key);
    EXPECT_NE(*key, machine);
    EXPECT_EQ(marker_in(db_path, *key), "machine keyed");
    EXPECT_FALSE(opens_with(db_path, machine));
}

TEST_F(DbRetry, ARetryWithoutAFileCreatesTheDatabase) {
    fail_vault_reads(VAULT_DECLINED);
    ASSERT_TRUE(db::open_and_manage(*app));
    EXPECT_FALSE(fs::exists(db_path));
    fail_vault_reads(std::nullopt);
    auto reply = retry();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(fs::exists(db_path));
    auto key = vault_key();
    ASSERT_TRUE(key);
    EXPECT_TRUE(opens_with(db_path, *key));
    EXPECT_EQ(status()["temporary"], false);
}

}  // namespace
}  // namespace qir

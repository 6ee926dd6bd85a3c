#include "storage/keystore.hpp"

#include "shell/notices.hpp"
#include "shell/app.hpp"
#include "storage/memory_vault.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <barrier>
#include <thread>

namespace qir {
namespace {

constexpr const char* REFUSAL = "Refusing to write credentials over an unreadable vault: ";

class Keystore : public ::testing::Test {
protected:
    void SetUp() override {
        notices::take_all();
        vault = test::install_memory_vault();
    }
    void TearDown() override {
        // Later tests in this process never reach the real keyring by accident.
        test::install_memory_vault();
        notices::take_all();
    }

    // The stored item as JSON (null when there is none).
    nlohmann::json item() {
        auto text = vault->item_text();
        return text ? nlohmann::json::parse(*text) : nlohmann::json();
    }
    void store_item(const std::string& text) {
        std::lock_guard guard(vault->lock);
        vault->item = text;
    }
    std::vector<std::string> notice_texts() {
        std::vector<std::string> texts;
        for (auto& notice : notices::take_all()) texts.push_back(notice.message);
        return texts;
    }

    std::shared_ptr<test::MemoryVaultState> vault;
};

TEST_F(Keystore, FreshStoreReadsEmptyAndFirstWriteCreatesTheItem) {
    auto empty = keystore::load_vault();
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(keystore::get_secret("db.encryption_key"));

    ASSERT_TRUE(keystore::set_secret("db.encryption_key", "k1"));
    EXPECT_EQ(*vault->item_text(), R"({"db.encryption_key":"k1"})") << "compact, one member";
    EXPECT_EQ(keystore::get_secret("db.encryption_key"), "k1");
    EXPECT_EQ(vault->read_count(), 1) << "the store is read once per run";
    EXPECT_EQ(vault->write_count(), 1);
    EXPECT_TRUE(notice_texts().empty());
}

TEST_F(Keystore, ExistingItemIsReadOnceAndServedFromMemory) {
    store_item(R"({"a":"1","empty":""})");
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(keystore::get_secret("a"), "1");
        EXPECT_EQ(keystore::lookup_secret("missing").value(), std::nullopt);
    }
    EXPECT_EQ(keystore::get_secret("empty"), "") << "an empty stored value is a value";
    EXPECT_EQ(vault->read_count(), 1);
}

TEST_F(Keystore, ChangesThatChangeNothingMakeNoWrite) {
    ASSERT_TRUE(keystore::set_secret("a", "1"));
    ASSERT_EQ(vault->write_count(), 1);
    EXPECT_TRUE(keystore::set_secret("a", "1"));
    EXPECT_TRUE(keystore::write_entries({{"a", "1"}}));
    EXPECT_TRUE(keystore::remove_secret("never-stored"));
    EXPECT_EQ(vault->write_count(), 1);

    ASSERT_TRUE(keystore::remove_secret("a"));
    EXPECT_EQ(vault->write_count(), 2);
    EXPECT_EQ(*vault->item_text(), "{}");
}

TEST_F(Keystore, FailedReadIsRememberedAndRefusesEveryWrite) {
    store_item(R"({"auth.access_token":"keep-me"})");
    vault->read_error = "Keychain read failed: the user cancelled";

    auto first = keystore::load_vault();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "Keychain read failed: the user cancelled");
    EXPECT_EQ(notice_texts(), std::vector<std::string>{
                                  "QIR couldn't read your saved sign-ins and keys from the system keyring (Keychain read "
                                  "failed: the user cancelled), so it won't ask again this session. Restart QIR to try again."});

    // No second read (no second prompt), no second notice.
    EXPECT_EQ(keystore::load_vault().error(), "Keychain read failed: the user cancelled");
    EXPECT_FALSE(keystore::get_secret("auth.access_token"));
    EXPECT_EQ(keystore::lookup_secret("auth.access_token").error(), "Keychain read failed: the user cancelled");
    EXPECT_EQ(vault->read_count(), 1);
    EXPECT_TRUE(notice_texts().empty());

    std::string refusal = std::string(REFUSAL) + "Keychain read failed: the user cancelled";
    EXPECT_EQ(keystore::set_secret("auth.access_token", "other").error(), refusal);
    EXPECT_EQ(keystore::write_entries({{"x", "1"}, {"y", "2"}}).error(), refusal);
    EXPECT_EQ(keystore::insert_if_absent("x", "1").error().message, refusal);
    EXPECT_EQ(keystore::insert_if_absent("x", "1").error().kind, keystore::WriteFailure::Kind::Unreadable);
    EXPECT_EQ(keystore::remove_secret("auth.access_token").error(), refusal);
    EXPECT_EQ(vault->write_count(), 0);
    EXPECT_EQ(item(), (nlohmann::json{{"auth.access_token", "keep-me"}}));

    // A retry clears the remembered failure; the next load reads again.
    vault->read_error.reset();
    keystore::clear_read_failure();
    EXPECT_EQ(keystore::get_secret("auth.access_token"), "keep-me");
    EXPECT_EQ(vault->read_count(), 2);
}

TEST_F(Keystore, ItemThatIsNotAnObjectOfStringsIsAnUnreadableVault) {
    struct Case {
        const char* stored;
        const char* secret_part;  // must never show in the error
    };
    const Case cases[] = {
        {"", nullptr},
        {"not json", "not"},
        {"hunter2-secret", "hunter2"},
        {R"({"auth.access_token":"hunter2-secret)", "hunter2"},
        {"[]", nullptr},
        {R"("just text")", nullptr},
        {R"({"a":1})", nullptr},
        {R"({"a":"1","b":{"c":"d"}})", nullptr},
        // A number no double can hold is refused by the parser with a different kind of error.
        {R"({"auth.access_token":"hunter2-secret","b":1e9999})", "hunter2"},
        {R"({"a":"1","b":-7e400})", "7e400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        vault = test::install_memory_vault(c.stored);
        auto loaded = keystore::load_vault();
        ASSERT_FALSE(loaded);
        EXPECT_TRUE(loaded.error().starts_with("Keychain vault is unreadable JSON: ")) << loaded.error();
        if (c.secret_part) {
            EXPECT_EQ(loaded.error().find(c.secret_part), std::string::npos) << loaded.error();
        }
        auto texts = notice_texts();
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_NE(texts[0].find(loaded.error()), std::string::npos);
        EXPECT_EQ(keystore::set_secret("a", "2").error(), REFUSAL + loaded.error());
        EXPECT_EQ(*vault->item_text(), c.stored) << "the unreadable item is left as it was";
    }
}

TEST_F(Keystore, FailedWriteKeepsTheOldValueInMemory) {
    ASSERT_TRUE(keystore::set_secret("a", "1"));
    vault->write_error = "disk full";
    EXPECT_EQ(keystore::set_secret("a", "2").error(), "Failed to write keychain: disk full");
    EXPECT_EQ(keystore::remove_secret("a").error(), "Failed to write keychain: disk full");
    EXPECT_EQ(keystore::insert_if_absent("b", "1").error().message, "Failed to write keychain: disk full");
    EXPECT_EQ(keystore::insert_if_absent("b", "1").error().kind, keystore::WriteFailure::Kind::Failed);
    EXPECT_EQ(keystore::get_secret("a"), "1");
    EXPECT_FALSE(keystore::get_secret("b"));

    vault->write_error.reset();
    ASSERT_TRUE(keystore::set_secret("a", "3"));
    EXPECT_EQ(item(), (nlohmann::json{{"a", "3"}}));
}

TEST_F(Keystore, ValuesOverTheLimitStopTheWholeBatch) {
    std::string at_limit(keystore::MAX_SECRET_BYTES, 'x');
    std::string over = at_limit + "x";
    EXPECT_EQ(keystore::set_secret("big", over).error(), "This secret is too large to store (65 KB; the limit is 64 KB).");
    EXPECT_EQ(keystore::write_entries({{"small", "1"}, {"big", std::string(200000, 'y')}}).error(),
              "This secret is too large to store (196 KB; the limit is 64 KB).");
    EXPECT_EQ(vault->write_count(), 0);
    EXPECT_EQ(vault->read_count(), 0) << "the size check comes before anything else";

    ASSERT_TRUE(keystore::set_secret("big", at_limit));
    EXPECT_EQ(keystore::get_secret("big")->size(), keystore::MAX_SECRET_BYTES);
}

TEST_F(Keystore, InsertIfAbsentTreatsAnEmptyValueAsAbsent) {
    store_item(R"({"empty":"","full":"kept"})");
    EXPECT_EQ(keystore::insert_if_absent("empty", "new").value(), true);
    EXPECT_EQ(keystore::insert_if_absent("full", "other").value(), false);
    EXPECT_EQ(keystore::insert_if_absent("missing", "fresh").value(), true);
    EXPECT_EQ(vault->write_count(), 2);
    EXPECT_EQ(item(), (nlohmann::json{{"empty", "new"}, {"full", "kept"}, {"missing", "fresh"}}));
}

TEST_F(Keystore, BatchesAndSessionTokensLandInOneWrite) {
    ASSERT_TRUE(keystore::write_entries({{"a", "1"}, {"b", "2"}, {"a", "3"}}));
    EXPECT_EQ(vault->write_count(), 1);
    EXPECT_EQ(item(), (nlohmann::json{{"a", "3"}, {"b", "2"}})) << "pairs apply in order";

    ASSERT_TRUE(keystore::save_session_tokens("access-1", std::string("refresh-1")));
    EXPECT_EQ(vault->write_count(), 2);
    ASSERT_TRUE(keystore::save_session_tokens("access-2", std::nullopt));
    EXPECT_EQ(vault->write_count(), 3);
    EXPECT_EQ(keystore::get_secret("auth.access_token"), "access-2");
    EXPECT_EQ(keystore::get_secret("auth.refresh_token"), "refresh-1") << "no refresh token leaves the old one";
    EXPECT_TRUE(notice_texts().empty());

    vault->write_error = "locked";
    auto failed = keystore::save_session_tokens("access-3", std::string("refresh-3"));
    EXPECT_EQ(failed.error(), "Failed to write keychain: locked");
    EXPECT_EQ(notice_texts(), std::vector<std::string>{"QIR couldn't save your refreshed sign-in to the system keyring "
                                                       "(Failed to write keychain: locked). You may be asked to sign in again."});
    EXPECT_EQ(keystore::get_secret("auth.access_token"), "access-2");
}

TEST_F(Keystore, ConcurrentWritersAllLand) {
    constexpr int THREADS = 12;
    std::barrier start(THREADS);
    std::vector<std::jthread> writers;
    for (int i = 0; i < THREADS; ++i) {
        writers.emplace_back([&, i] {
            start.arrive_and_wait();
            ASSERT_TRUE(keystore::set_secret("name." + std::to_string(i), std::to_string(i)));
        });
    }
    writers.clear();
    auto stored = item();
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(THREADS)) << stored.dump();
    EXPECT_EQ(vault->read_count(), 1);
    EXPECT_EQ(vault->write_count(), THREADS);
}

TEST_F(Keystore, StoredFormEscapesAndReadsBackEveryText) {
    const std::string tricky = "quote\" backslash\\ tab\t nl\n ctl\x01 del\x7f é 漢 😀";
    ASSERT_TRUE(keystore::set_secret("tricky", tricky));
    auto text = *vault->item_text();
    EXPECT_EQ(text, (nlohmann::json{{"tricky", tricky}}.dump())) << "the same bytes the JSON library writes";

    // A new run reads the same item back.
    auto reread = test::install_memory_vault(text);
    EXPECT_EQ(keystore::get_secret("tricky"), tricky);

    // JSON cannot carry bytes that are not UTF-8; the write fails and nothing changes.
    EXPECT_TRUE(keystore::set_secret("bad", std::string("\xff\xfe", 2)).error().starts_with("Failed to write keychain: "));
    EXPECT_EQ(*reread->item_text(), text);
}

TEST_F(Keystore, WipeClearsTheWholeBuffer) {
    std::string text(64, 's');
    text.resize(3);  // the old bytes stay in the buffer past the end
    const char* buffer = text.data();
    auto capacity = text.capacity();
    keystore::wipe(text);
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(text.data(), buffer);
    for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(buffer[i], '\0') << i;

    keystore::SecretText secret(std::string(40, 'k'));
    keystore::SecretText moved(std::move(secret));
    EXPECT_EQ(moved.expose(), std::string(40, 'k'));
    EXPECT_TRUE(secret.expose().empty());  // NOLINT(bugprone-use-after-move): the moved-from value is emptied
}

class KeystoreMigration : public Keystore {
protected:
    test::TempDir dir;
    std::unique_ptr<shell::App> make_app() {
        return std::make_unique<shell::App>(shell::Paths{dir.path(), dir.path() / "logs"});
    }
    nlohmann::json settings_on_disk() { return nlohmann::json::parse(test::read_file(dir / "settings.json")); }
};

TEST_F(KeystoreMigration, PlainSettingsMoveIntoTheVaultAndLeaveTheFile) {
    test::write_file(dir / "settings.json", R"({
        "auth_access_token": "tok",
        "auth_refresh_token": "",
        "admin_api_key": 5,
        "cloud_openai_api_key": "sk-open",
        "cloud_custom_api_key": "sk-custom",
        "deployer_token": "deploy-secret",
        "theme": "dark"
    })");
    auto app = make_app();
    keystore::migrate_plain_secrets(*app);

    EXPECT_EQ(item(), (nlohmann::json{{"auth.access_token", "tok"},
                                      {"cloud.openai.api_key", "sk-open"},
                                      {"cloud.custom.api_key", "sk-custom"},
                                      {"deployer.token", "deploy-secret"}}));
    EXPECT_EQ(settings_on_disk(), (nlohmann::json{{"auth_refresh_token", ""}, {"admin_api_key", 5}, {"theme", "dark"}}))
        << "moved secrets are gone from the file; empty and non-text values stay";
}

TEST_F(KeystoreMigration, NothingLeavesTheFileWhenTheVaultCannotTakeIt) {
    const std::string settings = R"({"auth_access_token":"tok","cloud_gemini_api_key":"g"})";
    test::write_file(dir / "settings.json", settings);
    vault->read_error = "Keychain read failed: cancelled";
    {
        std::lock_guard guard(vault->lock);
        vault->legacy["auth.refresh_token"] = "old-refresh";
    }
    auto app = make_app();
    keystore::migrate_plain_secrets(*app);
    EXPECT_EQ(settings_on_disk(), nlohmann::json::parse(settings));
    EXPECT_EQ(vault->legacy.count("auth.refresh_token"), 1u) << "the old item is kept while the vault is unreadable";
    EXPECT_EQ(vault->write_count(), 0);

    // A write failure leaves the settings too.
    vault = test::install_memory_vault();
    vault->write_error = "locked";
    keystore::migrate_plain_secrets(*app);
    EXPECT_EQ(app->stores().open("settings.json").value()->get("auth_access_token"), nlohmann::json("tok"));
}

TEST_F(KeystoreMigration, OldPerSecretItemsMoveInUnlessTheVaultHasANewerValue) {
    store_item(R"({"cloud.gemini.api_key":"vault-gemini"})");
    {
        std::lock_guard guard(vault->lock);
        vault->legacy = {
            {"auth.refresh_token", "old-refresh"},
            {"cloud.gemini.api_key", "old-gemini"},
            {"cloud.anthropic.api_key", ""},
            {"admin.api_key", "not-a-migrated-item"},
        };
    }
    auto app = make_app();  // no settings file at all
    keystore::migrate_plain_secrets(*app);

    EXPECT_EQ(item(), (nlohmann::json{{"auth.refresh_token", "old-refresh"}, {"cloud.gemini.api_key", "vault-gemini"}}));
    EXPECT_EQ(vault->legacy, (std::map<std::string, std::string>{{"cloud.anthropic.api_key", ""}, {"admin.api_key", "not-a-migrated-item"}}))
        << "moved and superseded items are deleted; empty and unknown ones are left alone";
}

TEST_F(KeystoreMigration, OldItemStaysWhenItCannotBeMoved) {
    {
        std::lock_guard guard(vault->lock);
        vault->legacy = {{"auth.access_token", "old-access"}};
        vault->write_error = "locked";
    }
    auto app = make_app();
    keystore::migrate_plain_secrets(*app);
    EXPECT_EQ(vault->legacy.count("auth.access_token"), 1u);

    // Once it is in the vault, a failed delete only logs; the value is in the vault.
    vault->write_error.reset();
    vault->legacy_delete_error = "not allowed";
    keystore::migrate_plain_secrets(*app);
    EXPECT_EQ(keystore::get_secret("auth.access_token"), "old-access");
    EXPECT_EQ(vault->legacy.count("auth.access_token"), 1u);
}

}  // namespace
}  // namespace qir

#include "protection/guarded_settings.hpp"

#include "app/settings_commands.hpp"
#include "protection/fs_scope.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/notices.hpp"
#include "shell/store.hpp"
#include "storage/keystore.hpp"
#include "storage/memory_vault.hpp"
#include "storage/settings.hpp"
#include "support/temp_dir.hpp"

#include "voice/tts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qir {
namespace {

class Settings : public ::testing::Test {
protected:
    void SetUp() override { notices::take_all(); }
    test::TempDir dir;
    std::unique_ptr<shell::App> app = std::make_unique<shell::App>(shell::Paths{dir.path(), dir.path() / "logs"});
    std::filesystem::path file() const { return dir / "settings.json"; }
    nlohmann::json on_disk() const { return nlohmann::json::parse(test::read_file(file())); }
    // A second application on the same folder reads the file as a new process would.
    std::unique_ptr<shell::App> reopen() const { return std::make_unique<shell::App>(shell::Paths{dir.path(), dir.path() / "logs"}); }

    Result<nlohmann::json> command(Result<nlohmann::json> (*body)(shell::App&, const shell::Args&), nlohmann::json args) {
        std::string name = "test";
        shell::Payload payload = std::move(args);
        return body(*app, shell::Args(name, payload));
    }
};

TEST_F(Settings, CommandsRoundTripThroughTheFile) {
    using namespace app::settings_commands;
    EXPECT_EQ(command(load_qir_settings, {}).value(), "{}") << "the page reads it as a first run";
    EXPECT_EQ(command(load_workspaces, {}).value(), "{}");
    EXPECT_EQ(command(get_setting_value, {{"key", "qir_settings"}}).value(), nullptr);

    ASSERT_TRUE(command(save_setting, {{"key", "theme"}, {"value", "dark"}}));
    ASSERT_TRUE(command(save_setting, {{"key", "empty"}, {"value", ""}}));
    ASSERT_TRUE(command(save_qir_settings, {{"settingsJson", "not json {"}}));
    ASSERT_TRUE(command(save_workspaces, {{"dataJson", R"({"workspaces":[]})"}}));

    // The file holds every value as a JSON string.
    auto disk = on_disk();
    EXPECT_EQ(disk["theme"], "dark");
    EXPECT_EQ(disk["empty"], "");
    EXPECT_EQ(disk["qir_settings"], "not json {");
    EXPECT_EQ(disk["qir_workspaces"], R"({"workspaces":[]})");

    auto again = reopen();
    std::swap(app, again);
    EXPECT_EQ(command(get_setting_value, {{"key", "empty"}}).value(), "");
    EXPECT_EQ(command(load_qir_settings, {}).value(), "not json {");
    EXPECT_EQ(settings::read_qir_settings(*app), nullptr) << "text that is not JSON reads as null";
}

TEST_F(Settings, NonStringValuesReadAsAbsent) {
    test::write_file(file(), R"({"n":1,"b":true,"a":[1],"o":{"x":1},"s":"yes"})");
    for (const char* key : {"n", "b", "a", "o", "missing"}) EXPECT_FALSE(settings::get_string(*app, key)) << key;
    EXPECT_EQ(settings::get_string(*app, "s"), "yes");
}

TEST_F(Settings, UnreadableFileIsSetAsideWithANotice) {
    std::string broken = "{ this is not json";
    test::write_file(file(), broken);
    std::vector<std::string> announced;
    app->stores().on_set_aside([](const std::filesystem::path&, const std::filesystem::path& aside, const std::vector<std::string>& refused) {
        notices::push_notice("set aside as " + aside.filename().string() + (refused.empty() ? "" : " without some"));
    });
    EXPECT_FALSE(settings::get_string(*app, "anything"));
    ASSERT_TRUE(settings::set_string(*app, "fresh", "1"));

    std::vector<std::filesystem::path> aside;
    for (auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().filename().string().starts_with("settings.unreadable-")) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::read_file(aside[0]), broken) << "the unreadable file is kept byte for byte";
    EXPECT_EQ(on_disk(), nlohmann::json({{"fresh", "1"}}));
    auto queued = notices::take_all();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].message, "set aside as " + aside[0].filename().string());
}

TEST_F(Settings, AFailedSaveDropsTheValueFromMemory) {
    auto blocked = dir / "not-a-folder";
    test::write_file(blocked, "");
    shell::App stuck(shell::Paths{blocked, blocked / "logs"});
    auto written = settings::set_string(stuck, "qir_workspaces", "{}");
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("Store save error: ")) << written.error();
    EXPECT_FALSE(settings::get_string(stuck, "qir_workspaces")) << "a value that never reached the file is not served";

    shell::App homeless(shell::Paths{});
    auto refused = settings::set_string(homeless, "k", "v");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Store error: ")) << refused.error();
    EXPECT_FALSE(settings::get_string(homeless, "k"));
}

// A write that returned success is on disk: a save that took its copy of the map earlier
// must not land after it and drop its key.
TEST_F(Settings, ConcurrentWritesAreAllOnDiskOnceTheyReturn) {
    // No automatic save may come along and repair the file behind the writers' backs.
    auto clock = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock);
    constexpr int THREADS = 8;
    constexpr int WRITES = 40;
    std::atomic<int> failures{0};
    std::atomic<int> not_on_disk{0};
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < THREADS; ++t)
            writers.emplace_back([&, t] {
                for (int i = 0; i < WRITES; ++i) {
                    auto key = "k" + std::to_string(t) + "_" + std::to_string(i);
                    if (!settings::set_string(*app, key, "v")) ++failures;
                    // Read as another process would, right after the write returned.
                    auto disk = nlohmann::json::parse(test::read_file(file()), nullptr, false);
                    if (!disk.is_object() || !disk.contains(key)) ++not_on_disk;
                }
            });
    }
    rt::set_clock(nullptr);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(not_on_disk.load(), 0);
    auto disk = on_disk();
    int missing = 0;
    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < WRITES; ++i) missing += disk.contains("k" + std::to_string(t) + "_" + std::to_string(i)) ? 0 : 1;
    EXPECT_EQ(missing, 0);
}

TEST(SettingsPublication, StartsOnlyForTheDocumentAndSiteKeys) {
    struct Case {
        const char* key;
        bool publishes;
    };
    const Case cases[] = {
        {"qir_settings", true},      {"qir_workspaces", true},       {"connected_sites:", true},
        {"connected_sites:abc", true}, {"connected_sites", false},   {"qir_settings_extra", false},
        {"QIR_SETTINGS", false},     {"Qir_settings", false},        {"theme", false},
    };
    for (auto& c : cases) EXPECT_EQ(settings::starts_publication(c.key), c.publishes) << c.key;
}

TEST_F(Settings, ChangesAreAnnouncedAndSavedAutomatically) {
    auto clock = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock);
    std::vector<std::string> events;
    app->events().listen([&](const shell::Event& e) { events.push_back(e.name + " " + e.payload_json); });
    ASSERT_TRUE(settings::store_set(*app, "count", 3));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], R"(store://change {"exists":true,"key":"count","path":"settings.json","value":3})");
    // store_set does not save; the automatic save follows about 100 ms later, on its own.
    clock->advance(std::chrono::milliseconds(99));
    rt::settle();
    EXPECT_FALSE(std::filesystem::exists(file()));
    clock->advance(std::chrono::milliseconds(1));
    rt::settle();
    ASSERT_TRUE(std::filesystem::exists(file()));
    EXPECT_EQ(on_disk()["count"], 3);

    // One save for a burst of changes, again about 100 ms after the first of them.
    ASSERT_TRUE(settings::store_set(*app, "count", 4));
    clock->advance(std::chrono::milliseconds(60));
    ASSERT_TRUE(settings::store_delete(*app, "count"));
    ASSERT_TRUE(settings::store_set(*app, "other", "x"));
    rt::settle();
    EXPECT_EQ(on_disk()["count"], 3);
    clock->advance(std::chrono::milliseconds(40));
    rt::settle();
    EXPECT_EQ(on_disk(), nlohmann::json({{"other", "x"}}));
    rt::set_clock(nullptr);
}

// granted_file_roots is kept as a JSON array: whatever road writes it, the file scope reads it.
TEST_F(Settings, AFolderListSavedAsAPlainSettingStaysAList) {
    using namespace app::settings_commands;
    const std::string a = (dir / "a").string(), b = (dir / "b").string();
    ASSERT_TRUE(fs_scope::store_granted_roots(*app, {a, b}));
    // Removing a folder strengthens, so the plain write passes the guard.
    auto saved = command(save_setting, {{"key", "granted_file_roots"}, {"value", nlohmann::json({a}).dump()}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(fs_scope::granted_file_roots(*app), std::vector<std::string>{a});
    EXPECT_EQ(on_disk()["granted_file_roots"], nlohmann::json({a}));
    auto again = reopen();
    EXPECT_EQ(fs_scope::granted_file_roots(*again), std::vector<std::string>{a});

    auto through_set_string = settings::set_string(*app, "granted_file_roots", "[]");
    ASSERT_TRUE(through_set_string) << through_set_string.error();
    EXPECT_EQ(on_disk()["granted_file_roots"], nlohmann::json::array());
}

TEST_F(Settings, SecretKeysAreRefusedByThePlainCommands) {
    using namespace app::settings_commands;
    // A copy an older version left in the file is not handed out either.
    test::write_file(file(), R"({"auth_access_token":"plain-old-token","cloud_openai_api_key":"sk-plain-old"})");
    struct Case {
        const char* key;
        const char* command;
    };
    const Case cases[] = {
        {"auth_access_token", "auth_login"},        {"auth_refresh_token", "auth_login"},
        {"admin_api_key", "admin_set_api_key"},     {"cloud_openai_api_key", "save_cloud_provider"},
        {"cloud_my-llm_api_key", "save_cloud_provider"}, {"deployer_token", "set_deployer_config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string expected = std::string("'") + c.key +
                                     "' holds a secret, which QIR keeps in the system keyring and never in the settings file; " +
                                     c.command + " stores it there.";
        auto saved = command(save_setting, {{"key", c.key}, {"value", "new-secret-value"}});
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), expected);
        auto read = command(get_setting_value, {{"key", c.key}});
        ASSERT_FALSE(read) << read->dump();
        EXPECT_EQ(read.error(), expected);
    }
    EXPECT_EQ(test::read_file(file()), R"({"auth_access_token":"plain-old-token","cloud_openai_api_key":"sk-plain-old"})");

    // Any other name that marks a secret is refused too, whatever feature would read it.
    for (const char* key : {"cloud__api_key", "openai_api_key", "OPENAI_API_KEY", "github_token", "smtp_password", "oauth_client_secret",
                            "stripe_apikey", "api_key", "Password", "token"}) {
        SCOPED_TRACE(key);
        const std::string expected =
            std::string("'") + key + "' names a secret, which QIR keeps in the system keyring and never in the settings file.";
        auto saved = command(save_setting, {{"key", key}, {"value", "new-secret-value"}});
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), expected);
        EXPECT_EQ(command(get_setting_value, {{"key", key}}).error(), expected);
    }
    EXPECT_EQ(test::read_file(file()).find("new-secret-value"), std::string::npos);

    // Names that only look alike are ordinary settings.
    for (const char* key : {"cloud_openai_model", "auth_base_note", "deployer_token_hint", "api_key_hint", "tokens_used", "secretary"}) {
        ASSERT_TRUE(command(save_setting, {{"key", key}, {"value", "v"}})) << key;
        EXPECT_EQ(command(get_setting_value, {{"key", key}}).value(), "v") << key;
    }
}

// Provider keys in the preferences document go to the vault the engines read: a save keeps
// them out of the file, and a document an older page left with one is cleaned at the load.
TEST_F(Settings, ProviderKeysInThePreferencesDocumentMoveToTheVault) {
    using namespace app::settings_commands;
    auto vault = test::install_memory_vault();
    struct RestoreVault {
        ~RestoreVault() { test::install_memory_vault(); }
    } restore;
    const nlohmann::json sent = {{"theme", "dark"}, {"anthropicApiKey", "sk-ant-api03-saved-with-the-page"}, {"openaiApiKey", ""}};
    ASSERT_TRUE(command(save_qir_settings, {{"settingsJson", sent.dump()}}));
    EXPECT_EQ(keystore::get_secret("cloud.anthropic.api_key"), "sk-ant-api03-saved-with-the-page");
    EXPECT_EQ(keystore::get_secret("cloud.openai.api_key"), std::nullopt) << "an empty member stores nothing";
    EXPECT_EQ(test::read_file(file()).find("sk-ant-api03"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(command(load_qir_settings, {}).value().get<std::string>()),
              (nlohmann::json{{"theme", "dark"}, {"elevenLabsApiKey", ""}, {"elevenLabsApiKeyStored", false}}));

    app = reopen();
    test::write_file(file(), nlohmann::json{{"qir_settings", R"({"geminiApiKey":"AIzaSy-left-by-an-older-page","theme":"light"})"}}.dump());
    app = reopen();
    EXPECT_EQ(nlohmann::json::parse(command(load_qir_settings, {}).value().get<std::string>()),
              (nlohmann::json{{"theme", "light"}, {"elevenLabsApiKey", ""}, {"elevenLabsApiKeyStored", false}}));
    EXPECT_EQ(keystore::get_secret("cloud.gemini.api_key"), "AIzaSy-left-by-an-older-page");
    EXPECT_EQ(test::read_file(file()).find("AIzaSy"), std::string::npos);
}

// A member named like a secret at any depth leaves the file for the vault, at a save and at the
// load of a file an older page left.
TEST_F(Settings, NestedSecretsMoveToTheVaultAtAnyDepth) {
    using namespace app::settings_commands;
    test::install_memory_vault();
    struct RestoreVault {
        ~RestoreVault() { test::install_memory_vault(); }
    } restore;
    const nlohmann::json older = {
        {"theme", "dark"},
        {"nested", {{"apiKey", "nested-key-value"}, {"label", "kept"}}},
        {"panels", {{{"deep", {{"mapsApiKey", "maps-key-value"}, {"github_token", "ghp-like-value"}, {"tokens_used", 3}}}}}},
        {"db_password", ""},
    };
    const nlohmann::json cleaned = {
        {"theme", "dark"},
        {"nested", {{"label", "kept"}}},
        {"panels", {{{"deep", {{"tokens_used", 3}}}}}},
    };
    const std::pair<const char*, const char*> vault[] = {{"qir_settings/nested/apiKey", "nested-key-value"},
                                                         {"qir_settings/panels/0/deep/mapsApiKey", "maps-key-value"},
                                                         {"qir_settings/panels/0/deep/github_token", "ghp-like-value"}};
    auto loaded = [&] {
        auto doc = nlohmann::json::parse(command(load_qir_settings, {}).value().get<std::string>());
        doc.erase("elevenLabsApiKey");
        doc.erase("elevenLabsApiKeyStored");
        return doc;
    };
    for (bool at_load : {true, false}) {
        SCOPED_TRACE(at_load ? "a file an older page left" : "a save");
        test::install_memory_vault();
        app = reopen();
        if (at_load) {
            test::write_file(file(), nlohmann::json{{"qir_settings", older.dump()}}.dump());
            app = reopen();
        } else {
            ASSERT_TRUE(command(save_qir_settings, {{"settingsJson", older.dump()}}));
        }
        EXPECT_EQ(loaded(), cleaned);
        const std::string on_file = test::read_file(file());
        for (const auto& [entry, value] : vault) {
            EXPECT_EQ(keystore::get_secret(entry), value) << entry;
            EXPECT_EQ(on_file.find(value), std::string::npos) << value << " in " << on_file;
        }
    }
}

// The cloud voice's key goes to the vault too, and a load tells only whether one is stored: a
// save with the key, a later save of the page's empty field, an older file with the key in it,
// and the removal the page asks for.
TEST_F(Settings, TheVoiceKeyLivesInTheVaultAndLoadsOnlyAsStored) {
    using namespace app::settings_commands;
    test::install_memory_vault();
    struct RestoreVault {
        ~RestoreVault() { test::install_memory_vault(); }
    } restore;
    auto loaded = [&] { return nlohmann::json::parse(command(load_qir_settings, {}).value().get<std::string>()); };
    auto stored_document = [&] { return nlohmann::json::parse(on_disk()["qir_settings"].get<std::string>()); };

    ASSERT_TRUE(command(save_qir_settings, {{"settingsJson", R"({"elevenLabsApiKey":"xi-key-first","elevenLabsVoiceId":"v1"})"}}));
    EXPECT_EQ(keystore::get_secret(tts::KEY_ENTRY), "xi-key-first");
    EXPECT_EQ(test::read_file(file()).find("xi-key-first"), std::string::npos);
    EXPECT_EQ(stored_document(), (nlohmann::json{{"elevenLabsApiKey", ""}, {"elevenLabsVoiceId", "v1"}}));
    EXPECT_EQ(loaded(), (nlohmann::json{{"elevenLabsApiKey", ""}, {"elevenLabsApiKeyStored", true}, {"elevenLabsVoiceId", "v1"}}));

    // The page sends back what it loaded: the empty field with "stored" true keeps the key, and
    // so does a page that knows nothing of "stored".
    ASSERT_TRUE(command(save_qir_settings, {{"settingsJson", R"({"elevenLabsApiKey":"","elevenLabsApiKeyStored":true})"}}));
    ASSERT_TRUE(command(save_qir_settings, {{"settingsJson", R"({"elevenLabsApiKey":""})"}}));
    EXPECT_EQ(keystore::get_secret(tts::KEY_ENTRY), "xi-key-first");
    EXPECT_FALSE(stored_document().contains("elevenLabsApiKeyStored")) << "whether a key is stored is never stored";

    // A file an older page saved with the key in it is cleaned at the next load.
    app = reopen();
    test::write_file(file(), nlohmann::json{{"qir_settings", R"({"elevenLabsApiKey":"xi-key-older","theme":"light"})"}}.dump());
    app = reopen();
    EXPECT_EQ(loaded(), (nlohmann::json{{"elevenLabsApiKey", ""}, {"elevenLabsApiKeyStored", true}, {"theme", "light"}}));
    EXPECT_EQ(keystore::get_secret(tts::KEY_ENTRY), "xi-key-older");
    EXPECT_EQ(test::read_file(file()).find("xi-key-older"), std::string::npos);

    // The empty field with "stored" false removes it.
    ASSERT_TRUE(command(save_qir_settings, {{"settingsJson", R"({"elevenLabsApiKey":"","elevenLabsApiKeyStored":false})"}}));
    EXPECT_EQ(keystore::get_secret(tts::KEY_ENTRY), std::nullopt);
    EXPECT_EQ(loaded(), (nlohmann::json{{"elevenLabsApiKey", ""}, {"elevenLabsApiKeyStored", false}}));
}

// A member nested this deep would be written back many times its size, or overflow the
// writer's stack: it is left out, the other members are read, and a copy of the file is kept.
TEST_F(Settings, ADeeplyNestedMemberIsLeftOutAndTheRestRead) {
    auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto objects = [](std::size_t depth) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
        return text + "1" + std::string(depth, '}');
    };
    const std::pair<std::string, std::string> cases[] = {
        {"just past the limit", arrays(shell::STORE_MAX_DEPTH)},
        {"a thousand objects", objects(1000)},
        {"fifty thousand arrays", arrays(50000)},
    };
    for (const auto& [name, nested] : cases) {
        SCOPED_TRACE(name);
        app = reopen();
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove_all(entry.path());
        std::string text = R"({"theme":"dark","nested":)" + nested + R"(,"list":[1,{"k":[true,null]}],"after":"kept"})";
        test::write_file(file(), text);
        std::vector<std::string> told;
        app->stores().on_set_aside([&](const std::filesystem::path&, const std::filesystem::path& aside, const std::vector<std::string>& refused) {
            told = refused;
            notices::push_notice("copied as " + aside.filename().string());
        });
        EXPECT_EQ(settings::get_string(*app, "theme"), "dark");
        EXPECT_EQ(settings::get_string(*app, "after"), "kept");
        EXPECT_EQ(told, std::vector<std::string>{"nested"});
        EXPECT_EQ(test::read_file(file()), text) << "nothing is written before a change";
        ASSERT_TRUE(settings::set_string(*app, "fresh", "1"));
        EXPECT_EQ(on_disk(), nlohmann::json::parse(R"({"theme":"dark","list":[1,{"k":[true,null]}],"after":"kept","fresh":"1"})"));
        std::vector<std::filesystem::path> aside;
        for (auto& entry : std::filesystem::directory_iterator(dir.path()))
            if (entry.path().filename().string().starts_with("settings.unreadable-")) aside.push_back(entry.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(test::read_file(aside[0]), text) << "the whole file is kept byte for byte";
        auto queued = notices::take_all();
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].message, "copied as " + aside[0].filename().string());
    }
    // Just within the limit is an ordinary member.
    app = reopen();
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove_all(entry.path());
    const std::size_t inside = shell::STORE_MAX_DEPTH - 1;
    test::write_file(file(), R"({"theme":"dark","nested":)" + arrays(inside) + "}");
    EXPECT_EQ(settings::get_string(*app, "theme"), "dark");
    auto store = app->stores().open("settings.json");
    ASSERT_TRUE(store);
    auto kept = (*store)->get("nested");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->dump(), arrays(inside));
    EXPECT_TRUE(notices::take_all().empty());
}

}  // namespace
}  // namespace qir

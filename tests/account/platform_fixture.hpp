#pragma once
// What the account tests share: an application on a temporary folder pointed at the fake
// platform, an in-memory vault, a manual clock, a clean refresh record and the events emitted.
#include "account/auth.hpp"
#include "account/site_scope.hpp"
#include "protection/guarded_settings.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/notices.hpp"
#include "storage/memory_vault.hpp"
#include "storage/settings.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"
#include "turns/run_scope.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qir::test {

class PlatformFixture : public ::testing::Test {
protected:
    void SetUp() override {
        notices::take_all();
        vault = install_memory_vault();
        rt::set_clock(clock);
        reset_refresh_state();
        run_scope::set_active_site(std::nullopt);
        // The address is a protected setting; tests write it the way an approved change does.
        ASSERT_TRUE(settings::write_string(app, "api_base_url", platform.base_url()));
        m_listener = app.events().listen([this](const shell::Event& event) {
            std::lock_guard guard(m_lock);
            m_events.push_back(event);
        });
    }
    void TearDown() override {
        app.events().unlisten(m_listener);
        rt::set_clock(nullptr);
        reset_refresh_state();
        run_scope::set_active_site(std::nullopt);
        install_memory_vault();
        notices::take_all();
    }

    static void reset_refresh_state() { *auth::lock_refresh_state() = auth::TokenRefreshState{}; }

    // Signed in as the fake's account, without going through sign-in.
    void sign_in() {
        auto [access, refresh] = platform.issue_tokens();
        ASSERT_TRUE(keystore::write_entries({{auth::ACCESS_TOKEN, access}, {auth::REFRESH_TOKEN, refresh}}));
        set_user({{"id", "42"}, {"email", "owner@example.com"}, {"first_name", "Ada"}, {"last_name", "Lovelace"},
                  {"client_id", nullptr}, {"client_name", nullptr}});
    }
    void set_user(const nlohmann::json& user) {
        auto store = app.stores().open(settings::SETTINGS_FILE);
        ASSERT_TRUE(store);
        (*store)->set("auth_user", user);
    }
    std::optional<nlohmann::json> stored(const std::string& key) {
        auto store = app.stores().open(settings::SETTINGS_FILE);
        return store ? (*store)->get(key) : std::nullopt;
    }
    static std::optional<std::string> secret(const std::string& name) { return keystore::get_secret(name); }

    std::vector<shell::Event> events_named(const std::string& name) {
        std::lock_guard guard(m_lock);
        std::vector<shell::Event> found;
        for (const auto& event : m_events)
            if (event.name == name) found.push_back(event);
        return found;
    }

    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
    FakePlatform platform;
    std::shared_ptr<MemoryVaultState> vault;

private:
    std::uint64_t m_listener = 0;
    std::mutex m_lock;  // guards m_events
    std::vector<shell::Event> m_events;
};

}  // namespace qir::test

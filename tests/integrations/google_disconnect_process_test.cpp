// Disconnecting Google in the real program (--headless) with its vault in a private
// gnome-keyring: every Google Ads secret the sign-in wrote leaves the keyring, the ones the
// user typed in Connections stay. The vault is read from outside with secret-tool.
#include "support/app_process.hpp"
#include "support/keyring_session.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir {
namespace {

TEST(GoogleDisconnectProcess, TheSignInsAdsSecretsLeaveTheKeyring) {
    test::TempDir dir;
    const auto home = dir.path() / "home";
    test::KeyringSession keyring{home};
    ASSERT_EQ(keyring.failure(), "");
    const nlohmann::json typed{{"mcp.google-ads.GOOGLE_ADS_DEVELOPER_TOKEN", "dev-token-typed"},
                               {"mcp.google-ads.GOOGLE_ADS_CUSTOMER_ID", "123-456-7890"}};
    nlohmann::json stored = typed;
    stored["mcp.google-ads.GOOGLE_ADS_CLIENT_ID"] = "1234-abc.apps.googleusercontent.com";
    stored["mcp.google-ads.GOOGLE_ADS_CLIENT_SECRET"] = "GOCSPX-signed-in-secret";
    stored["mcp.google-ads.GOOGLE_ADS_REFRESH_TOKEN"] = "1//signed-in-refresh";
    ASSERT_EQ(keyring.store_vault(stored.dump()), "");

    test::AppProcess app(home, {}, std::string{}, test::Launch{.env = {"DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address()}});
    ASSERT_TRUE(app.wait_ready()) << app.output();
    auto answer = app.invoke("google_disconnect");
    ASSERT_EQ(answer.status, 200) << answer.body;

    auto found = test::run_program({"secret-tool", "lookup", "service", "qir-desktop", "account", "vault"}, keyring.client_env());
    ASSERT_EQ(found.status, 0) << found.errors;
    auto vault = nlohmann::json::parse(found.output, nullptr, false);
    ASSERT_TRUE(vault.is_object()) << found.output;
    for (const char* gone : {"GOOGLE_ADS_CLIENT_ID", "GOOGLE_ADS_CLIENT_SECRET", "GOOGLE_ADS_REFRESH_TOKEN"})
        EXPECT_FALSE(vault.contains(std::string("mcp.google-ads.") + gone)) << gone;
    for (const auto& [name, value] : typed.items()) EXPECT_EQ(vault.value(name, ""), value) << name;
    app.terminate();
    app.wait_exit();
}

}  // namespace
}  // namespace qir

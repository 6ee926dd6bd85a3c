// The real program in --headless mode, its vault in a private gnome-keyring, signed in to the
// fake account service through the command bridge with a one-time code, then signed out.
#include "support/app_process.hpp"
#include "support/fake_platform.hpp"
#include "support/keyring_session.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir {
namespace {

using test::FakePlatform;

class SignInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(keyring.failure(), "");
        account.otp_required = true;
        platform.set_account(account);
        // The service address is a protected setting: it is in place before the program starts,
        // as after an owner-approved change.
        std::filesystem::create_directories(data_dir());
        test::write_file(data_dir() / "settings.json", nlohmann::json{{"api_base_url", platform.base_url()}}.dump());
        app = std::make_unique<test::AppProcess>(home(), std::vector<std::string>{}, std::string{},
                                                 test::Launch{.env = {"DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address()}});
        ASSERT_TRUE(app->wait_ready()) << app->output();
    }
    void TearDown() override {
        if (!app) return;
        app->terminate();
        app->wait_exit();
    }

    std::filesystem::path home() const { return dir.path() / "home"; }
    std::filesystem::path data_dir() const { return home() / "data" / "com.torvan.qirdesktop"; }
    test::HttpAnswer call(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
        return app->invoke(command, args.dump());
    }
    // The vault item as the keyring holds it.
    nlohmann::json vault() {
        auto env = keyring.client_env();
        auto found = test::run_program({"secret-tool", "lookup", "service", "qir-desktop", "account", "vault"}, env);
        return nlohmann::json::parse(found.output, nullptr, false);
    }

    test::TempDir dir;
    test::KeyringSession keyring{dir.path() / "home"};
    FakePlatform platform;
    FakePlatform::Account account;
    std::unique_ptr<test::AppProcess> app;
};

TEST_F(SignInProcess, OneTimeCodeRoadThroughTheBridge) {
    const std::string base = platform.base_url();
    auto state = call("auth_get_state");
    ASSERT_EQ(state.status, 200) << state.body;
    EXPECT_EQ(state.json(), (nlohmann::json{{"authenticated", false}, {"user", nullptr}, {"base_url", base}}));

    auto asked = call("auth_login", {{"email", account.email}, {"password", account.password}});
    ASSERT_EQ(asked.status, 200) << asked.body;
    EXPECT_EQ(asked.body, R"({"authenticated":false,"base_url":")" + base + R"(","otp_required":true,"user":null})");

    auto missing = call("auth_verify_otp");
    EXPECT_EQ(missing.status, 400);
    EXPECT_NE(missing.body.find("invalid args `otp` for command `auth_verify_otp`"), std::string::npos) << missing.body;

    auto wrong = call("auth_verify_otp", {{"otp", "999999"}});
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.body, R"("Invalid or expired code.")") << "the service's own text";

    auto resent = call("auth_resend_otp");
    EXPECT_EQ(resent.status, 200) << resent.body;
    EXPECT_EQ(resent.body, "null");
    EXPECT_EQ(platform.count("POST", FakePlatform::RESEND_OTP), 1u);

    auto signed_in = call("auth_verify_otp", {{"otp", account.otp}});
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    EXPECT_EQ(signed_in.body, R"({"authenticated":true,"user":{"id":"42","email":"owner@example.com","first_name":"Ada",)"
                              R"("last_name":"Lovelace","client_id":null,"client_name":null},"base_url":")" + base + R"("})");
    EXPECT_EQ(platform.count("POST", FakePlatform::REGISTER_DEVICE), 1u);

    // The tokens are in the keyring, and nowhere in the data folder.
    auto item = vault();
    ASSERT_TRUE(item.is_object()) << item;
    const std::string access = item.value("auth.access_token", "");
    EXPECT_TRUE(access.starts_with("access-")) << item;
    EXPECT_TRUE(item.contains("auth.refresh_token"));
    EXPECT_EQ(platform.requests_to("POST", FakePlatform::REGISTER_DEVICE)[0].bearer(), access);
    for (const auto& file : std::filesystem::recursive_directory_iterator(data_dir())) {
        if (!file.is_regular_file()) continue;
        EXPECT_EQ(test::read_file(file.path()).find(access), std::string::npos) << file.path();
    }

    // The session renews through the keyring's refresh token.
    auto validated = call("validate_auth");
    ASSERT_EQ(validated.status, 200) << validated.body;
    EXPECT_EQ(validated.json()["authenticated"], true);
    EXPECT_EQ(platform.count("POST", FakePlatform::REFRESH), 1u);
    EXPECT_NE(vault().value("auth.access_token", ""), access);

    // Another service address needs the owner: a plain write is refused.
    auto moved = call("auth_set_base_url", {{"baseUrl", "http://127.0.0.1:9/"}});
    EXPECT_EQ(moved.status, 400);
    EXPECT_TRUE(moved.json().get<std::string>().starts_with("SECURITY_AUTH_REQUIRED")) << moved.body;

    auto out = call("auth_logout");
    ASSERT_EQ(out.status, 200) << out.body;
    EXPECT_EQ(out.body, "null");
    EXPECT_EQ(platform.count("POST", FakePlatform::DEACTIVATE_DEVICE), 1u);
    EXPECT_FALSE(vault().contains("auth.access_token"));
    EXPECT_FALSE(vault().contains("auth.refresh_token"));
    EXPECT_EQ(call("auth_get_state").json()["authenticated"], false);
    EXPECT_EQ(call("site_connected_list").body, "[]");
}

}  // namespace
}  // namespace qir

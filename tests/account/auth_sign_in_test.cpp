// Sign-in against the fake platform: the password step, the one-time code, the service's own
// texts, finishing and the device registration.
#include "account/auth.hpp"

#include "account/auth_sign_in.hpp"
#include "account/platform_fixture.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"

#include <memory>
#include <thread>

namespace qir::auth {
namespace {

using test::FakePlatform;
using test::PlatformReply;

class SignIn : public test::PlatformFixture {
protected:
    FakePlatform::Account account;
    void SetUp() override {
        PlatformFixture::SetUp();
        platform.set_account(account);
    }
    void ask_for_code() {
        account.otp_required = true;
        platform.set_account(account);
    }
    Result<nlohmann::ordered_json> login_as_owner() { return login(app, account.email, account.password); }
};

TEST_F(SignIn, PasswordOnlyFinishesAtOnce) {
    auto state = login_as_owner();
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->dump(), fmt::format(R"({{"authenticated":true,"user":{{"id":"42","email":"owner@example.com","first_name":"Ada",)"
                                         R"("last_name":"Lovelace","client_id":null,"client_name":null}},"base_url":"{}"}})",
                                         platform.base_url()));

    auto sent = platform.requests_to("POST", FakePlatform::LOGIN);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json(), (nlohmann::json{{"username", account.email}, {"password", account.password}}));
    EXPECT_EQ(sent[0].header("X-Client-Type"), "qir-desktop");

    // The tokens live in the vault, the user in the settings as an object, the password nowhere.
    auto vault_text = vault->item_text();
    ASSERT_TRUE(vault_text);
    auto item = nlohmann::json::parse(*vault_text);
    EXPECT_TRUE(item[ACCESS_TOKEN].get<std::string>().starts_with("access-"));
    EXPECT_TRUE(item[REFRESH_TOKEN].get<std::string>().starts_with("refresh-"));
    EXPECT_TRUE(stored("auth_user")->is_object());
    app.stores().save_all();
    for (const auto& file : std::filesystem::directory_iterator(dir.path())) {
        if (!file.is_regular_file()) continue;
        EXPECT_EQ(test::read_file(file.path()).find(account.password), std::string::npos) << file.path();
    }

    // The device registers itself with the stored access token.
    auto registered = platform.requests_to("POST", FakePlatform::REGISTER_DEVICE);
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].bearer(), item[ACCESS_TOKEN]);
    EXPECT_EQ(registered[0].header("X-Client-Type"), "");
    auto body = registered[0].json();
    EXPECT_EQ(body["device_id"], *settings::get_string(app, "device_id"));
    EXPECT_EQ(body["platform"], "linux");
    EXPECT_EQ(body["app_version"], QIR_VERSION);
    EXPECT_FALSE(body["device_name"].get<std::string>().empty());
}

// The sync lives above the account: finishing starts the one the start-up installed.
TEST_F(SignIn, FinishingStartsTheFullSync) {
    ASSERT_TRUE(login_as_owner());
    ASSERT_TRUE(platform.wait_for("GET", "/api/qir/clients/", 1));
    EXPECT_EQ(platform.requests_to("GET", "/api/qir/clients/")[0].bearer(), secret(ACCESS_TOKEN));
}

// An App that ends while the first sync after sign-in waits on the service waits for that sync: the
// sync goes on touching the App's stores and events, which must still be there.
TEST_F(SignIn, AnAppEndingDuringTheFirstSyncWaitsForIt) {
    test::TempDir other;
    auto ending = std::make_unique<shell::App>(shell::Paths{other.path(), other.path() / "logs"});
    ASSERT_TRUE(settings::write_string(*ending, "api_base_url", platform.base_url()));
    auto conn = db::open_encrypted(other.path() / "qir_cache.db", "");
    ASSERT_TRUE(conn) << conn.error().message;
    db::manage(*ending, std::move(*conn));
    platform.reply("GET", "/api/qir/clients/?scope=personal", PlatformReply::json(200, nlohmann::json::array()));
    platform.hold("GET", "/api/qir/clients/");
    ASSERT_TRUE(login(*ending, account.email, account.password));
    ASSERT_TRUE(platform.wait_held("GET", "/api/qir/clients/", 1));

    std::thread end([&ending] { ending.reset(); });
    platform.release("GET", "/api/qir/clients/");
    end.join();
    // The sync's next step asks the activity feed; it can only have been asked if the App's end
    // waited for the sync rather than freeing what it works on.
    EXPECT_EQ(platform.count("GET", "/api/qir/sync/"), 1u);
}

TEST_F(SignIn, OneTimeCodeRoad) {
    ask_for_code();
    auto asked = login_as_owner();
    ASSERT_TRUE(asked) << asked.error();
    EXPECT_EQ(asked->dump(), fmt::format(R"({{"authenticated":false,"base_url":"{}","otp_required":true,"user":null}})", platform.base_url()));
    EXPECT_EQ(settings::get_string(app, "auth_pending_email"), account.email);
    EXPECT_FALSE(secret(ACCESS_TOKEN)) << "the first reply's tokens are dropped";
    EXPECT_FALSE(read_auth_user(app).authenticated);

    ASSERT_TRUE(resend_otp(app));
    auto resent = platform.requests_to("POST", FakePlatform::RESEND_OTP);
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0].json(), (nlohmann::json{{"username", account.email}}));

    auto wrong = verify_otp(app, "000000");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "Invalid or expired code.") << "the service's text, unchanged";
    EXPECT_EQ(settings::get_string(app, "auth_pending_email"), account.email) << "a refused code keeps the sign-in pending";

    auto state = verify_otp(app, account.otp);
    ASSERT_TRUE(state) << state.error();
    EXPECT_TRUE(state->authenticated);
    EXPECT_EQ(state->user->email, "owner@example.com");
    EXPECT_FALSE(settings::get_string(app, "auth_pending_email"));
    auto checked = platform.requests_to("POST", FakePlatform::VERIFY_OTP);
    ASSERT_EQ(checked.size(), 2u);
    EXPECT_EQ(checked[1].json(), (nlohmann::json{{"username", account.email}, {"otp", account.otp}}));
    EXPECT_EQ(checked[1].header("X-Client-Type"), "");
    EXPECT_EQ(platform.count("POST", FakePlatform::REGISTER_DEVICE), 1u);

    // With the session the account's data can be read.
    platform.reply("GET", "/api/qir/me/", PlatformReply::json(200, {{"me", true}}));
    EXPECT_TRUE(api_get(app, "/api/qir/me/"));
}

TEST_F(SignIn, WithoutAPendingCodeNothingIsSent) {
    auto verified = verify_otp(app, "1");
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), "No pending login. Please start over.");
    auto resent = resend_otp(app);
    ASSERT_FALSE(resent);
    EXPECT_EQ(resent.error(), "No pending login. Please start over.");
    EXPECT_TRUE(platform.requests().empty());
}

TEST_F(SignIn, PasswordStepReplies) {
    struct Case {
        const char* label;
        PlatformReply reply;
        std::string failure;  // empty: the sign-in finishes
        bool pending = false;
    };
    const Case cases[] = {
        {"refusal with a text error", PlatformReply::json(401, {{"error", "Too many attempts, try later."}}), "Too many attempts, try later."},
        {"refusal with an HTML body", {401, "<html>nope</html>", "text/html"}, "Login failed (401 Unauthorized)"},
        {"refusal whose error is not text", PlatformReply::json(403, {{"error", {{"code", 1}}}}), "Login failed (403 Forbidden)"},
        {"200 that is not JSON", {200, "<html>", "text/html"}, "Failed to parse login response: "},
        {"code asked for without tokens", PlatformReply::json(200, {{"otpRequired", true}, {"refresh_token", "r"}}),
         "Missing access_token in response"},
        {"no refresh token", PlatformReply::json(200, {{"access_token", "a"}, {"user", nullptr}}), "Missing refresh_token in response"},
        {"otpRequired as text", PlatformReply::json(200, {{"access_token", "a"}, {"refresh_token", "r"}, {"otpRequired", "true"}}), ""},
        {"otpRequired as 1", PlatformReply::json(200, {{"access_token", "a"}, {"refresh_token", "r"}, {"otpRequired", 1}}), ""},
        {"otpRequired true", PlatformReply::json(200, {{"access_token", "a"}, {"refresh_token", "r"}, {"otpRequired", true}}), "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(settings::store_delete(app, "auth_pending_email"));
        platform.reply_once("POST", FakePlatform::LOGIN, {c.reply});
        auto result = login(app, "someone@example.com", "pw");
        if (!c.failure.empty()) {
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().starts_with(c.failure)) << result.error();
        } else {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ((*result)["otp_required"] == true, c.pending);
        }
        EXPECT_EQ(settings::get_string(app, "auth_pending_email").has_value(), c.pending);
    }
}

TEST_F(SignIn, CodeStepReplies) {
    struct Case {
        const char* label;
        PlatformReply reply;
        std::string failure;
    };
    const Case cases[] = {
        {"only detail", PlatformReply::json(400, {{"detail", "Code expired."}}), "Code expired."},
        {"only message", PlatformReply::json(400, {{"message", "Try again."}}), "Try again."},
        {"message that is an object", PlatformReply::json(400, {{"message", {{"x", 1}}}}), "OTP verification failed (400 Bad Request)"},
        {"error not text wins over detail", PlatformReply::json(400, {{"error", 5}, {"detail", "d"}}), "OTP verification failed (400 Bad Request)"},
        {"not JSON", {500, "oops", "text/plain"}, "OTP verification failed (500 Internal Server Error)"},
        {"200 that is not JSON", {200, "x", "text/plain"}, "Failed to parse OTP response: "},
        {"no access token", PlatformReply::json(200, {{"refresh_token", "r"}}), "Missing access_token in OTP response"},
        {"no refresh token", PlatformReply::json(200, {{"access_token", "a"}}), "Missing refresh_token in OTP response"},
    };
    ASSERT_TRUE(settings::set_string(app, "auth_pending_email", "owner@example.com"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        platform.reply_once("POST", FakePlatform::VERIFY_OTP, {c.reply});
        auto result = verify_otp(app, "123456");
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(c.failure)) << result.error();
        EXPECT_TRUE(settings::get_string(app, "auth_pending_email"));
    }
    platform.reply_once("POST", FakePlatform::RESEND_OTP, {{429, "slow down", "text/plain"}});
    auto resend = resend_otp(app);
    ASSERT_FALSE(resend);
    EXPECT_EQ(resend.error(), "Resend OTP failed (429 Too Many Requests): slow down");
}

TEST_F(SignIn, UnreachableServiceFailsEachStepWithItsOwnText) {
    {
        FakePlatform gone;
        ASSERT_TRUE(settings::write_string(app, "api_base_url", gone.base_url()));
    }
    auto login_result = login_as_owner();
    ASSERT_FALSE(login_result);
    EXPECT_TRUE(login_result.error().starts_with("Login request failed: ")) << login_result.error();
    ASSERT_TRUE(settings::set_string(app, "auth_pending_email", "owner@example.com"));
    auto verify = verify_otp(app, "1");
    ASSERT_FALSE(verify);
    EXPECT_TRUE(verify.error().starts_with("OTP verification request failed: ")) << verify.error();
    auto resend = resend_otp(app);
    ASSERT_FALSE(resend);
    EXPECT_TRUE(resend.error().starts_with("Resend OTP request failed: ")) << resend.error();
}

TEST_F(SignIn, ARegistrationConflictStillSignsIn) {
    platform.reply("POST", FakePlatform::REGISTER_DEVICE, PlatformReply::json(409, {{"detail", "exists"}}));
    auto state = login_as_owner();
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ((*state)["authenticated"], true);
    EXPECT_EQ(platform.count("POST", FakePlatform::REGISTER_DEVICE), 1u);
}

TEST_F(SignIn, AVaultThatCannotStoreTheTokensEndsTheSignIn) {
    {
        std::lock_guard guard(vault->lock);
        vault->write_error = "keyring locked";
    }
    auto state = login_as_owner();
    ASSERT_FALSE(state);
    EXPECT_NE(state.error().find("keyring locked"), std::string::npos) << state.error();
    EXPECT_FALSE(stored("auth_user"));
    EXPECT_EQ(platform.count("POST", FakePlatform::REGISTER_DEVICE), 0u);
}

TEST(SignInRecords, UserFromTheServiceReply) {
    struct Case {
        nlohmann::json user;
        AuthUser record;
    };
    const Case cases[] = {
        {{{"id", 42}, {"email", "a@b.c"}}, {"42", "a@b.c", "", "", std::nullopt, std::nullopt}},
        {{{"id", "u-1"}, {"email", "a@b.c"}, {"first_name", "A"}, {"last_name", "B"}, {"client_id", "c"}}, {"u-1", "a@b.c", "A", "B", std::nullopt, std::nullopt}},
        {{{"id", true}, {"email", 3}, {"first_name", nullptr}}, {"", "", "", "", std::nullopt, std::nullopt}},
        {nullptr, {}},
        {"text", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(user_from_reply(c.user), c.record) << c.user.dump();
}

TEST(SignInRecords, DeviceNameFallsBackWhenTheHostHasNone) {
    EXPECT_EQ(device_name("  workstation\n"), "workstation");
    EXPECT_EQ(device_name(" \t\n"), "QIR Desktop");
    EXPECT_EQ(device_name(""), "QIR Desktop");
    EXPECT_EQ(device_name(std::nullopt), "QIR Desktop");
    EXPECT_EQ(device_name("bad\xFF"), "QIR Desktop");
}

}  // namespace
}  // namespace qir::auth

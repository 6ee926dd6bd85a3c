// The Google sign-in end to end through the command router: a recording xdg-open hands the
// address to curl, which follows the fake authorization page's redirect to the listener; the
// fake token endpoint answers; the files are checked against Python's own JSON writer.
#include "core/url.hpp"
#include "integrations/google_oauth.hpp"
#include "integrations/sign_in_fixture.hpp"

#include "support/run_program.hpp"

namespace qir::google_oauth {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The file as Python writes the same document (json.dumps(indent=2, sort_keys=True, ensure_ascii=False)).
std::string python_form(const fs::path& file) {
    auto run = test::run_program({"/usr/bin/python3", "-c",
                                  "import json,sys\n"
                                  "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
                                  "sys.stdout.write(json.dumps(d,indent=2,sort_keys=True,ensure_ascii=False))",
                                  file.string()});
    EXPECT_EQ(run.status, 0) << run.errors;
    return run.output;
}

class GoogleSignIn : public test::SignInFixture {
protected:
    void SetUp() override {
        SignInFixture::SetUp();
        authorize_with("/o/oauth2/v2/auth", "4%2F0Ab-code");
    }
    fs::path folder() const { return dir / ".gmail-mcp"; }
};

TEST_F(GoogleSignIn, WritesTheThreeFilesPrivatelyAndRepliesWithoutSecrets) {
    const std::string granted = "https://www.googleapis.com/auth/gmail.modify https://mail.google.com/ https://www.googleapis.com/auth/adwords";
    platform.reply("POST", "/token",
                   test::PlatformReply::json(200, {{"access_token", "ya29.access-é"},
                                                   {"refresh_token", "1//refresh-secret"},
                                                   {"scope", granted},
                                                   {"token_type", "Bearer"},
                                                   {"expires_in", 3599}}),
                   false);
    fs::create_directories(folder());
    test::write_file(folder() / "credentials.json", "{}");
    ASSERT_EQ(::chmod((folder() / "credentials.json").c_str(), 0644), 0);

    auto answer = test::call_command(app, "google_oauth_connect", {{"capabilities", {"ads", "ads", "analytics", "not-a-capability"}}});
    ASSERT_TRUE(answer.resolved) << answer.value.dump();
    EXPECT_EQ(answer.value, json({{"success", true},
                                  {"creds_path", (folder() / "credentials.json").string()},
                                  {"token_path", (folder() / "token.json").string()},
                                  {"message", "Google connected — tokens saved."},
                                  {"client_id", GOOGLE_CLIENT}}));
    const std::string reply_text = answer.value.dump();
    for (const std::string& secret : {clients.google_client_secret, std::string("1//refresh-secret"), std::string("ya29.access")})
        EXPECT_EQ(reply_text.find(secret), std::string::npos) << "the reply carries " << secret;

    // The browser was sent to the authorization page with a state, the scopes in order.
    auto addresses = opened();
    ASSERT_EQ(addresses.size(), 1u);
    const std::string line = "GET " + addresses[0].substr(addresses[0].find("/o/")) + " HTTP/1.1";
    EXPECT_EQ(oauth_util::query_param(line, "scope"),
              "https://www.googleapis.com/auth/gmail.modify https://www.googleapis.com/auth/calendar https://www.googleapis.com/auth/drive "
              "https://mail.google.com/ openid email https://www.googleapis.com/auth/adwords "
              "https://www.googleapis.com/auth/analytics.readonly");
    EXPECT_EQ(oauth_util::query_param(line, "state").value_or("").size(), 32u);
    const std::string redirect = oauth_util::query_param(line, "redirect_uri").value_or("");
    EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;

    // The code exchange: six form fields in order, the verifier the one whose S256 challenge the
    // browser was given; the browser is told "connected" once the exchange has succeeded.
    auto exchanges = platform.requests_to("POST", "/token");
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].header("Content-Type"), "application/x-www-form-urlencoded");
    const auto verifier = oauth_util::query_param("GET /?" + exchanges[0].body + " HTTP/1.1", "code_verifier");
    ASSERT_TRUE(verifier);
    EXPECT_EQ(oauth_util::query_param(line, "code_challenge"), oauth_util::pkce_challenge(*verifier));
    EXPECT_EQ(oauth_util::query_param(line, "code_challenge_method"), "S256");
    EXPECT_EQ(exchanges[0].body, "code=4%2F0Ab-code&client_id=" + url::percent_encode(GOOGLE_CLIENT) +
                                     "&client_secret=GOCSPX-abcdefghijklmnopqrstuvwxyz12&redirect_uri=" + url::percent_encode(redirect) +
                                     "&code_verifier=" + *verifier + "&grant_type=authorization_code");
    EXPECT_EQ(shown_page(), oauth_util::connected_page("Google"));

    EXPECT_EQ(test::mode_of(folder()), 0700u);
    for (const char* name : {"credentials.json", "token.json", "gcp-oauth.keys.json"}) {
        EXPECT_EQ(test::mode_of(folder() / name), 0600u) << name;
        EXPECT_EQ(test::read_file(folder() / name), python_form(folder() / name)) << name;
    }
    const auto token = json::parse(test::read_file(folder() / "token.json"));
    EXPECT_EQ(token, json({{"client_id", GOOGLE_CLIENT},
                           {"client_secret", clients.google_client_secret},
                           {"refresh_token", "1//refresh-secret"},
                           {"scopes", {"https://www.googleapis.com/auth/gmail.modify", "https://mail.google.com/",
                                       "https://www.googleapis.com/auth/adwords"}},
                           {"token", "ya29.access-é"},
                           {"token_uri", clients.google_token_url}}));
    const auto credentials = json::parse(test::read_file(folder() / "credentials.json"));
    EXPECT_EQ(credentials, json({{"access_token", "ya29.access-é"},
                                 {"expiry_date", 1},
                                 {"refresh_token", "1//refresh-secret"},
                                 {"scope", granted},
                                 {"token_type", "Bearer"}}));
    const auto keys = json::parse(test::read_file(folder() / "gcp-oauth.keys.json"));
    EXPECT_EQ(keys["installed"]["redirect_uris"], json::array({redirect}));
    EXPECT_EQ(keys["installed"]["project_id"], "qir-desktop-test00");
    EXPECT_EQ(keys["installed"]["auth_provider_x509_cert_url"], "https://www.googleapis.com/oauth2/v1/certs");

    // "ads" was asked for and a refresh token came: the Google Ads server's credentials are
    // in the vault, put there by the back end.
    EXPECT_EQ(keystore::get_secret("mcp.google-ads.GOOGLE_ADS_REFRESH_TOKEN"), "1//refresh-secret");
    EXPECT_EQ(keystore::get_secret("mcp.google-ads.GOOGLE_ADS_CLIENT_ID"), GOOGLE_CLIENT);
    EXPECT_EQ(keystore::get_secret("mcp.google-ads.GOOGLE_ADS_CLIENT_SECRET"), clients.google_client_secret);
}

TEST_F(GoogleSignIn, AnAnswerWithoutAnAccessTokenFailsAndLeavesTheEarlierFiles) {
    platform.reply("POST", "/token", test::PlatformReply::json(200, {{"access_token", "first"}, {"refresh_token", "r1"}, {"scope", "openid"}}),
                   false);
    ASSERT_TRUE(test::call_command(app, "google_oauth_connect").resolved);
    std::map<std::string, std::string> before;
    for (const char* name : {"credentials.json", "token.json", "gcp-oauth.keys.json"}) before[name] = test::read_file(folder() / name);

    platform.reply("POST", "/token", test::PlatformReply::json(400, {{"error", "invalid_grant"}}), false);
    ASSERT_FALSE(shown_page().empty());
    fs::remove(shown);
    auto answer = test::call_command(app, "google_oauth_connect", {{"capabilities", nullptr}});
    ASSERT_FALSE(answer.resolved);
    EXPECT_EQ(answer.value, R"(Google did not return an access token: {"error":"invalid_grant"})");
    EXPECT_EQ(shown_page(), oauth_util::cancelled_page("Google")) << "the browser is not told connected when the exchange failed";
    for (const auto& [name, text] : before) EXPECT_EQ(test::read_file(folder() / name), text) << name;
    EXPECT_FALSE(keystore::get_secret("mcp.google-ads.GOOGLE_ADS_REFRESH_TOKEN")) << "no ads were asked for";
}

TEST_F(GoogleSignIn, ARefusedConsentEndsWithGooglesSentence) {
    platform.respond("GET", "/o/oauth2/v2/auth", [](const test::PlatformRequest& request) {
        const std::string line = "GET " + request.target + " HTTP/1.1";
        test::PlatformReply reply{302, "", "text/plain"};
        reply.headers.emplace_back("Location", oauth_util::query_param(line, "redirect_uri").value_or("") +
                                                   "/?error=access_denied&state=" + oauth_util::query_param(line, "state").value_or(""));
        return reply;
    });
    auto answer = test::call_command(app, "google_oauth_connect");
    ASSERT_FALSE(answer.resolved);
    EXPECT_EQ(answer.value, "Google returned an error: access_denied");
    EXPECT_EQ(platform.count("POST", "/token"), 0u);
}

TEST(GoogleScopes, CapabilitiesAreAddedOnceInTheOrderAsked) {
    EXPECT_TRUE(scope_text({"analytics", "search_console"})
                    .ends_with("email https://www.googleapis.com/auth/analytics.readonly https://www.googleapis.com/auth/webmasters.readonly"));
    EXPECT_TRUE(scope_text({"ads", "ads", "unknown"}).ends_with("email https://www.googleapis.com/auth/adwords"));
    EXPECT_EQ(scope_text({}),
              "https://www.googleapis.com/auth/gmail.modify https://www.googleapis.com/auth/calendar https://www.googleapis.com/auth/drive "
              "https://mail.google.com/ openid email");
}

}  // namespace
}  // namespace qir::google_oauth

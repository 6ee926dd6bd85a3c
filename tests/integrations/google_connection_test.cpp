// The saved Google sign-in: its health against the token endpoint, the capabilities and
// services its scopes cover, and the disconnect that removes only this application's files.
#include "core/url.hpp"
#include "integrations/google_oauth.hpp"
#include "integrations/sign_in_fixture.hpp"

namespace qir::google_oauth {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class GoogleConnection : public test::SignInFixture {
protected:
    fs::path folder() const { return dir / ".gmail-mcp"; }
    void save_token(const json& token) {
        fs::create_directories(folder());
        test::write_file(folder() / "token.json", token.dump(2));
    }
    // The Google Ads server's secrets: three written by the sign-in, one typed by the user.
    static std::vector<std::pair<std::string, std::string>> ads_secrets() {
        return {{"mcp.google-ads.GOOGLE_ADS_CLIENT_ID", GOOGLE_CLIENT},
                {"mcp.google-ads.GOOGLE_ADS_CLIENT_SECRET", "GOCSPX-abcdefghijklmnopqrstuvwxyz12"},
                {"mcp.google-ads.GOOGLE_ADS_REFRESH_TOKEN", "1//ads"},
                {"mcp.google-ads.GOOGLE_ADS_DEVELOPER_TOKEN", "typed-by-the-user"}};
    }
    static void expect_only_typed_ads_secrets(const std::string& name) {
        for (const char* gone : {"GOOGLE_ADS_CLIENT_ID", "GOOGLE_ADS_CLIENT_SECRET", "GOOGLE_ADS_REFRESH_TOKEN"})
            EXPECT_FALSE(keystore::get_secret(std::string("mcp.google-ads.") + gone)) << name << ": " << gone;
        EXPECT_EQ(keystore::get_secret("mcp.google-ads.GOOGLE_ADS_DEVELOPER_TOKEN"), "typed-by-the-user") << name;
    }
    json signed_in_token(std::vector<std::string> scopes = {}) const {
        return {{"client_id", GOOGLE_CLIENT}, {"client_secret", "s"}, {"refresh_token", "1//saved"}, {"scopes", scopes},
                {"token", "ya29.t"},          {"token_uri", "https://oauth2.googleapis.com/token"}};
    }
};

TEST_F(GoogleConnection, HealthReportsWhatTheTokenEndpointSays) {
    struct Case {
        const char* name;
        std::optional<json> token;
        std::optional<test::PlatformReply> endpoint;  // none: no request may be sent
        const char* state;
        const char* detail;
    };
    const Case cases[] = {
        {"no sign-in", std::nullopt, std::nullopt, "not_connected", "Google isn't connected yet — connect it in Connections."},
        {"empty refresh token", json{{"refresh_token", ""}}, std::nullopt, "reconnect_required",
         "Google returned no refresh token, so this sign-in expires within the hour. Reconnect Google Workspace."},
        {"refreshes", signed_in_token(), test::PlatformReply::json(200, {{"access_token", "new"}}), "connected",
         "Google Workspace is authorized and the sign-in refreshes cleanly."},
        {"revoked", signed_in_token(), test::PlatformReply::json(400, {{"error", "invalid_grant"}}), "reconnect_required",
         "Google has revoked this sign-in (invalid_grant). Reconnect Google Workspace in Connections."},
        {"rejected", signed_in_token(), test::PlatformReply::json(401, {{"error", "unauthorized_client"}}), "reconnect_required",
         "Google rejected the saved sign-in. Reconnect Google Workspace in Connections."},
    };
    for (const auto& c : cases) {
        fs::remove_all(folder());
        if (c.token) save_token(*c.token);
        const std::size_t sent = platform.count("POST", "/token");
        if (c.endpoint) platform.reply("POST", "/token", *c.endpoint, false);
        auto answer = test::call_command(app, "google_auth_health");
        ASSERT_TRUE(answer.resolved) << c.name;
        EXPECT_EQ(answer.value.dump(), json({{"state", c.state}, {"detail", c.detail}}).dump()) << c.name;
        EXPECT_EQ(platform.count("POST", "/token") - sent, c.endpoint ? 1u : 0u) << c.name;
        if (c.endpoint) {
            EXPECT_EQ(platform.requests_to("POST", "/token").back().body,
                      "client_id=" + url::percent_encode(GOOGLE_CLIENT) + "&client_secret=GOCSPX-abcdefghijklmnopqrstuvwxyz12"
                      "&refresh_token=1%2F%2Fsaved&grant_type=refresh_token")
                << c.name;
        }
    }
}

TEST_F(GoogleConnection, HealthIsUnknownWhenGoogleCannotBeReached) {
    save_token(signed_in_token());
    int closed_port = 0;
    {
        auto probe = oauth_util::bind_free_port();
        ASSERT_TRUE(probe);
        closed_port = probe->port;
    }  // closed again: nothing listens there
    auto moved = clients;
    moved.google_token_url = fmt::format("http://127.0.0.1:{}/token", closed_port);
    shell::App elsewhere{shell::Paths{dir / "data", dir / "logs"}};
    elsewhere.state().manage(std::make_shared<oauth_util::Providers>(moved));
    const auto started = std::chrono::steady_clock::now();
    auto report = google_auth_health(elsewhere);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(report["state"], "unknown");
    EXPECT_TRUE(report["detail"].get<std::string>().starts_with("Couldn't reach Google to check the sign-in (")) << report.dump();
}

TEST_F(GoogleConnection, CapabilitiesAndServicesFollowTheSavedScopes) {
    struct Case {
        std::vector<std::string> scopes;
        std::vector<std::string> granted_keys;
        std::vector<std::string> services;
    };
    const Case cases[] = {
        {{}, {}, {}},
        {{"https://mail.google.com/", "https://www.googleapis.com/auth/drive.file"}, {}, {"Gmail", "Drive & Docs"}},
        {{"https://www.googleapis.com/auth/calendar.readonly"}, {}, {"Calendar"}},
        {{"https://www.googleapis.com/auth/webmasters", "https://www.googleapis.com/auth/adwords"},
         {"search_console_manage", "ads"},
         {"Search Console — submit sitemaps", "Google Ads"}},
        {{"https://www.googleapis.com/auth/webmasters.readonly", "https://www.googleapis.com/auth/webmasters",
          "https://www.googleapis.com/auth/gmail.modify"},
         {"search_console", "search_console_manage"},
         {"Gmail", "Search Console", "Search Console — submit sitemaps"}},
    };
    for (const auto& c : cases) {
        save_token(signed_in_token(c.scopes));
        auto rows = test::call_command(app, "google_capabilities").value;
        ASSERT_EQ(rows.size(), CAPABILITIES.size());
        std::vector<std::string> granted;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i]["key"], CAPABILITIES[i].key);
            EXPECT_EQ(rows[i]["label"], CAPABILITIES[i].label);
            if (rows[i]["granted"].get<bool>()) granted.push_back(rows[i]["key"]);
        }
        EXPECT_EQ(granted, c.granted_keys);
        EXPECT_EQ(test::call_command(app, "google_granted_services").value, json(c.services));
    }
    fs::remove_all(folder());
    EXPECT_EQ(test::call_command(app, "google_granted_services").value, json::array());
}

TEST_F(GoogleConnection, DisconnectRemovesOnlyThisApplicationsFiles) {
    struct Case {
        const char* name;
        bool foreign_file;
        bool linked_credentials;
        int removed;
        bool folder_left;
    };
    const Case cases[] = {
        {"a complete sign-in", false, false, 3, false},
        {"beside another program's file", true, false, 3, true},
        {"credentials.json is a link", false, true, 2, true},
    };
    for (const auto& c : cases) {
        fs::remove_all(folder());
        ASSERT_TRUE(keystore::write_entries(ads_secrets()));
        save_token(signed_in_token({"openid"}));
        const json keys{{"installed", {{"client_id", GOOGLE_CLIENT}}}};
        test::write_file(folder() / "gcp-oauth.keys.json", keys.dump(2));
        const std::string credentials = json{{"access_token", "a"}, {"refresh_token", "1//saved"}}.dump(2);
        if (c.linked_credentials) {
            test::write_file(dir / "real-credentials.json", credentials);
            fs::create_symlink(dir / "real-credentials.json", folder() / "credentials.json");
        } else {
            test::write_file(folder() / "credentials.json", credentials);
        }
        if (c.foreign_file) test::write_file(folder() / "other.json", R"({"client_id":"someone-else"})");

        auto answer = test::call_command(app, "google_disconnect");
        ASSERT_TRUE(answer.resolved) << c.name << ": " << answer.value.dump();
        EXPECT_EQ(answer.value, c.removed) << c.name;
        EXPECT_EQ(fs::exists(fs::symlink_status(folder())), c.folder_left) << c.name;
        if (c.foreign_file) {
            EXPECT_TRUE(fs::exists(folder() / "other.json")) << c.name;
        }
        if (c.linked_credentials) {
            EXPECT_TRUE(fs::is_symlink(folder() / "credentials.json")) << c.name;
            EXPECT_EQ(test::read_file(dir / "real-credentials.json"), credentials) << c.name;
        }
        expect_only_typed_ads_secrets(c.name);
    }
    // Nothing at all: no file, the vault entries still go.
    fs::remove_all(folder());
    ASSERT_TRUE(keystore::write_entries(ads_secrets()));
    EXPECT_EQ(test::call_command(app, "google_disconnect").value, 0);
    expect_only_typed_ads_secrets("no files");
}

TEST_F(GoogleConnection, TheClientFileListsOneRedirectWithSortedKeys) {
    auto answer = test::call_command(app, "write_google_credentials");
    ASSERT_TRUE(answer.resolved) << answer.value.dump();
    const fs::path file = dir / "data" / "google" / "credentials.json";
    EXPECT_EQ(answer.value, file.string());
    const std::string text = test::read_file(file);
    EXPECT_EQ(text, json::parse(text).dump(2)) << "pretty, sorted, no final line feed";
    auto installed = json::parse(text)["installed"];
    EXPECT_EQ(installed["redirect_uris"], json::array({"http://localhost"}));
    EXPECT_EQ(installed["client_id"], GOOGLE_CLIENT);
    EXPECT_EQ(test::mode_of(file), 0600u);
    EXPECT_EQ(test::mode_of(file.parent_path()), 0700u);
}

}  // namespace
}  // namespace qir::google_oauth

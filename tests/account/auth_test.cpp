// The account service client against the fake platform: addresses, the authenticated
// requests, the single-flight refresh with its back-off, the state and the keep-alive.
#include "account/auth.hpp"

#include "account/auth_session.hpp"
#include "account/platform_fixture.hpp"
#include "workflows/loop_timing.hpp"

#include <future>
#include <thread>

namespace qir::auth {
namespace {

using namespace std::chrono_literals;
using test::FakePlatform;
using test::PlatformReply;

constexpr const char* PING = "/api/qir/ping/";

TEST(AuthAddress, RequestAddressJoinsBaseAndPathWithOneSlash) {
    struct Case {
        const char* base;
        const char* path;
        const char* url;
    };
    const Case cases[] = {
        {"https://api.example.com///", "///api/qir/x/", "https://api.example.com/api/qir/x/"},
        {"https://api.example.com", "api/qir/x/", "https://api.example.com/api/qir/x/"},
        {"https://api.example.com/", "/api/qir/x/?a=b", "https://api.example.com/api/qir/x/?a=b"},
        {"", "/api/x/", "/api/x/"},
    };
    for (const Case& c : cases) EXPECT_EQ(request_url(c.base, c.path), c.url) << c.base << " + " << c.path;
}

TEST(AuthAddress, ValuesPlacedInAddressesAreEncoded) {
    struct Case {
        std::string value;
        std::optional<std::string> segment;
    };
    const Case cases[] = {
        {"client-42_a.b~c", "client-42_a.b~c"},
        {"a/b", "a%2Fb"},
        {"../admin", "..%2Fadmin"},
        {"x?scope=all#frag", "x%3Fscope%3Dall%23frag"},
        {"100% sure", "100%25%20sure"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {"..", std::nullopt},
        {".", std::nullopt},
        {"", std::nullopt},
        {"...x", "...x"},
    };
    for (const Case& c : cases) EXPECT_EQ(path_segment(c.value), c.segment) << c.value;
    EXPECT_EQ(query_value("a&b=c d+e"), "a%26b%3Dc%20d%2Be");
}

class Auth : public test::PlatformFixture {
protected:
    Result<nlohmann::json> get(std::string_view path = PING) { return api_get(app, path); }
};

TEST_F(Auth, BaseAddressIsTheSettingAsStoredElseTheBuiltInOne) {
    EXPECT_EQ(api_base_url(app), platform.base_url());
    ASSERT_TRUE(settings::write_string(app, "api_base_url", ""));
    EXPECT_EQ(api_base_url(app), "") << "an empty text is used unchanged";
    ASSERT_TRUE(settings::store_delete(app, "api_base_url"));
    EXPECT_EQ(api_base_url(app), "https://api.torvan.ai");
    ASSERT_TRUE(settings::store_set(app, "api_base_url", 7));
    EXPECT_EQ(api_base_url(app), "https://api.torvan.ai") << "a value that is not text counts as absent";
}

TEST_F(Auth, SetBaseUrlPassesTheProtectedSettingsGuard) {
    auto refused = set_base_url(app, "http://127.0.0.1:9/");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("SECURITY_AUTH_REQUIRED")) << refused.error();
    EXPECT_EQ(api_base_url(app), platform.base_url()) << "a refused address is not written";

    // The built-in address and the empty text are trusted and stored exactly as given.
    ASSERT_TRUE(set_base_url(app, "https://api.torvan.ai"));
    EXPECT_EQ(stored("api_base_url"), "https://api.torvan.ai");
    ASSERT_TRUE(set_base_url(app, ""));
    EXPECT_EQ(stored("api_base_url"), "");
}

TEST_F(Auth, RequestCasesAgainstThePlatform) {
    struct Case {
        const char* label;
        std::vector<PlatformReply> replies;  // what PING answers, in order
        bool signed_in = true;
        bool refresh_refused = false;
        std::optional<nlohmann::json> value;
        std::string failure = {};            // or the start of the failure text
        std::size_t refreshes = 0;
        std::size_t pings = 1;
        bool expired_event = false;
    };
    const Case cases[] = {
        {"200", {PlatformReply::json(200, {{"ok", true}})}, true, false, nlohmann::json{{"ok", true}}},
        {"200 that is not JSON", {{200, "<html>hi</html>", "text/html"}}, true, false, std::nullopt, "Failed to parse response: "},
        {"404", {{404, "no such thing", "text/plain"}}, true, false, std::nullopt, "Request failed (404 Not Found): no such thing"},
        {"401, refresh, 200", {{401, "{}"}, PlatformReply::json(200, {{"ok", 2}})}, true, false, nlohmann::json{{"ok", 2}}, "", 1, 2},
        {"401, refresh refused", {{401, "{}"}}, true, true, std::nullopt, "Session expired. Please log in again.", 1, 1, true},
        {"401, refresh, 500", {{401, "{}"}, {500, "boom", "text/plain"}}, true, false, std::nullopt,
         "Session expired. Please log in again.", 1, 2, true},
        {"401, refresh, 401", {{401, "{}"}, {401, "{}"}}, true, false, std::nullopt, "Session expired. Please log in again.", 1, 2, true},
        {"no token", {}, false, false, std::nullopt, "Not authenticated. Please log in.", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        reset_refresh_state();
        ASSERT_TRUE(keystore::remove_secret(ACCESS_TOKEN));
        if (c.signed_in) sign_in();
        if (c.refresh_refused) platform.revoke_refresh_tokens();
        const auto refreshes = platform.count("POST", FakePlatform::REFRESH);
        const auto pings = platform.count("GET", PING);
        const auto expired = events_named(SESSION_EXPIRED_EVENT).size();
        platform.reply_once("GET", PING, c.replies);

        auto result = get();
        if (c.value) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, *c.value);
        } else {
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().starts_with(c.failure)) << result.error();
        }
        EXPECT_EQ(platform.count("POST", FakePlatform::REFRESH) - refreshes, c.refreshes);
        EXPECT_EQ(platform.count("GET", PING) - pings, c.pings);
        EXPECT_EQ(events_named(SESSION_EXPIRED_EVENT).size() - expired, c.expired_event ? 1u : 0u);
    }
}

TEST_F(Auth, RequestsCarryOnlyTheBearerTokenAndTheRefreshNamesTheClient) {
    sign_in();
    const std::string first_access = *secret(ACCESS_TOKEN);
    platform.reply("POST", "/api/qir/echo/", PlatformReply::json(200, {{"echo", true}}));
    platform.expire_access_tokens();
    auto posted = api_post(app, "/api/qir/echo/", {{"name", "caf\xC3\xA9"}, {"n", 1}});
    ASSERT_TRUE(posted) << posted.error();

    auto calls = platform.requests_to("POST", "/api/qir/echo/");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].bearer(), first_access);
    EXPECT_EQ(calls[1].bearer(), *secret(ACCESS_TOKEN)) << "the repeat carries the renewed token";
    EXPECT_NE(calls[1].bearer(), first_access);
    EXPECT_EQ(calls[0].json(), (nlohmann::json{{"name", "caf\xC3\xA9"}, {"n", 1}}));
    EXPECT_EQ(calls[0].header("X-Client-Type"), "");

    auto refresh = platform.requests_to("POST", FakePlatform::REFRESH);
    ASSERT_EQ(refresh.size(), 1u);
    EXPECT_EQ(refresh[0].header("X-Client-Type"), "qir-desktop");
    EXPECT_EQ(refresh[0].header("Authorization"), "");
    EXPECT_TRUE(refresh[0].json().contains("refresh"));
}

TEST_F(Auth, EncodedValuesReachThePlatformAsOneSegment) {
    sign_in();
    const std::string id = "a/b?c#d %";
    platform.reply("GET", "/api/qir/clients/" + id + "/summary/", PlatformReply::json(200, {{"client", id}}));
    auto result = get("/api/qir/clients/" + *path_segment(id) + "/summary/?client_id=" + query_value(id));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["client"], id);
    auto seen = platform.requests().back();
    EXPECT_EQ(seen.target, "/api/qir/clients/a%2Fb%3Fc%23d%20%25/summary/?client_id=a%2Fb%3Fc%23d%20%25");
}

TEST_F(Auth, AnUnreachablePlatformIsATransportFailure) {
    sign_in();
    {
        FakePlatform gone;
        ASSERT_TRUE(settings::write_string(app, "api_base_url", gone.base_url()));
    }  // its port is closed now
    auto result = get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Request failed: ")) << result.error();
    EXPECT_TRUE(events_named(SESSION_EXPIRED_EVENT).empty());
}

TEST_F(Auth, TwoConcurrent401sMakeOneRefreshRequest) {
    sign_in();
    const std::string stored_refresh = *secret(REFRESH_TOKEN);
    platform.expire_access_tokens();
    platform.reply("GET", PING, PlatformReply::json(200, {{"ok", true}}));
    platform.hold("GET", PING);
    platform.hold("POST", FakePlatform::REFRESH);

    auto first = std::async(std::launch::async, [&] { return get(); });
    auto second = std::async(std::launch::async, [&] { return get(); });
    // Both requests are on the wire before either hears 401.
    ASSERT_TRUE(platform.wait_held("GET", PING, 2));
    platform.release("GET", PING);
    ASSERT_TRUE(platform.wait_held("POST", FakePlatform::REFRESH, 1));
    // While the first refresh is held, a second caller that did not wait for it would show up
    // here; a short look is enough to catch one.
    EXPECT_FALSE(platform.wait_held("POST", FakePlatform::REFRESH, 2, 300ms));
    platform.release("POST", FakePlatform::REFRESH);

    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(platform.count("POST", FakePlatform::REFRESH), 1u);
    auto retried = platform.requests_to("GET", PING);
    ASSERT_EQ(retried.size(), 4u);
    EXPECT_EQ(retried[2].bearer(), retried[3].bearer()) << "the second caller got the first refresh's token";
    EXPECT_EQ(*secret(ACCESS_TOKEN), retried[3].bearer());
    EXPECT_NE(*secret(REFRESH_TOKEN), stored_refresh) << "the rotated refresh token is stored";
    EXPECT_TRUE(events_named(SESSION_EXPIRED_EVENT).empty());
}

TEST_F(Auth, AfterAFailedRefreshNoRequestIsSentUntilTheBackOffEnds) {
    sign_in();
    platform.reply("GET", PING, PlatformReply::json(200, {{"ok", true}}));
    platform.expire_access_tokens();
    platform.reply_once("POST", FakePlatform::REFRESH, {{500, "down", "text/plain"}});
    ASSERT_FALSE(get());
    ASSERT_EQ(platform.count("POST", FakePlatform::REFRESH), 1u);

    clock->advance(29s);
    auto inside = get();
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error(), "Session expired. Please log in again.");
    EXPECT_EQ(platform.count("POST", FakePlatform::REFRESH), 1u) << "no refresh inside the back-off";
    EXPECT_EQ(events_named(SESSION_EXPIRED_EVENT).size(), 2u);

    clock->advance(1s);
    auto after = get();
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(platform.count("POST", FakePlatform::REFRESH), 2u);
}

TEST_F(Auth, BackOffDoublesToEightMinutesAndASuccessResetsIt) {
    sign_in();
    const std::string refresh = *secret(REFRESH_TOKEN);
    platform.reply("POST", FakePlatform::REFRESH, {503, "busy", "text/plain"}, /*authenticated=*/false);
    const long waits[] = {30, 60, 120, 240, 480, 480};
    for (std::uint32_t n = 1; n <= 6; ++n) {
        auto failed = refresh_access_token(platform.base_url(), refresh);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message, "Token refresh failed (503 Service Unavailable): busy");
        const long wait = waits[n - 1];
        EXPECT_EQ(backoff_after(n), std::chrono::seconds(wait));
        auto refused = refresh_access_token(platform.base_url(), refresh);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, fmt::format("Token refresh backing off after {} failures — next attempt in {}s", n, wait));
        clock->advance(std::chrono::seconds(wait - 1));
        EXPECT_EQ(refresh_access_token(platform.base_url(), refresh).error().message,
                  fmt::format("Token refresh backing off after {} failures — next attempt in 1s", n));
        clock->advance(1s);
    }
    EXPECT_EQ(platform.count("POST", FakePlatform::REFRESH), 6u) << "refusals inside a back-off send nothing";
    EXPECT_EQ(lock_refresh_state()->consecutive_failures, 6u);

    platform.reply("POST", FakePlatform::REFRESH, PlatformReply::json(200, {{"access", "fresh"}}), false);
    auto ok = refresh_access_token(platform.base_url(), refresh);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(lock_refresh_state()->consecutive_failures, 0u);

    clock->advance(10s);  // past the reuse window
    platform.reply("POST", FakePlatform::REFRESH, {503, "busy", "text/plain"}, false);
    ASSERT_FALSE(refresh_access_token(platform.base_url(), refresh));
    EXPECT_EQ(refresh_access_token(platform.base_url(), refresh).error().message,
              "Token refresh backing off after 1 failures — next attempt in 30s");
}

TEST_F(Auth, RefreshReplies) {
    struct Case {
        const char* label;
        PlatformReply reply;
        std::optional<std::string> access;
        std::optional<std::string> refresh;
        std::string failure = {};
        RefreshFailureKind kind = RefreshFailureKind::Unreachable;
    };
    const Case cases[] = {
        {"access and refresh", PlatformReply::json(200, {{"access", "a1"}, {"refresh", "r1"}}), "a1", "r1"},
        {"access only keeps the stored refresh token", PlatformReply::json(200, {{"access", "a2"}}), "a2", std::nullopt},
        {"refresh that is not text is ignored", PlatformReply::json(200, {{"access", "a3"}, {"refresh", 5}}), "a3", std::nullopt},
        {"access as a number", PlatformReply::json(200, {{"access", 12}}), std::nullopt, std::nullopt, "Refresh response missing access token"},
        {"not JSON", {200, "<html>", "text/html"}, std::nullopt, std::nullopt, "Failed to parse refresh response: "},
        {"refused", PlatformReply::json(401, {{"detail", "bad"}}), std::nullopt, std::nullopt, R"(Token refresh failed (401 Unauthorized): {"detail":"bad"})",
         RefreshFailureKind::Refused},
        {"server error", {502, "gateway", "text/plain"}, std::nullopt, std::nullopt, "Token refresh failed (502 Bad Gateway): gateway"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        reset_refresh_state();
        platform.reply_once("POST", FakePlatform::REFRESH, {c.reply});
        auto result = refresh_access_token(platform.base_url() + "/", "r0");
        if (c.access) {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(result->access, *c.access);
            EXPECT_EQ(result->refresh, c.refresh);
        } else {
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().message.starts_with(c.failure)) << result.error().message;
            EXPECT_EQ(result.error().kind, c.kind);
        }
    }
    auto closed = [] {
        FakePlatform gone;
        return gone.base_url();
    }();
    reset_refresh_state();
    auto unreachable = refresh_access_token(closed, "r0");
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().message.starts_with("Token refresh request failed: ")) << unreachable.error().message;
    EXPECT_EQ(unreachable.error().kind, RefreshFailureKind::Unreachable);
}

TEST_F(Auth, ARefreshWithoutANewRefreshTokenKeepsTheStoredOne) {
    sign_in();
    const std::string refresh = *secret(REFRESH_TOKEN);
    platform.rotate_refresh_tokens(false);
    auto renewed = refresh_session(app, platform.base_url());
    ASSERT_TRUE(renewed) << renewed.error().message;
    EXPECT_EQ(secret(ACCESS_TOKEN), *renewed);
    EXPECT_EQ(secret(REFRESH_TOKEN), refresh);

    ASSERT_TRUE(keystore::remove_secret(REFRESH_TOKEN));
    auto none = refresh_session(app, platform.base_url());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "Session expired. Please log in again.");
    EXPECT_EQ(none.error().kind, RefreshFailureKind::Refused);
}

TEST_F(Auth, AVaultThatCannotStoreTheRenewedTokensFailsWithItsText) {
    sign_in();
    {
        std::lock_guard guard(vault->lock);
        vault->write_error = "keyring locked";
    }
    auto renewed = refresh_session(app, platform.base_url());
    ASSERT_FALSE(renewed);
    EXPECT_EQ(renewed.error().kind, RefreshFailureKind::NotSaved);
    EXPECT_NE(renewed.error().message.find("keyring locked"), std::string::npos) << renewed.error().message;
}

TEST_F(Auth, StateNeedsAReadableUserAndAnAccessToken) {
    EXPECT_EQ(to_json(read_auth_user(app)).dump(), fmt::format(R"({{"authenticated":false,"user":null,"base_url":"{}"}})", platform.base_url()));
    sign_in();
    EXPECT_EQ(to_json(read_auth_user(app)).dump(),
              fmt::format(R"({{"authenticated":true,"user":{{"id":"42","email":"owner@example.com","first_name":"Ada",)"
                          R"("last_name":"Lovelace","client_id":null,"client_name":null}},"base_url":"{}"}})",
                          platform.base_url()));

    struct Case {
        nlohmann::json user;
        bool readable;
    };
    const Case cases[] = {
        {{{"id", "1"}, {"email", "e"}, {"first_name", ""}, {"last_name", ""}, {"extra", 1}}, true},
        {{{"id", "1"}, {"email", "e"}, {"first_name", ""}, {"last_name", ""}, {"client_id", "c"}, {"client_name", nullptr}}, true},
        {{{"id", "1"}, {"first_name", ""}, {"last_name", ""}}, false},
        {{{"id", 1}, {"email", "e"}, {"first_name", ""}, {"last_name", ""}}, false},
        {{{"id", "1"}, {"email", "e"}, {"first_name", ""}, {"last_name", ""}, {"client_id", 3}}, false},
        {"a text", false},
    };
    for (const Case& c : cases) {
        set_user(c.user);
        auto state = read_auth_user(app);
        EXPECT_EQ(state.authenticated, c.readable) << c.user.dump();
        EXPECT_EQ(state.user.has_value(), c.readable) << c.user.dump();
    }
    ASSERT_TRUE(keystore::remove_secret(ACCESS_TOKEN));
    set_user({{"id", "1"}, {"email", "e"}, {"first_name", ""}, {"last_name", ""}});
    auto state = read_auth_user(app);
    EXPECT_FALSE(state.authenticated);
    EXPECT_TRUE(state.user) << "the user is still shown";
}

// ---- keep-alive ----

class KeepAliveTiming : public test::LoopTiming {};

TEST_F(KeepAliveTiming, FirstAfterAMinuteThenEveryFortyFiveMinutes) {
    keep(spawn_token_keepalive(app, [this](shell::App&) { record(); }));
    expect_passes_at({60s, 2760s, 5460s});
}

class KeepAlive : public test::PlatformFixture {};

TEST_F(KeepAlive, ThreeFailuresInARowExpireTheSessionOnce) {
    sign_in();
    platform.revoke_refresh_tokens();
    auto loop = spawn_token_keepalive(app);
    auto at = [&](std::chrono::seconds t) {
        clock->advance(t);
        rt::settle();
    };
    at(60s);
    at(2700s);
    ASSERT_EQ(platform.count("POST", FakePlatform::REFRESH), 2u);
    EXPECT_TRUE(events_named(SESSION_EXPIRED_EVENT).empty());
    at(2700s);  // the third failure, 90 minutes after the first
    EXPECT_EQ(platform.count("POST", FakePlatform::REFRESH), 3u);
    EXPECT_EQ(events_named(SESSION_EXPIRED_EVENT).size(), 1u);
    EXPECT_EQ(events_named(SESSION_EXPIRED_EVENT)[0].payload_json, "null");
    EXPECT_TRUE(secret(ACCESS_TOKEN)) << "the keep-alive never removes a token";
    at(2700s);
    at(2700s);
    EXPECT_EQ(events_named(SESSION_EXPIRED_EVENT).size(), 1u) << "a fourth failure starts a new count";
    loop.stop();
    rt::settle();
}

TEST_F(KeepAlive, CountsFailuresAndASuccessResetsTheCount) {
    sign_in();
    platform.reply_once("POST", FakePlatform::REFRESH, {{500, "x", "text/plain"}, {500, "x", "text/plain"}});
    unsigned failures = keep_session_alive(app, 0);
    EXPECT_EQ(failures, 1u);
    clock->advance(backoff_after(1));
    failures = keep_session_alive(app, failures);
    EXPECT_EQ(failures, 2u);
    clock->advance(backoff_after(2));
    EXPECT_EQ(keep_session_alive(app, failures), 0u) << "renewed";
    EXPECT_TRUE(events_named(SESSION_EXPIRED_EVENT).empty());

    ASSERT_TRUE(keystore::remove_secret(ACCESS_TOKEN));
    const auto sent = platform.count("POST", FakePlatform::REFRESH);
    EXPECT_EQ(keep_session_alive(app, 2), 0u) << "signed out: the count starts again";
    EXPECT_EQ(platform.count("POST", FakePlatform::REFRESH), sent);
}

}  // namespace
}  // namespace qir::auth

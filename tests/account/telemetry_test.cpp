// The telemetry context set at start-up: version, system and the device id kept between starts.
#include "account/telemetry.hpp"

#include "app/core_commands.hpp"

#include "core/log.hpp"
#include "shell/app.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qir::telemetry {
namespace {

namespace fs = std::filesystem;

TEST(TelemetryContext, TheDeviceIdIsKeptAcrossStartsAndRenewedWhenItsFileIsDeleted) {
    static const std::regex UUID_V4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    test::TempDir dir;
    auto stored_id = [&] { return nlohmann::json::parse(test::read_file(dir / "qir-settings.json")).at("device_id").get<std::string>(); };
    auto start = [&](const std::string& version) {
        shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
        set_context(app, version);
    };

    start("1.2.3");
    std::string first = stored_id();
    EXPECT_TRUE(std::regex_match(first, UUID_V4)) << first;
    auto seen = context();
    EXPECT_EQ(seen.device_id, first);
    EXPECT_EQ(seen.platform, "linux");
    EXPECT_EQ(seen.app_version, "1.2.3");

    start("");
    EXPECT_EQ(stored_id(), first);
    EXPECT_EQ(context().device_id, first);
    EXPECT_EQ(context().app_version, "unknown") << "a build without a version";

    fs::remove(dir / "qir-settings.json");
    start("1.2.3");
    std::string renewed = stored_id();
    EXPECT_NE(renewed, first);
    EXPECT_TRUE(std::regex_match(renewed, UUID_V4)) << renewed;
    EXPECT_EQ(context().device_id, renewed);
}

}  // namespace
}  // namespace qir::telemetry

namespace qir::telemetry {
namespace {

using nlohmann::json;

constexpr std::string_view LOG_TARGET = "qir_desktop_lib::webhooks";

// The fake platform as the upload's endpoint, on a clock that moves only when told.
class Telemetry : public ::testing::Test {
protected:
    void SetUp() override {
        rt::set_clock(clock);
        reset();
        set_app_version("9.9.9");
        set_platform("linux");
        set_device_id("device-1");
        set_base_url(platform.base_url());
        platform.reply("POST", std::string(TELEMETRY_PATH), test::PlatformReply::json(200, json::object()), false);
        platform.reply("POST", std::string(FEEDBACK_PATH), test::PlatformReply::json(200, json::object()), false);
        install_log_hook();
    }
    void TearDown() override {
        log::set_telemetry_hook(nullptr);
        rt::settle();
        rt::set_clock(nullptr);
        reset();
    }
    // Moves the clock past the upload's wait and lets the upload finish.
    void pass_upload_delay() {
        clock->advance(UPLOAD_DELAY);
        rt::settle();
    }
    std::vector<json> uploads() const {
        std::vector<json> out;
        for (const auto& request : platform.requests_to("POST", std::string(TELEMETRY_PATH))) out.push_back(request.json());
        return out;
    }
    static std::string closed_origin() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);  // nothing listens there now
        return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }

    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    test::TempDir dir;
    test::FakePlatform platform;
};

TEST_F(Telemetry, ErrorRecordsOfTenSecondsTravelInOneUpload) {
    log::error(LOG_TARGET, "[webhooks] first");
    log::warn(LOG_TARGET, "[webhooks] a warning makes no entry");
    clock->advance(std::chrono::seconds(5));
    log::error(LOG_TARGET, "[webhooks] second");
    EXPECT_TRUE(uploads().empty()) << "nothing leaves before the wait ends";
    clock->advance(std::chrono::seconds(5));
    rt::settle();
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    const auto started = std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count() - 10;
    EXPECT_EQ(platform.requests_to("POST", std::string(TELEMETRY_PATH))[0].body,
              nlohmann::ordered_json({{"app_version", "9.9.9"},
                                      {"platform", "linux"},
                                      {"device_id", "device-1"},
                                      {"logs",
                                       {{{"level", "ERROR"}, {"message", "[webhooks] first"}, {"timestamp", started}, {"module", LOG_TARGET}},
                                        {{"level", "ERROR"}, {"message", "[webhooks] second"}, {"timestamp", started + 5}, {"module", LOG_TARGET}}}}})
                  .dump());
    EXPECT_TRUE(snapshot().empty());
    pass_upload_delay();
    EXPECT_EQ(uploads().size(), 1u) << "an empty buffer sends nothing";
}

TEST_F(Telemetry, ABatchKeepsTheNewestHundredAndCutsLongMessages) {
    for (int i = 0; i < 150; ++i) record_log("ERROR", "m" + std::to_string(i), "m");
    record_log("ERROR", std::string(600, 'x'), "");
    pass_upload_delay();
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    const auto& logs = sent[0]["logs"];
    ASSERT_EQ(logs.size(), 100u);
    EXPECT_EQ(logs[0]["message"], "m51");
    EXPECT_EQ(logs[98]["message"], "m149");
    EXPECT_EQ(logs[99]["message"], std::string(500, 'x'));
}

TEST_F(Telemetry, EntriesComeBackWhenNoAnswerArrivesAndAStatusIsNotRetried) {
    set_base_url(closed_origin());
    record_log("ERROR", "a", "m");
    record_log("ERROR", "b", "m");
    pass_upload_delay();
    auto kept = snapshot();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].message, "a");
    EXPECT_EQ(kept[1].message, "b");

    // The next entry schedules the next upload, which carries all three.
    set_base_url(platform.base_url());
    platform.reply("POST", std::string(TELEMETRY_PATH), test::PlatformReply::json(500, {{"detail", "down"}}), false);
    record_log("ERROR", "c", "m");
    pass_upload_delay();
    ASSERT_EQ(uploads().size(), 1u);
    EXPECT_EQ(uploads()[0]["logs"].size(), 3u);
    EXPECT_TRUE(snapshot().empty()) << "a 500 counts as delivered";
    pass_upload_delay();
    pass_upload_delay();
    EXPECT_EQ(uploads().size(), 1u) << "and is not sent again";
}

TEST_F(Telemetry, AnInterfaceErrorIsRecordedTwice) {
    const std::string stack(400, 's');
    send_frontend_error("boom", stack, "App");
    const std::string text = "[App] boom: " + std::string(300, 's');
    auto entries = snapshot();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, "error");
    EXPECT_EQ(entries[0].module, "frontend");
    EXPECT_EQ(entries[0].message, text);
    EXPECT_EQ(entries[1].level, "ERROR");
    EXPECT_EQ(entries[1].module, "qir_desktop_lib::telemetry");
    EXPECT_EQ(entries[1].message, "[frontend] " + text);
}

// Every token form the program handles, written into an error line by the back end and by
// the page (log_client_event): what reaches the platform carries the placeholder and none of
// the secret, which each case marks with "SECRET".
TEST_F(Telemetry, CredentialsInAnErrorLineArriveMasked) {
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    const std::pair<const char*, std::string> cases[] = {
        {"bearer JWT", "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJTRUNSRVQifQ.SECRETc2lnbmF0dXJl"},
        {"opaque bearer", "authorization: bearer SECRETopaque0123"},
        {"bare JWT", "id token eyJhbGciOiJSUzI1NiJ9.eyJTECRETzdWIiOiIxIn0.SECRET-sig_nature"},
        {"Anthropic", "key sk-ant-api03-SECRETabcdefghijklmnopqrstuvwxyz rejected"},
        {"OpenAI", "401 for sk-proj-SECRETabcdefghijklmnop"},
        {"Slack bot", "slack said invalid_auth for xoxb-1234567890-SECRET-abcdefghij"},
        {"Slack user", "xoxp-1234567890-SECRET-abcdefghij"},
        {"GitHub classic", "push refused: ghp_SECRETabcdefghijklmnopqrstuvwxyz0123"},
        {"GitHub fine-grained", "github_pat_11ABCDEFG0SECRETabcdefghijklmnop"},
        {"Google access", "with ya29.A0SECRETaccessTokenForTheUser"},
        {"Google refresh", R"({"refresh_token":"1//0gSECRETSECRETabcdef"})"},
        {"Google API key", "maps key AIzaSyA-SECRETabcdefghijklmnopqrstu"},
        {"Google client secret", "client GOCSPX-SECRETabcdefghijklmnop"},
        {"a token after its name", "deploy token 7f3c9a1bSECRET42e8d0 rejected"},
        {"a named value", "api_key=SECRETvalue-12345"},
    };
    for (const auto& [name, line] : cases) {
        log::error(LOG_TARGET, "[webhooks] {}", line);
        shell::Payload payload = json{{"level", "error"}, {"message", line}};
        ASSERT_TRUE(qir::app::core_commands::log_client_event(app, shell::Args("log_client_event", payload)));
    }
    log::error(LOG_TARGET, "[webhooks] the token expired for user 42; Bearer auth is off");
    pass_upload_delay();
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    const auto& logs = sent[0]["logs"];
    ASSERT_EQ(logs.size(), 2 * std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        for (std::size_t route = 0; route < 2; ++route) {
            const std::string message = logs[2 * i + route]["message"];
            EXPECT_EQ(message.find("SECRET"), std::string::npos) << cases[i].first << " (route " << route << "): " << message;
            EXPECT_TRUE(message.find("[REDACTED:") != std::string::npos || message.find("***") != std::string::npos)
                << cases[i].first << " (route " << route << "): " << message;
        }
    }
    EXPECT_EQ(logs.back()["message"], "[webhooks] the token expired for user 42; Bearer auth is off") << "ordinary words stay";
}

TEST_F(Telemetry, FeedbackCarriesTheSignedInEmailAndFailsOnARefusal) {
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    ASSERT_TRUE(send_feedback(app, "general", "Nice app"));
    auto sent = platform.requests_to("POST", std::string(FEEDBACK_PATH)).at(0);
    EXPECT_EQ(sent.body, nlohmann::ordered_json({{"email", ""}, {"category", "general"}, {"message", "Nice app"}, {"app_version", "9.9.9"},
                                                 {"platform", "linux"}, {"device_id", "device-1"}})
                             .dump())
        << "signed out: an empty e-mail";
    auto note = snapshot();
    ASSERT_EQ(note.size(), 1u);
    EXPECT_EQ(note[0].level, "info");
    EXPECT_EQ(note[0].module, "feedback");
    EXPECT_EQ(note[0].message, "[feedback] general: Nice app");

    test::write_file(dir / "settings.json", R"({"auth_user":{"id":42,"email":"owner@example.com"}})");
    shell::App signed_in(shell::Paths{dir.path(), dir.path() / "logs"});
    ASSERT_TRUE(send_feedback(signed_in, "bug", std::string(300, 'b')));
    EXPECT_EQ(platform.requests_to("POST", std::string(FEEDBACK_PATH)).at(1).json()["email"], "owner@example.com");
    EXPECT_EQ(snapshot().back().message, "[feedback] bug: " + std::string(200, 'b'));

    reset();
    platform.reply("POST", std::string(FEEDBACK_PATH), test::PlatformReply::json(500, {{"detail", "down"}}), false);
    auto refused = send_feedback(app, "general", "again");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Failed to send feedback: the platform answered 500 Internal Server Error");
    set_base_url(closed_origin());
    auto unreachable = send_feedback(app, "general", "again");
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().starts_with("Failed to send feedback: ")) << unreachable.error();
    EXPECT_TRUE(snapshot().empty()) << "nothing is recorded for feedback that did not arrive";
}

}  // namespace
}  // namespace qir::telemetry

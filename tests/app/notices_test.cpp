#include "shell/notices.hpp"

#include "app/core_commands.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "shell/app.hpp"
#include "storage/settings.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace qir {
namespace {

TEST(Notices, KeepTheNewestTwentyOldestFirst) {
    notices::take_all();
    for (int i = 1; i <= 25; ++i) notices::push_notice("notice " + std::to_string(i));
    auto taken = notices::take_all();
    ASSERT_EQ(taken.size(), 20u);
    EXPECT_EQ(taken.front().message, "notice 6");
    EXPECT_EQ(taken.back().message, "notice 25");
    EXPECT_EQ(taken.front().level, "warning");
    EXPECT_TRUE(notices::take_all().empty());
}

TEST(Notices, AnnounceOnlyOnceTheApplicationIsKnown) {
    test::TempDir dir;
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    int pings = 0;
    app.events().listen([&](const shell::Event& e) {
        if (e.name == "qir-notice" && e.payload_json == "null") ++pings;
    });
    notices::take_all();
    notices::push_notice("before");
    EXPECT_EQ(pings, 0);
    notices::set_app_handle(&app);
    notices::push_notice("after");
    notices::set_app_handle(nullptr);
    EXPECT_EQ(pings, 1);

    std::string name = "take_notices";
    shell::Payload payload = nlohmann::json::object();
    auto reply = app::core_commands::take_notices(app, shell::Args(name, payload)).value();
    EXPECT_EQ(reply.dump(), R"([{"level":"warning","message":"before"},{"level":"warning","message":"after"}])");
}

TEST(Util, HashesAndIds) {
    EXPECT_EQ(util::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(util::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    auto id = util::uuid_v4();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
}

TEST(Util, ActiveClientIdIgnoresBlankValues) {
    test::TempDir dir;
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    auto store = app.stores().open("settings.json").value();
    store->set("active_client_id", "   ");
    EXPECT_FALSE(settings::active_client_id(app));
    store->set("active_client_id", " c-1 ");
    EXPECT_EQ(settings::active_client_id(app), " c-1 ");
}

class Logger : public ::testing::Test {
protected:
    void TearDown() override {
        log::configure({.file = {}, .to_stdout = true});
        log::set_telemetry_hook(nullptr);
    }
    test::TempDir dir;
};

TEST_F(Logger, FileNeverPassesItsCapAndKeepsTheNewest) {
    auto file = dir / "logs" / "QIR Desktop.log";
    log::configure({.file = file, .max_file_bytes = 40000, .to_stdout = false});
    for (int i = 0; i < 3000; ++i) {
        log::info(log::APP, "[test] line {:05}", i);
        ASSERT_LE(std::filesystem::file_size(file), 40000u) << "after line " << i;
    }
    auto text = test::read_file(file);
    EXPECT_NE(text.find("[test] line 02999\n"), std::string::npos);
    EXPECT_EQ(text.find("[test] line 00000\n"), std::string::npos);
}

TEST_F(Logger, WritesBareMessagesAboveDebugAndHandsErrorsToTelemetry) {
    auto file = dir / "app.log";
    log::configure({.file = file, .to_stdout = false});
    std::vector<std::string> telemetry;
    log::set_telemetry_hook([&](std::string_view level, std::string_view module, std::string_view message) {
        telemetry.push_back(fmt::format("{}|{}|{}", level, module, message));
    });
    log::debug(log::APP, "[test] debug");
    log::trace(log::APP, "[test] trace");
    log::info("qir_desktop_lib::demo", "[demo] info");
    log::error("qir_desktop_lib::demo", "[demo] broke");
    EXPECT_EQ(test::read_file(file), "[demo] info\n[demo] broke\n");
    EXPECT_EQ(telemetry, std::vector<std::string>{"ERROR|qir_desktop_lib::demo|[demo] broke"});
}

TEST(ClientLog, PicksTheLevelByExactText) {
    test::TempDir dir;
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    std::vector<std::string> errors;
    log::configure({.file = dir / "client.log", .to_stdout = false});
    log::set_telemetry_hook([&](std::string_view, std::string_view, std::string_view message) { errors.emplace_back(message); });
    std::string name = "log_client_event";
    for (const char* level : {"error", "warn", "warning", "Error", ""}) {
        shell::Payload payload = nlohmann::json{{"level", level}, {"message", std::string("from ") + level}};
        ASSERT_EQ(app::core_commands::log_client_event(app, shell::Args(name, payload)).value(), nullptr);
    }
    EXPECT_EQ(errors, std::vector<std::string>{"from error"}) << "only the exact text \"error\" is an error record";
    EXPECT_EQ(test::read_file(dir / "client.log"), "from error\nfrom warn\nfrom warning\nfrom Error\nfrom \n");
    log::configure({.file = {}, .to_stdout = true});
    log::set_telemetry_hook(nullptr);
}

// A key or token in a line the page logs (a failed request it describes) is masked before
// the line reaches the file.
TEST(ClientLog, KeysAndTokensTheMessageCarriesAreMasked) {
    test::TempDir dir;
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    log::configure({.file = dir / "client.log", .to_stdout = false});
    const std::string secrets[] = {"eyJhbGciOiJIUzI1NiJ9.payload0123.signature456", "sk-ant-api03-AbCdEfGhIjKlMnOpQrStUv", "hunter2hunter2"};
    const std::string messages[] = {
        "request failed with Authorization: Bearer " + secrets[0],
        "provider said: invalid x-api-key " + secrets[1],
        R"(config {"password": ")" + secrets[2] + R"("})",
    };
    for (const auto& message : messages) {
        shell::Payload payload = nlohmann::json{{"level", "warn"}, {"message", message}};
        ASSERT_TRUE(app::core_commands::log_client_event(app, shell::Args("log_client_event", payload)));
    }
    const std::string written = test::read_file(dir / "client.log");
    log::configure({.file = {}, .to_stdout = true});
    for (const auto& secret : secrets) EXPECT_EQ(written.find(secret), std::string::npos) << secret << " reached the log:\n" << written;
    EXPECT_NE(written.find("request failed with Authorization"), std::string::npos) << "the rest of the line is kept";
}

}  // namespace
}  // namespace qir

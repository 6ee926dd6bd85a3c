// The application's own server programs against a loopback content server on the manual
// clock: what one download asks for, its retries and waits, the digest check, the
// installation, the serialised second download, and the redirect rule.
#include "mcp/mcp_bundled.hpp"

#include "core/util.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "support/fake_llm_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <sys/stat.h>

namespace qir::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string PROGRAM = "#!/bin/sh\necho murmex\n";

class BundledDownload : public ::testing::Test {
protected:
    void SetUp() override {
        rt::set_clock(clock);
        m_listener = app.events().listen([this](const shell::Event& event) {
            if (event.name != DOWNLOAD_PROGRESS_EVENT) return;
            std::lock_guard guard(m_lock);
            m_events.push_back(json::parse(event.payload_json));
        });
        use_pin(util::sha256_hex(PROGRAM));
    }
    void TearDown() override {
        app.events().unlisten(m_listener);
        rt::set_clock(nullptr);
    }
    void use_pin(std::optional<std::string> pin) {
        OwnServerProgram row{"murmex", "Murmex", "qir-murmex", "2-signed", {{"windows-x64", std::string(64, 'a')}}};
        if (pin) row.assets.push_back({std::string(THIS_PLATFORM), *pin});
        table = ServerProgramTable{fmt::format("http://127.0.0.1:{}", server.port()), {row}};
        if (!registered) registered = app.state().manage(std::make_shared<ServerProgramTable>(table));
        else *registered = table;
    }
    std::vector<json> events() {
        std::lock_guard guard(m_lock);
        return m_events;
    }
    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        for (const json& event : events()) out.push_back(event["status"]);
        return out;
    }
    fs::path program() { return server_program_path(app, table.rows[0]); }
    std::string url() { return fmt::format("{}/mcp-binaries/murmex/{}/qir-murmex", table.base_url, THIS_PLATFORM); }
    static test::ScriptedReply reply(int status, std::string body) { return {status, "application/octet-stream", {std::move(body)}}; }

    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    test::FakeLlmServer server;
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    ServerProgramTable table;
    std::shared_ptr<ServerProgramTable> registered;

private:
    std::mutex m_lock;
    std::vector<json> m_events;
    std::uint64_t m_listener = 0;
};

TEST_F(BundledDownload, InstallsThePinnedProgramAndThenLeavesItAlone) {
    server.push(reply(200, PROGRAM));
    ASSERT_TRUE(download_server_program(app, "murmex", false));
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].path, fmt::format("/mcp-binaries/murmex/{}/qir-murmex", THIS_PLATFORM));
    EXPECT_EQ(test::read_file(program()), PROGRAM);
    EXPECT_EQ(test::read_file(server_program_marker_path(app, table.rows[0])), "2-signed");
    struct stat info {};
    ASSERT_EQ(::stat(program().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_FALSE(fs::exists(program().string() + ".new"));
    EXPECT_EQ(events(), (std::vector<json>{{{"server_id", "murmex"}, {"server_name", "Murmex"}, {"status", "downloading"}},
                                          {{"server_id", "murmex"}, {"server_name", "Murmex"}, {"status", "installed"}, {"size_bytes", PROGRAM.size()}}}));
    EXPECT_TRUE(server_program_verified(table.rows[0], program()));
    EXPECT_EQ(bundled_server_configs(app).size(), 1u);

    // Installed, marked and verified: no event and no request. A marker with a line feed
    // is the same version.
    test::write_file(server_program_marker_path(app, table.rows[0]), "2-signed\n");
    ASSERT_TRUE(download_server_program(app, "murmex", false));
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(events().size(), 2u);

    // Forced: fetched and replaced.
    server.push(reply(200, PROGRAM));
    ASSERT_TRUE(download_server_program(app, "murmex", true));
    EXPECT_EQ(server.request_count(), 2u);

    // An older marker is re-downloaded.
    test::write_file(server_program_marker_path(app, table.rows[0]), "1");
    server.push(reply(200, PROGRAM));
    ASSERT_TRUE(download_server_program(app, "murmex", false));
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_EQ(bundled_status(app).dump(), R"([{"id":"murmex","name":"Murmex","installed":true}])");
}

TEST_F(BundledDownload, A404EndsAtOnceAsUnavailable) {
    server.push(reply(404, "no"));
    auto done = download_server_program(app, "murmex", false);
    ASSERT_FALSE(done);
    const std::string last = fmt::format("CDN returned 404 for {}", url());
    EXPECT_EQ(done.error(), fmt::format("Failed to download 'murmex': {}", last));
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"downloading", "unavailable"}));
    EXPECT_EQ(events().back()["error"], last);
    EXPECT_FALSE(fs::exists(program()));
}

TEST_F(BundledDownload, ServerErrorsAreTriedThreeTimesWithWaitsOfTwoAndFourSeconds) {
    for (int i = 0; i < 3; ++i) server.push(reply(500, "busy"));
    auto pending = std::async(std::launch::async, [&] { return download_server_program(app, "murmex", false); });
    // Each retry is announced before its wait begins, so the wait is measured from the event.
    auto wait_for = [&](auto condition) {
        for (int i = 0; i < 4000 && !condition(); ++i) std::this_thread::sleep_for(5ms);
        return condition();
    };
    auto advance = [&](std::chrono::milliseconds step) {
        clock->advance(step);
        rt::settle();
    };
    ASSERT_TRUE(wait_for([&] { return statuses().size() == 2; }));
    EXPECT_EQ(server.request_count(), 1u);
    advance(1999ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.request_count(), 1u) << "not before 2 s";
    advance(1ms);
    ASSERT_TRUE(wait_for([&] { return statuses().size() == 3; }));
    EXPECT_EQ(server.request_count(), 2u);
    advance(3999ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.request_count(), 2u) << "not before 4 s";
    advance(1ms);
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    auto done = pending.get();
    ASSERT_FALSE(done);
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"downloading", "retrying", "retrying", "error"}));
    auto sent = events();
    EXPECT_EQ(sent[1]["attempt"], 2);
    EXPECT_EQ(sent[2]["attempt"], 3);
    EXPECT_EQ(sent[3]["error"], fmt::format("CDN returned 500 for {}", url()));
}

TEST_F(BundledDownload, ABadDigestLeavesNothingBehindAndNoPinMakesNoRequest) {
    for (int i = 0; i < 3; ++i) server.push(reply(200, "tampered"));
    auto pending = std::async(std::launch::async, [&] { return download_server_program(app, "murmex", false); });
    while (pending.wait_for(10ms) != std::future_status::ready) {
        clock->advance(1s);
        rt::settle();
    }
    auto done = pending.get();
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find("integrity check failed for 'murmex': expected "), std::string::npos) << done.error();
    EXPECT_NE(done.error().find(", got " + util::sha256_hex("tampered")), std::string::npos) << done.error();
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_FALSE(fs::exists(program().string() + ".new"));
    EXPECT_FALSE(fs::exists(program()));

    use_pin(std::nullopt);
    auto unpublished = download_server_program(app, "murmex", false);
    EXPECT_EQ(unpublished.error(), "'murmex' is not available for this platform (no pinned hash)");
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_EQ(events().back(), (json{{"server_id", "murmex"}, {"server_name", "Murmex"}, {"status", "unavailable"},
                                     {"error", "not published for this platform"}}));
    EXPECT_EQ(download_server_program(app, "nope", false).error(), "'nope' is not a bundled MCP server");
}

TEST_F(BundledDownload, ABodyThatNeverEndsIsStoppedAtTheLimitAndLeavesNothing) {
    table.max_program_bytes = 1 << 20;
    *registered = table;
    for (int i = 0; i < DOWNLOAD_ATTEMPTS; ++i) server.push({200, "application/octet-stream", {}, false, std::string(1 << 16, 'x')});
    auto pending = std::async(std::launch::async, [&] { return download_server_program(app, "murmex", false); });
    while (pending.wait_for(10ms) != std::future_status::ready) {
        clock->advance(1s);
        rt::settle();
    }
    auto done = pending.get();
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find("Download failed: the download is larger than 1048576 bytes, more than the program can be, so it was stopped"),
              std::string::npos)
        << done.error();
    EXPECT_EQ(server.request_count(), static_cast<std::size_t>(DOWNLOAD_ATTEMPTS));
    EXPECT_FALSE(fs::exists(program().string() + ".new"));
    EXPECT_FALSE(fs::exists(program()));
}

// Both would write the same ".new": the second waits for the first.
TEST_F(BundledDownload, TwoDownloadsAtOnceInstallOneProgramWithItsDigest) {
    server.push(reply(200, PROGRAM));
    server.push(reply(200, PROGRAM));
    auto first = std::async(std::launch::async, [&] { return download_server_program(app, "murmex", true); });
    auto second = std::async(std::launch::async, [&] { return download_server_program(app, "murmex", true); });
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_EQ(util::sha256_hex(test::read_file(program())), util::sha256_hex(PROGRAM));
    EXPECT_FALSE(fs::exists(program().string() + ".new"));
    EXPECT_FALSE(fs::exists(program().string() + ".old"));
}

TEST_F(BundledDownload, APackInstallsOnlyTheIdsOfTheTable) {
    server.push(reply(200, PROGRAM));
    install_bundled_for_pack(app, {"github", "murmex"}, {"murmex", "other"});
    EXPECT_EQ(server.request_count(), 1u) << "the second mention finds it installed";
    EXPECT_TRUE(is_bundled_installed(app, "murmex"));
    EXPECT_FALSE(is_bundled_installed(app, "github"));
}

TEST(ProgramRedirects, OnlyHttpsToTheContentServerAndAtMostTwo) {
    const std::string base = "https://cdn.example.com";
    struct Case {
        std::size_t visited;
        std::string target;
        bool followed;
    };
    const Case cases[] = {
        {1, "https://cdn.example.com/mcp-binaries/x", true},
        {2, "https://CDN.example.com/other", true},
        {3, "https://cdn.example.com/third", false},
        {1, "http://cdn.example.com/plain", false},
        {1, "https://evil.example.com/x", false},
        {1, "https://cdn.example.com.evil.com/x", false},
        {1, "https://user@evil.com/x", false},
        {1, "ftp://cdn.example.com/x", false},
        {1, "not a url", false},
    };
    for (const Case& c : cases) EXPECT_EQ(program_redirect_allowed(base, c.visited, c.target), c.followed) << c.visited << " " << c.target;
}

TEST(ProgramTable, TheBuildCarriesOnlyPinnedAssetsAndOneContentServer) {
    const ServerProgramTable& built = built_program_table();
    EXPECT_TRUE(built.base_url.starts_with("https://"));
    ASSERT_EQ(built.rows.size(), 1u);
    EXPECT_EQ(built.rows[0].id, "murmex");
    EXPECT_EQ(built.rows[0].file, "qir-murmex");
    for (const ProgramAsset& asset : built.rows[0].assets) EXPECT_EQ(asset.sha256.size(), 64u) << asset.platform;
}

}  // namespace
}  // namespace qir::mcp

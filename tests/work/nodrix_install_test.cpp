// Installing the code-graph engine from a content server (Python's http.server over a fixture
// folder on loopback), with the waits between attempts on a manual clock and the progress
// read from /events as the interface reads it.
#include "work/nodrix.hpp"

#include "core/util.hpp"
#include "mcp/mcp_bundled.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "support/build_paths.hpp"
#include "support/env_override.hpp"
#include "support/inside.hpp"
#include "support/line_peer.hpp"
#include "support/temp_dir.hpp"
#include "work/bridge_client.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qir::nodrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string fake_engine_bytes() { return test::read_file(test::source_dir() / "tests" / "peers" / "fake_nodrix"); }

// The content server: its fixture folder "site" and the paths it was asked for.
class EngineContentServer {
public:
    explicit EngineContentServer(const fs::path& folder)
        : site(folder / "site"), m_log(folder / "requests.log"),
          m_peer({"/usr/bin/python3", (test::source_dir() / "tests" / "peers" / "content_server.py").string(), site.string()}) {
        fs::create_directories(site);
        auto port = m_peer.read_line();
        if (port) origin = "http://127.0.0.1:" + *port;
    }
    fs::path engine_file() const { return site / "mcp-binaries" / "nodrix" / std::string(mcp::THIS_PLATFORM) / "qir-nodrix"; }
    void publish(const std::string& bytes) const { test::write_file(engine_file(), bytes); }
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::error_code ec;
        if (!fs::exists(m_log, ec)) return lines;
        std::string text = test::read_file(m_log);
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }

    fs::path site;
    std::string origin;

private:
    fs::path m_log;
    test::LinePeer m_peer;
};

class NodrixInstall : public ::testing::Test {
protected:
    void SetUp() override {
        rt::set_clock(clock);
        ASSERT_FALSE(server.origin.empty()) << "the content server did not start";
        pin(util::sha256_hex(fake_engine_bytes()));
    }
    void TearDown() override { rt::set_clock(nullptr); }

    void pin(std::string digest) {
        EngineSource wanted{server.origin, std::move(digest)};
        if (!source) source = app.state().manage(std::make_shared<EngineSource>(wanted));
        else *source = wanted;
    }
    std::string url() const { return fmt::format("{}/mcp-binaries/nodrix/{}/qir-nodrix", server.origin, mcp::THIS_PLATFORM); }
    std::string request_path() const { return fmt::format("/mcp-binaries/nodrix/{}/qir-nodrix", mcp::THIS_PLATFORM); }
    int starts() {
        std::error_code ec;
        if (!fs::exists(state / "starts", ec)) return 0;
        return std::stoi(test::read_file(state / "starts"));
    }
    // The files left in the engine's folder.
    std::vector<std::string> engine_folder() {
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(engine_path(app).parent_path(), ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string());
        return names;
    }
    // Runs the install, moving the clock on while it waits between attempts. The version check
    // is a real child under a real limit, which a hanging engine reaches the same way at 1 s.
    Result<void> install_on_the_clock() {
        auto pending = std::async(std::launch::async, [&] { return install(app, 1s); });
        while (pending.wait_for(10ms) != std::future_status::ready) {
            clock->advance(1s);
            rt::settle();
        }
        return pending.get();
    }

    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    test::TempDir dir;
    fs::path state = dir.folder("state");
    test::EnvOverride state_variable{"FAKE_NODRIX_STATE", state.string()};
    EngineContentServer server{dir.folder("content")};
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    std::shared_ptr<EngineSource> source;
};

TEST_F(NodrixInstall, RetriesAtTwoAndFourSecondsThenInstallsAndLeavesItAlone) {
    test::BridgeClient ui(app);
    ASSERT_TRUE(ui.connected());
    std::promise<test::BridgeClient::Answer> answered;
    std::thread call([&] { answered.set_value(ui.call("nodrix_install")); });
    auto reply = answered.get_future();
    auto progress = [&] {
        std::vector<std::string> texts;
        for (const auto& e : ui.events())
            if (e.name == "nodrix-progress") texts.push_back(e.data.get<std::string>());
        return texts;
    };
    auto advance = [&](std::chrono::milliseconds step) {
        clock->advance(step);
        rt::settle();
    };
    ASSERT_TRUE(ui.wait_for([](const auto& e) { return e.data == "Retrying download (2/3)…"; }));
    EXPECT_EQ(server.requests().size(), 1u);
    advance(1999ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.requests().size(), 1u) << "not before 2 s";
    advance(1ms);
    ASSERT_TRUE(ui.wait_for([](const auto& e) { return e.data == "Retrying download (3/3)…"; }));
    EXPECT_EQ(server.requests().size(), 2u);
    advance(3999ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.requests().size(), 2u) << "not before 4 s";
    advance(1ms);
    ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
    call.join();
    EXPECT_EQ(reply.get().body, fmt::format("Couldn't download the Nodrix engine after 3 attempts: CDN returned 404 for {}", url()));
    EXPECT_EQ(server.requests(), std::vector<std::string>(3, request_path()));
    EXPECT_EQ(progress(), (std::vector<std::string>{"Downloading the Nodrix engine…", "Retrying download (2/3)…", "Retrying download (3/3)…"}));
    EXPECT_FALSE(installed_engine_path(app));
    EXPECT_EQ(starts(), 0);

    server.publish(fake_engine_bytes());
    test::write_file(state / "version", "nodrix 2.0\n");
    auto installed = ui.call("nodrix_install");
    EXPECT_EQ(installed.status, 200);
    EXPECT_EQ(installed.body, nullptr);
    ASSERT_TRUE(ui.wait_for([](const auto& e) { return e.data == "Nodrix engine installed"; }));
    EXPECT_EQ(test::read_file(engine_path(app)), fake_engine_bytes());
    struct stat info {};
    ASSERT_EQ(::stat(engine_path(app).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_EQ(engine_folder(), std::vector<std::string>{"qir-nodrix"});
    EXPECT_EQ(starts(), 1) << "the version check";
    EXPECT_EQ(ui.call("nodrix_status").body, nlohmann::json::parse(R"({"python_installed":true,"nodrix_installed":true,"version":"nodrix 2.0"})"));

    // Installed: nothing is fetched and the engine is not asked.
    EXPECT_EQ(ui.call("nodrix_install").body, nullptr);
    ASSERT_TRUE(ui.wait_for([](const auto& e) { return e.data == "Nodrix engine already installed"; }));
    EXPECT_EQ(server.requests().size(), 4u);
    EXPECT_EQ(starts(), 2) << "only nodrix_status's check";
}

// Whatever goes wrong, no engine file is left, and a download that is not the published
// program is never started.
TEST_F(NodrixInstall, FailedInstallsLeaveNoEngine) {
    struct Case {
        const char* name;
        std::string served;
        bool cut;
        std::string digest;
        const char* hang;  // the version check never answers
        std::string error_start;
        int starts;
    };
    const std::string engine = fake_engine_bytes();
    const std::string pinned = util::sha256_hex(engine);
    const Case cases[] = {
        {"a wrong digest", engine + "\n# changed\n", false, pinned, nullptr,
         "Couldn't download the Nodrix engine after 3 attempts: the download's SHA-256 digest is " + util::sha256_hex(engine + "\n# changed\n") +
             ", not the published " + pinned,
         0},
        {"a cut body", engine, true, pinned, nullptr, "Couldn't download the Nodrix engine after 3 attempts: Download failed: ", 0},
        {"a version check that never answers", engine, false, pinned, "hang", "The Nodrix engine downloaded but failed to start. Please try again.", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.publish(c.served);
        std::error_code ec;
        fs::remove(server.engine_file().string() + ".cut", ec);
        if (c.cut) test::write_file(server.engine_file().string() + ".cut", "");
        fs::remove(state / "hang", ec);
        if (c.hang) test::write_file(state / "hang", "");
        fs::remove(state / "starts", ec);
        pin(c.digest);
        auto done = install_on_the_clock();
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().starts_with(c.error_start)) << done.error();
        EXPECT_FALSE(installed_engine_path(app));
        EXPECT_EQ(engine_folder(), std::vector<std::string>{}) << "no temporary file is left";
        EXPECT_EQ(starts(), c.starts);
    }
}

TEST_F(NodrixInstall, WithoutAPinnedDigestNothingIsFetched) {
    server.publish(fake_engine_bytes());
    pin("");
    auto refused = install(app);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("This build publishes no Nodrix engine to download; install it by hand as {}.", engine_path(app).string()));
    EXPECT_EQ(server.requests(), std::vector<std::string>{});
    EXPECT_FALSE(installed_engine_path(app));

    // A file placed by hand counts as installed, with no request.
    fs::create_directories(engine_path(app).parent_path());
    test::write_file(engine_path(app), fake_engine_bytes());
    EXPECT_TRUE(install(app));
    EXPECT_EQ(server.requests(), std::vector<std::string>{});
    EXPECT_EQ(starts(), 0);
}

constexpr const char* NODRIX_FULL_DISK_SUITE = "DISABLED_NodrixInstallFullDiskInside";

TEST(NodrixInstallFullDisk, ADownloadThatDoesNotFitLeavesNoEngine) {
    test::TempDir dir;
    auto run = test::run_inside_tmpfs(NODRIX_FULL_DISK_SUITE, dir.path(), 2 * 1024 * 1024);
    EXPECT_EQ(test::check_inside_run(run, 1), "");
}

TEST(DISABLED_NodrixInstallFullDiskInside, InstallOnAFullDisk) {
    if (!test::inside(NODRIX_FULL_DISK_SUITE)) GTEST_SKIP() << "runs inside NodrixInstallFullDisk's tmpfs";
    auto clock = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock);
    test::TempDir dir;  // outside the small disk: the server's fixture and the engine's records
    test::EnvOverride state_variable{"FAKE_NODRIX_STATE", dir.folder("state").string()};
    EngineContentServer server(dir.folder("content"));
    ASSERT_FALSE(server.origin.empty());
    const std::string engine = fake_engine_bytes() + "# " + std::string(3 * 1024 * 1024, 'x') + "\n";
    server.publish(engine);
    shell::App app{shell::Paths{test::tmpfs_mount() / "data", dir.path() / "logs"}};
    app.state().manage(std::make_shared<EngineSource>(EngineSource{server.origin, util::sha256_hex(engine)}));
    auto pending = std::async(std::launch::async, [&] { return install(app); });
    while (pending.wait_for(10ms) != std::future_status::ready) {
        clock->advance(1s);
        rt::settle();
    }
    auto done = pending.get();
    rt::set_clock(nullptr);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("Couldn't download the Nodrix engine after 3 attempts: Failed to save the engine: ")) << done.error();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(engine_path(app).parent_path())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{}) << "no partial engine is left";
    EXPECT_FALSE(fs::exists(dir.path() / "state" / "starts")) << "nothing was started";
}

}  // namespace
}  // namespace qir::nodrix

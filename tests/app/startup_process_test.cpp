// The start-up step in the real program: a headless start on a prepared data folder (no
// session bus, so the vault cannot be read and the database is the temporary one).
#include "support/app_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <thread>

namespace qir {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits for a file that set-up writes near its end; real time only guards against a hang.
bool wait_for_file(const fs::path& path) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return fs::exists(path);
}

std::string device_id(const fs::path& data) {
    auto document = nlohmann::json::parse(test::read_file(data / "qir-settings.json"), nullptr, false);
    return document.is_object() && document.contains("device_id") ? document["device_id"].get<std::string>() : "";
}

TEST(StartupProcess, StepsWriteTheirLinesInOrderAndTheDeviceIdStays) {
    test::TempDir dir;
    fs::path data = dir.path() / "data" / "com.torvan.qirdesktop";
    fs::create_directories(data / "voice-profile");
    test::write_file(data / "update_policy.json", R"({"min_version":"999.0.0"})");
    test::write_file(data / "voice-profile" / "voiceprint.bin", std::string(12, '\0'));
    test::write_file(data / "e2e_replay.json", "[]");

    std::string first_id;
    {
        test::AppProcess app(dir.path());
        ASSERT_TRUE(app.wait_ready()) << app.output();
        ASSERT_TRUE(app.output_contains("[workspaces] not signed in; publishing after sign-in")) << app.output();
        ASSERT_TRUE(wait_for_file(data / "qir-settings.json"));
        std::string out = app.output();
        const char* in_order[] = {
            "[db] using a temporary in-memory database for this session",  // 7
            "[updater] running ",                                          // 8
            "Loaded enrolled voice embedding (3 dims)",                   // 13
            "[e2e] replay state unreadable",                               // 15
            "[mcp-host] listening on 127.0.0.1:",                          // 19
            "Seeded 3 bundled QIR Packs",                                  // 24
            "[pack-index] indexed 3 packs in ",                            // 24
            "[workspaces] not signed in; publishing after sign-in",       // 25, 2 s later
        };
        std::size_t previous = 0;
        for (const char* line : in_order) {
            auto at = out.find(line);
            ASSERT_NE(at, std::string::npos) << "missing: " << line << "\n" << out;
            EXPECT_GE(at, previous) << "out of order: " << line << "\n" << out;
            previous = at;
        }
        first_id = device_id(data);
        EXPECT_TRUE(std::regex_match(first_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << first_id;
        app.terminate();
        EXPECT_EQ(app.wait_exit(), 0);
    }
    {
        test::AppProcess again(dir.path());
        ASSERT_TRUE(again.wait_ready()) << again.output();
        ASSERT_TRUE(again.output_contains("[pack-index] indexed 3 packs in ")) << again.output();
        EXPECT_EQ(again.output().find("Seeded "), std::string::npos) << "a second start seeds nothing";
        again.terminate();
        EXPECT_EQ(again.wait_exit(), 0);
        EXPECT_EQ(device_id(data), first_id);
    }
}

}  // namespace
}  // namespace qir

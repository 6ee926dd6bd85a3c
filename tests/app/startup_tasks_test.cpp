// The one-shot start-up tasks: the voice-profile upgrade decision and rewrite, the delays of
// the MCP and catalogue tasks on a manual clock, and the Ollama status event.
#include "app/startup_tasks.hpp"

#include "core/log.hpp"
#include "engines/hosted/ollama.hpp"
#include "engines/hosted/ollama_setup.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/events.hpp"
#include "core/log.hpp"
#include "shell/ui_headless.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <sstream>

namespace qir {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::VoiceprintUpgrade;

TEST(StartupVoiceprint, DecisionTable) {
    struct Case {
        bool bin, samples, json;
        std::int64_t version;
        VoiceprintUpgrade expected;
    } cases[] = {
        {true, true, true, 3, VoiceprintUpgrade::PreV4},
        {true, true, true, 0, VoiceprintUpgrade::PreV4},
        {true, true, true, -7, VoiceprintUpgrade::PreV4},
        {true, true, true, 4, VoiceprintUpgrade::None},
        {true, true, true, 9, VoiceprintUpgrade::None},
        {false, true, true, 4, VoiceprintUpgrade::MissingEmbedding},
        {false, true, true, 0, VoiceprintUpgrade::MissingEmbedding},
        {true, false, true, 0, VoiceprintUpgrade::None},  // no samples: never a rebuild
        {false, false, true, 0, VoiceprintUpgrade::None},
        {true, true, false, 0, VoiceprintUpgrade::None},
        {false, true, false, 0, VoiceprintUpgrade::None},
        {false, false, false, 0, VoiceprintUpgrade::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "bin " << c.bin << " samples " << c.samples << " json " << c.json << " v" << c.version);
        EXPECT_EQ(app::decide_voiceprint_upgrade({.has_bin = c.bin, .has_samples = c.samples, .has_json = c.json, .version = c.version}),
                  c.expected);
    }
}

class StartupTasks : public ::testing::Test {
protected:
    void SetUp() override {
        clock = std::make_shared<rt::ManualClock>();
        rt::set_clock(clock);
        log_file = dir.path() / "tasks.log";
        log::configure({.file = log_file, .max_file_bytes = 1 << 24, .to_stdout = false});
        app.attach_ui(shell::make_headless_ui());
        listener = app.events().listen([this](const shell::Event& event) {
            std::lock_guard guard(lock);
            events.push_back(event);
        });
        profile = data / "voice-profile";
    }
    void TearDown() override {
        for (auto& timer : timers) timer.stop();
        rt::settle();
        app.events().unlisten(listener);
        rt::set_clock(nullptr);
        log::configure({});
    }

    std::vector<shell::Event> taken_events() {
        std::lock_guard guard(lock);
        return events;
    }
    std::string log_text() { return test::read_file(log_file); }
    void advance(rt::Duration by) {
        clock->advance(by);
        rt::settle();
    }

    test::TempDir dir;
    fs::path data = dir.path() / "data";
    fs::path profile;
    fs::path log_file;
    std::shared_ptr<rt::ManualClock> clock;
    shell::App app{shell::Paths{data, dir.path() / "logs"}};
    std::uint64_t listener = 0;
    std::mutex lock;  // guards events
    std::vector<shell::Event> events;
    std::vector<rt::Timer> timers;
};

TEST_F(StartupTasks, VoiceprintFactsAreReadFromTheProfileFolder) {
    EXPECT_FALSE(app::read_voiceprint_facts(app).has_samples);
    fs::create_directories(profile / "samples");
    test::write_file(profile / "samples" / "a.WAV", "");
    test::write_file(profile / "samples" / ".wav", "");
    test::write_file(profile / "samples" / "b.wav.txt", "");
    EXPECT_FALSE(app::read_voiceprint_facts(app).has_samples) << "only the exact extension \"wav\" counts";
    test::write_file(profile / "samples" / "take1.wav", "");
    EXPECT_TRUE(app::read_voiceprint_facts(app).has_samples);

    struct Case {
        std::string json;
        std::int64_t version;
    } cases[] = {
        {R"({"version":3})", 3},
        {R"({"version":-2})", -2},
        {R"({"version":3.5})", 0},
        {R"({"version":"4"})", 0},
        {R"({"version":18446744073709551615})", 0},
        {R"({"method":"x"})", 0},
        {R"([4])", 0},
        {"not json", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        test::write_file(profile / "voiceprint.json", c.json);
        auto facts = app::read_voiceprint_facts(app);
        EXPECT_TRUE(facts.has_json);
        EXPECT_EQ(facts.version, c.version);
    }
    EXPECT_FALSE(app::read_voiceprint_facts(app).has_bin);
    test::write_file(profile / "voiceprint.bin", "");
    EXPECT_TRUE(app::read_voiceprint_facts(app).has_bin);
}

TEST_F(StartupTasks, PreV4VoiceprintIsRebuiltAndMarked) {
    fs::create_directories(profile / "samples");
    test::write_file(profile / "samples" / "one.wav", "RIFF");
    test::write_file(profile / "voiceprint.bin", std::string(8, '\0'));
    test::write_file(profile / "voiceprint.json", R"({"version":3,"method":"mfcc","enrolled_at":"2025-01-01"})");
    int builds = 0;
    app::run_voice_profile_upgrade(app, [&](shell::App&) -> Result<void> {
        ++builds;
        return {};
    });
    EXPECT_EQ(builds, 1);
    auto text = test::read_file(profile / "voiceprint.json");
    auto document = nlohmann::json::parse(text);
    EXPECT_EQ(document["version"], 4);
    EXPECT_EQ(document["method"], "neural_embedding_vad");
    EXPECT_EQ(document["enrolled_at"], "2025-01-01");
    EXPECT_EQ(text, document.dump(2)) << "written pretty with two spaces";
    auto log = log_text();
    EXPECT_NE(log.find("Voiceprint is pre-v4 (version 3) — rebuilding with speech-trimmed embeddings\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Neural voiceprint embedding created\n"), std::string::npos);

    // Marked version 4: the next start leaves it alone.
    app::run_voice_profile_upgrade(app, [&](shell::App&) -> Result<void> {
        ++builds;
        return {};
    });
    EXPECT_EQ(builds, 1);
}

TEST_F(StartupTasks, MissingEmbeddingIsCreatedAndAFailedBuildLeavesTheFile) {
    fs::create_directories(profile / "samples");
    test::write_file(profile / "samples" / "one.wav", "RIFF");
    test::write_file(profile / "voiceprint.json", R"({"version":4})");
    app::run_voice_profile_upgrade(app, [](shell::App&) -> Result<void> { return fail("no model"); });
    auto log = log_text();
    EXPECT_NE(log.find("Voice profile exists without neural embedding — creating now\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to create neural embedding: no model\n"), std::string::npos) << log;
    EXPECT_EQ(test::read_file(profile / "voiceprint.json"), R"({"version":4})");
}

TEST_F(StartupTasks, McpAndCatalogueTasksWaitTheirDelays) {
    std::atomic<int> health = 0, autostart = 0, catalogue = 0;
    timers.push_back(app::mcp_health_task(app, [&](shell::App&) { ++health; }));
    timers.push_back(app::mcp_autostart_task(app, [&](shell::App&) { ++autostart; }));
    timers.push_back(app::cdn_sync_task(app, [&](shell::App&) -> Result<std::uint64_t> {
        ++catalogue;
        return std::uint64_t{2};
    }));
    advance(2999ms);
    EXPECT_EQ(autostart, 0);
    advance(1ms);
    EXPECT_EQ(autostart, 1);
    advance(1999ms);
    EXPECT_EQ(catalogue, 0);
    advance(1ms);
    EXPECT_EQ(catalogue, 1);
    EXPECT_NE(log_text().find("CDN sync: updated 2 skill packs\n"), std::string::npos);
    advance(24999ms);
    EXPECT_EQ(health, 0);
    advance(1ms);
    EXPECT_EQ(health, 1);
    // The health pass comes again 30 s after each pass ends; the others ran once.
    advance(29999ms);
    EXPECT_EQ(health, 1);
    advance(1ms);
    EXPECT_EQ(health, 2);
    advance(30s);
    EXPECT_EQ(health, 3);
    EXPECT_EQ(autostart + catalogue, 2) << "each of the others runs once";

    auto sent = taken_events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "skill-packs-updated");
    EXPECT_EQ(sent[0].payload_json, "2");
}

TEST_F(StartupTasks, CatalogueSyncOutcomes) {
    app::run_cdn_sync(app, [](shell::App&) -> Result<std::uint64_t> { return std::uint64_t{0}; });
    app::run_cdn_sync(app, [](shell::App&) -> Result<std::uint64_t> { return fail("offline"); });
    EXPECT_TRUE(taken_events().empty()) << "nothing updated, nothing announced";
    auto log = log_text();
    EXPECT_EQ(log, "CDN sync failed (non-fatal): offline\n");
}

TEST_F(StartupTasks, OllamaStatusIsAnnouncedOnceWithRunningFirst) {
    if (ollama::is_installed() || ollama::is_running()) GTEST_SKIP() << "Ollama is present on this machine";
    timers.push_back(app::ollama_status_task(app));
    rt::settle();
    advance(1h);
    auto sent = taken_events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "ollama-status");
    EXPECT_EQ(sent[0].payload_json, R"({"running":false,"installed":false})");

    ollama::emit_status(app, true, false);
    EXPECT_EQ(taken_events().back().payload_json, R"({"running":true,"installed":false})");
}

}  // namespace
}  // namespace qir

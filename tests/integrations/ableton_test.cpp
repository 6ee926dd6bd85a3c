// Ableton Live and the Producer Pal device, with fixture folders for /Applications and the
// home folder, and the fake platform as the release server.
#include "integrations/ableton.hpp"

#include "core/util.hpp"
#include "engines/tool_calls/cloud_llm_exec.hpp"
#include "shell/app.hpp"
#include "support/env_override.hpp"
#include "support/build_paths.hpp"
#include "support/fake_platform.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::ableton {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string DEVICE_PATH_TAIL = "Music/Ableton/User Library/Presets/MIDI Effects/Max MIDI Effect/Producer_Pal.amxd";

class Ableton : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(applications());
        device = std::string(100000, 'd');
        serve_release(json{{"tag_name", "v1.2.3"},
                           {"assets", {{{"name", "README.md"}, {"browser_download_url", platform.base_url() + "/readme"}},
                                       {{"name", "Producer_Pal.amxd"}, {"browser_download_url", platform.base_url() + "/download"}}}}});
        platform.reply("GET", "/download", test::PlatformReply{200, device, "application/octet-stream"}, false);
    }
    fs::path applications() const { return dir / "Applications"; }
    fs::path home() const { return dir / "home"; }
    void add_live(const std::string& name) { fs::create_directories(applications() / name); }
    void add_user_library() { fs::create_directories(home() / "Music" / "Ableton" / "User Library"); }
    void serve_release(const json& document, int status = 200) {
        platform.reply("GET", "/releases/tags/v1.2.3", test::PlatformReply::json(status, document), false);
    }
    Source source(std::optional<std::string> digest = std::nullopt, std::string tag = "v1.2.3") const {
        return Source{applications(), platform.base_url() + "/releases", std::move(tag), digest.value_or(util::sha256_hex(device))};
    }
    std::size_t requests() const { return platform.requests().size(); }

    test::TempDir dir;
    test::EnvOverride home_variable{"HOME", home().string()};
    test::FakePlatform platform;
    std::string device;
};

TEST_F(Ableton, FindsTheNewestLiveAndJudgesItsVersion) {
    struct Case {
        std::vector<std::string> apps;
        std::optional<std::uint32_t> major;
        std::string name;
    } cases[] = {
        {{}, std::nullopt, ""},
        {{"Ableton Live 11 Suite.app", "Ableton Live 12 Suite.app"}, 12, "Ableton Live 12 Suite"},
        {{"Ableton Live 12 Suite.app", "Ableton Live 12 Standard.app"}, 12, ""},
        {{"Ableton Live 11 Suite.app"}, 11, "Ableton Live 11 Suite"},
        {{"Ableton Live.app"}, std::nullopt, ""},
        {{"Ableton Live 99999999999 Suite.app"}, std::nullopt, ""},
        {{"ableton live 12.app", "Ableton Lite 12.app", "Ableton Live Suite 12"}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        fs::remove_all(applications());
        fs::create_directories(applications());
        for (const auto& app : c.apps) add_live(app);
        auto live = find_live(applications());
        ASSERT_EQ(live.has_value(), c.major.has_value()) << c.apps.size();
        if (!live) continue;
        EXPECT_EQ(live->major, *c.major);
        if (!c.name.empty()) {
            EXPECT_EQ(live->name, c.name);
        }
    }
    EXPECT_FALSE(find_live(dir / "no-such-folder"));
}

TEST_F(Ableton, StatusReportsLiveTheUserLibraryAndTheDevice) {
    add_live("Ableton Live 11 Suite.app");
    add_live("Ableton Live 12 Suite.app");
    add_user_library();
    auto status = ableton_status(applications());
    EXPECT_EQ(status["live_version"], 12);
    EXPECT_EQ(status["live_version_ok"], true);
    EXPECT_TRUE(status["blocker"].is_null());
    EXPECT_EQ(status["device_path"], (home() / DEVICE_PATH_TAIL).string());
    EXPECT_EQ(status["device_installed"], false);
    EXPECT_EQ(status["user_library_found"], true);
    std::vector<std::string> keys;
    for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"live_installed", "live_version", "live_name", "live_version_ok", "min_live_version", "blocker",
                                              "device_path", "device_installed", "user_library_found"}));

    fs::remove_all(applications() / "Ableton Live 12 Suite.app");
    fs::remove_all(home() / "Music");
    status = ableton_status(applications());
    EXPECT_EQ(status["live_version_ok"], false);
    EXPECT_EQ(status["blocker"],
              "Producer Pal needs Ableton Live 12.3 or newer with Max for Live. This machine has Ableton Live 11 Suite. The Ableton tools "
              "cannot connect until Live is upgraded.");
    EXPECT_TRUE(status["device_path"].is_null());
    EXPECT_EQ(status["user_library_found"], false);
}

TEST_F(Ableton, InstallsIntoTheUserLibraryCreatingItsFolders) {
    add_live("Ableton Live 12 Suite.app");
    add_user_library();
    auto record = ableton_install_producer_pal(source());
    ASSERT_TRUE(record) << record.error();
    const fs::path target = home() / DEVICE_PATH_TAIL;
    EXPECT_EQ(test::read_file(target), device) << "exactly 100000 bytes pass";
    EXPECT_EQ((*record)["installed"], true);
    EXPECT_EQ((*record)["version"], "v1.2.3");
    EXPECT_EQ((*record)["path"], target.string());
    EXPECT_EQ((*record)["in_user_library"], true);
    EXPECT_EQ((*record)["next_steps"][0].get<std::string>().substr(0, 34), "In Ableton Live, find Producer_Pal");
    EXPECT_EQ((*record)["next_steps"].size(), 3u);
    EXPECT_EQ(ableton_status(applications())["device_installed"], true);
    EXPECT_EQ(platform.requests_to("GET", "/releases/tags/v1.2.3").at(0).header("User-Agent"), "qir-desktop");
}

TEST_F(Ableton, WithoutAUserLibraryTheDeviceGoesToDownloads) {
    // No Live at all: the device is still installed.
    auto record = ableton_install_producer_pal(source());
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(test::read_file(home() / "Downloads" / "Producer_Pal.amxd"), device);
    EXPECT_EQ((*record)["in_user_library"], false);
    EXPECT_TRUE((*record)["next_steps"][0].get<std::string>().starts_with("Ableton's User Library folder was not found"));
}

TEST_F(Ableton, RefusalsWriteNothing) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<std::string> digest;
        std::string failure;
        std::size_t requests;
        std::string tag = "v1.2.3";
    };
    const std::string not_pinned =
        "This build of QIR has no reviewed Producer Pal device to install, so it downloads none. To install it by hand, download "
        "Producer_Pal.amxd from the Producer Pal releases (https://github.com/adamjmurray/producer-pal/releases), check it, and drag it "
        "onto a MIDI track in Ableton Live.";
    const std::string other_digest(64, 'a');
    const Case cases[] = {
        {"Live too old", [&] { add_live("Ableton Live 11 Suite.app"); }, std::nullopt,
         "Producer Pal requires Ableton Live 12.3 or newer with Max for Live, and this machine has Ableton Live 11 Suite. Installing the "
         "device would not help — it runs inside Live and cannot load there. Upgrade Live first.",
         0},
        {"no pinned digest", [] {}, std::string(), not_pinned, 0},
        {"no pinned release", [] {}, std::nullopt, not_pinned, 0, ""},
        {"the latest release, whichever it is", [] {}, std::nullopt, not_pinned, 0, "latest"},
        {"the latest release in capitals", [] {}, std::nullopt, not_pinned, 0, "Latest"},
        {"release 404", [&] { serve_release({{"message", "Not Found"}}, 404); }, std::nullopt,
         "Producer_Pal.amxd not found in the latest Producer Pal release", 1},
        {"download 404", [&] { platform.reply("GET", "/download", test::PlatformReply{404, std::string(200000, 'x'), "text/html"}, false); },
         std::nullopt, "Device download failed: 404 Not Found", 2},
        {"too short", [&] { platform.reply("GET", "/download", test::PlatformReply{200, std::string(99999, 'd'), "application/octet-stream"}, false); },
         std::nullopt, "Downloaded device looks wrong (99999 bytes) — aborting install", 2},
        {"another digest", [] {}, other_digest,
         "The downloaded device is not the reviewed release (its SHA-256 is " + util::sha256_hex(std::string(100000, 'd')) +
             "), so QIR did not install it.",
         2},
    };
    for (const auto& c : cases) {
        fs::remove_all(applications());
        fs::create_directories(applications());
        fs::remove_all(home());
        SetUp();
        const std::size_t before = requests();
        c.arrange();
        auto record = ableton_install_producer_pal(source(c.digest, c.tag));
        ASSERT_FALSE(record) << c.name;
        EXPECT_EQ(record.error(), c.failure) << c.name;
        EXPECT_EQ(requests() - before, c.requests) << c.name;
        EXPECT_FALSE(fs::exists(home())) << c.name << ": something was written";
    }
}

TEST_F(Ableton, AFailedWriteGivesItsOwnError) {
    const fs::path target = home() / "Downloads" / "Producer_Pal.amxd";
    fs::create_directories(target);
    auto record = ableton_install_producer_pal(source());
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error(), "Could not write device: cannot replace " + target.string() + ": Is a directory");
}

TEST_F(Ableton, ANumberedTagReadsAsUnknown) {
    serve_release(json{{"tag_name", 12}, {"assets", {{{"name", "Producer_Pal.amxd"}, {"browser_download_url", platform.base_url() + "/download"}}}}});
    auto record = ableton_install_producer_pal(source());
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ((*record)["version"], "unknown");
}

TEST(AbletonBuild, TheBuildPinsOneReviewedReleaseNeverTheLatest) {
    struct Case {
        const char* name;
        std::string tag;
        std::string digest;
        std::string refusal;  // empty: the settings are taken
    };
    const std::string digest(64, 'a');
    const Case cases[] = {
        {"a tag and its digest", "v1.2.3", digest, ""},
        {"neither", "", "", ""},
        {"the latest release", "latest", digest, "\"latest\" names whichever comes next"},
        {"the latest release in capitals", "LATEST", digest, "\"latest\" names whichever comes next"},
        {"a digest of no release", "", digest, "QIR_PRODUCER_PAL_SHA256 needs QIR_PRODUCER_PAL_RELEASE_TAG"},
        {"a release without a digest", "v1.2.3", "", "QIR_PRODUCER_PAL_RELEASE_TAG needs QIR_PRODUCER_PAL_SHA256"},
        {"a tag that is a path", "v1/../latest", digest, "may hold only letters, digits and -._"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto run = test::run_program({"cmake", "-DQIR_GENERATED_DIR=" + dir.path().string(), "-DQIR_PRODUCER_PAL_RELEASE_TAG=" + c.tag,
                                      "-DQIR_PRODUCER_PAL_SHA256=" + c.digest, "-P", (test::source_dir() / "cmake/OAuthClients.cmake").string()});
        if (!c.refusal.empty()) {
            // CMake wraps its messages: the words are compared, not the line breaks.
            std::string said;
            for (char ch : run.errors) {
                if (ch != ' ' && ch != '\n') said += ch;
                else if (!said.empty() && said.back() != ' ') said += ' ';
            }
            EXPECT_NE(run.status, 0);
            EXPECT_NE(said.find(c.refusal), std::string::npos) << run.errors;
            EXPECT_FALSE(fs::exists(dir / "oauth_clients.hpp"));
            continue;
        }
        ASSERT_EQ(run.status, 0) << run.errors;
        const std::string header = test::read_file(dir / "oauth_clients.hpp");
        EXPECT_NE(header.find("PRODUCER_PAL_RELEASES_URL = \"https://api.github.com/repos/adamjmurray/producer-pal/releases\";"), std::string::npos);
        EXPECT_NE(header.find("PRODUCER_PAL_RELEASE_TAG = \"" + c.tag + "\";"), std::string::npos) << header;
    }
}

TEST(AbletonBuild, TheReleaseIsAskedForByItsTag) {
    EXPECT_EQ(release_url(Source{"/Applications", "https://api.example/releases", "v1.2.3", "ab"}), "https://api.example/releases/tags/v1.2.3");
    EXPECT_EQ(release_url(Source{"/Applications", "https://api.example/releases", "v1/../x", "ab"}), "https://api.example/releases/tags/v1%2F..%2Fx")
        << "one segment, whatever the tag holds";
}

TEST_F(Ableton, TheModelsToolsAnswerTheRecordsAsCompactJson) {
    add_live("Ableton Live 12 Suite.app");
    shell::App app{shell::Paths{dir / "data", dir / "logs"}};
    app.state().manage(std::make_shared<Source>(source()));
    auto status = cloud_llm::run_builtin_tool("ableton_status", json::object(), "chat", app);
    ASSERT_EQ(status.kind, cloud_llm::ToolRun::Kind::Done);
    EXPECT_EQ(status.text, ableton_status(applications()).dump());
    auto installed = cloud_llm::run_builtin_tool("ableton_install_producer_pal", json::object(), "chat", app);
    ASSERT_EQ(installed.kind, cloud_llm::ToolRun::Kind::Done) << installed.text;
    auto record = json::parse(installed.text);
    EXPECT_EQ(record["path"], (home() / "Downloads" / "Producer_Pal.amxd").string());
    EXPECT_EQ(installed.text, nlohmann::ordered_json::parse(installed.text).dump()) << "compact";

    app.state().try_get<Source>()->sha256.clear();
    auto refused = cloud_llm::run_builtin_tool("ableton_install_producer_pal", json::object(), "chat", app);
    EXPECT_EQ(refused.kind, cloud_llm::ToolRun::Kind::Failed);
    EXPECT_TRUE(refused.text.starts_with("This build of QIR has no reviewed Producer Pal device")) << refused.text;
}

}  // namespace
}  // namespace qir::ableton

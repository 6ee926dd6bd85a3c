// Saves on a full disk: a 2 MB tmpfs, mounted in a user namespace of a child copy of this
// test program, is filled to the last page before each save. A save that fails must leave
// what was stored before whole, on disk and in memory.
#include "app/startup_tasks.hpp"
#include "diagnostics/acceptance.hpp"
#include "protection/guarded_settings.hpp"
#include "storage/settings.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/db_support.hpp"
#include "storage/memory_vault.hpp"
#include "support/inside.hpp"
#include "support/temp_dir.hpp"
#include "voice/speaker_id.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qir {
namespace {

namespace fs = std::filesystem;

constexpr const char* SUITE = "DISABLED_DiskFullInside";
constexpr std::uint64_t TMPFS_BYTES = 2 * 1024 * 1024;

TEST(DiskFull, FailedSavesKeepWhatWasStored) {
    test::TempDir dir;
    auto run = test::run_inside_tmpfs(SUITE, dir.path(), TMPFS_BYTES);
    EXPECT_EQ(test::check_inside_run(run, 5), "");
}

class DISABLED_DiskFullInside : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::inside(SUITE)) GTEST_SKIP() << "runs inside DiskFull's tmpfs";
        data = test::tmpfs_mount() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(data);
        app = std::make_unique<shell::App>(shell::Paths{data, data / "logs"});
    }
    void TearDown() override {
        app.reset();
        std::error_code ignored;
        if (!data.empty()) fs::remove_all(data, ignored);
    }

    // Writes until the file system has no page left, in ever smaller pieces.
    void fill_disk() {
        int fd = ::open((data / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string chunk(65536, 'x');
        for (std::size_t size : {std::size_t{65536}, std::size_t{4096}, std::size_t{1}})
            while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
            }
        ::close(fd);
        int probe = ::open((data / "probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(probe, 0);
        EXPECT_EQ(::write(probe, "x", 1), -1) << "the disk is full";
        ::close(probe);
        fs::remove(data / "probe");
    }
    void free_disk() { fs::remove(data / "filler"); }

    // Names in the folder that a write left behind.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(data))
            if (entry.path().filename().string().find(".tmp-") != std::string::npos) names.push_back(entry.path().filename().string());
        return names;
    }

    fs::path data;
    std::unique_ptr<shell::App> app;
};

// A JSON list of `count` issues, compact.
std::string issue_list(int count, const std::string& title) {
    auto list = nlohmann::json::array();
    for (int i = 0; i < count; ++i) list.push_back({{"id", i}, {"title", title}, {"status", "open"}});
    return list.dump();
}

TEST_F(DISABLED_DiskFullInside, QaIssueListStaysWholeWhenASaveFails) {
    auto save = [&](const std::string& text) {
        shell::Payload payload = nlohmann::json{{"json", text}};
        return diagnostics::qa_issues_save(*app, shell::Args("qa_issues_save", payload));
    };
    const std::string stored = issue_list(40, "Crash on start");  // under one page
    ASSERT_LT(stored.size(), 4096u);
    ASSERT_TRUE(save(stored));
    fill_disk();
    auto failed = save(issue_list(400, "A longer list that does not fit"));
    EXPECT_FALSE(failed) << "a save on a full disk is not a success";
    EXPECT_EQ(test::read_file(data / "qa-issues.json"), stored) << "the saved list is never cut";
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    free_disk();
}

TEST_F(DISABLED_DiskFullInside, ASettingWhoseSaveFailedIsNeitherServedNorSavedLater) {
    const std::string stored = R"({"workspaces":[{"id":"a","path":"/work/a"}]})";
    ASSERT_TRUE(settings::set_string(*app, "theme_note", stored));
    fill_disk();
    auto failed = settings::set_string(*app, "theme_note", std::string(20000, 'n'));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Store save error: ")) << failed.error();
    EXPECT_EQ(settings::get_string(*app, "theme_note"), stored) << "the value that never reached the file is not served";
    free_disk();

    ASSERT_TRUE(settings::set_string(*app, "other", "1"));
    auto disk = nlohmann::json::parse(test::read_file(data / "settings.json"));
    EXPECT_EQ(disk["theme_note"], stored) << "nor written with the next save of another key";
    EXPECT_EQ(disk["other"], "1");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(DISABLED_DiskFullInside, TheVoiceprintMarkIsNotWrittenOverTheDocument) {
    fs::path profile = data / "voice-profile";
    fs::create_directories(profile / "samples");
    test::write_file(profile / "samples" / "one.wav", "RIFF");
    test::write_file(profile / "voiceprint.bin", std::string(8, '\0'));
    // Compact on disk; written back indented it takes more than the page it fills now.
    auto document = nlohmann::json{{"version", 3}, {"method", "mfcc"}, {"frames", std::vector<int>(700, 12)}};
    const std::string stored = document.dump();
    ASSERT_LT(stored.size(), 4096u);
    test::write_file(profile / "voiceprint.json", stored);
    fill_disk();
    app::run_voice_profile_upgrade(*app, [](shell::App&) -> Result<void> { return {}; });
    EXPECT_EQ(test::read_file(profile / "voiceprint.json"), stored);
    free_disk();
}

// An adaptation replaces the voiceprint through a sibling file: on a full disk the old one stays
// whole (an emptied one would read as nobody enrolled at the next start), and memory keeps it too.
TEST_F(DISABLED_DiskFullInside, AnAdaptationLeavesTheVoiceprintWhole) {
    fs::path profile = data / "voice-profile";
    std::vector<float> voiceprint(192, 0.0f);
    voiceprint[0] = 1.0f;
    const std::string stored(reinterpret_cast<const char*>(voiceprint.data()), voiceprint.size() * sizeof(float));
    test::write_file(profile / speaker_id::VOICEPRINT_FILE, stored);
    test::write_file(profile / speaker_id::ANCHOR_FILE, stored);
    auto state = app->state().manage(std::make_shared<speaker_id::SpeakerIdState>(nullptr, voiceprint));
    std::vector<float> live(192, 0.0f);
    live[0] = 0.8f;
    live[1] = 0.6f;
    fill_disk();
    speaker_id::adapt_voiceprint(*app, live, 0.8f);
    EXPECT_EQ(test::read_file(profile / speaker_id::VOICEPRINT_FILE), stored);
    EXPECT_EQ(*state->voiceprint.lock(), voiceprint);
    free_disk();
    speaker_id::adapt_voiceprint(*app, live, 0.8f);
    EXPECT_NE(*state->voiceprint.lock(), voiceprint) << "with room on the disk the same adaptation is made";
    EXPECT_EQ(test::read_file(profile / speaker_id::VOICEPRINT_FILE).size(), stored.size());
}

// The database's companion file cannot be made on a full disk, so the file does not open
// with the right key: it is an I/O failure, not a key that fails. Start-up stops with a
// sentence and the file stays where it is, whole, for the next start.
TEST_F(DISABLED_DiskFullInside, ADatabaseTheFullDiskCannotServeStaysWhereItIs) {
    const std::string key(64, 'f');
    test::install_memory_vault(nlohmann::json{{"db.encryption_key", key}}.dump());
    const fs::path db_path = data / "qir_cache.db";
    test::make_db_file(db_path, key, "kept data of the user");
    ASSERT_FALSE(fs::exists(db_path.string() + "-shm")) << "the last close removed the shared-memory file";
    fill_disk();
    auto opened = db::open_or_recover(data, db::machine_fallback_key());
    free_disk();
    test::install_memory_vault();
    ASSERT_FALSE(opened) << "a database on a disk that cannot serve it was replaced";
    EXPECT_EQ(opened.error().kind, db::OpenFailure::Kind::Failed);
    EXPECT_TRUE(opened.error().message.starts_with("QIR could not open its local database at " + db_path.string())) << opened.error().message;
    EXPECT_NE(opened.error().message.find("The file was left where it is"), std::string::npos);
    for (const auto& entry : fs::directory_iterator(data))
        EXPECT_EQ(entry.path().filename().string().find("legacy"), std::string::npos) << entry.path() << " was set aside";
    EXPECT_EQ(test::marker_in(db_path, key), "kept data of the user");
}

}  // namespace
}  // namespace qir

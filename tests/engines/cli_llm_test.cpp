// Removal of stale attachment files from the private temporary folder.
#include "engines/cli_llm.hpp"

#include "shell/private_temp.hpp"
#include "support/env_override.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <thread>

namespace qir::cli_llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const rt::WallTime NOW = rt::WallTime{} + std::chrono::seconds(1'800'000'000);

// Sets the entry's own modification time (a link's, not its target's).
void age(const fs::path& path, std::chrono::seconds before_now) {
    auto when = std::chrono::duration_cast<std::chrono::seconds>((NOW - before_now).time_since_epoch()).count();
    timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
}

TEST(CliLlm, AttachmentsOlderThanADayAreRemovedAndEverythingElseStays) {
    test::TempDir dir;
    const fs::path& tmp = dir.path();
    test::write_file(tmp / "qir-attach-old" / "nested" / "a.png", "x");
    age(tmp / "qir-attach-old", 25h);
    test::write_file(tmp / "qir-attach-old.txt", "x");
    age(tmp / "qir-attach-old.txt", 25h);
    test::write_file(tmp / "qir-attach-new", "x");
    age(tmp / "qir-attach-new", 23h);
    test::write_file(tmp / "qir-attach-", "x");  // 11 bytes: long enough
    age(tmp / "qir-attach-", 48h);
    test::write_file(tmp / "other-old", "x");
    age(tmp / "other-old", 48h);
    test::write_file(tmp / "target.txt", "keep me");
    fs::create_symlink(tmp / "target.txt", tmp / "qir-attach-link");
    age(tmp / "qir-attach-link", 48h);

    remove_stale_attachments_in(tmp, NOW);

    EXPECT_FALSE(fs::exists(tmp / "qir-attach-old"));
    EXPECT_FALSE(fs::exists(tmp / "qir-attach-old.txt"));
    EXPECT_FALSE(fs::exists(tmp / "qir-attach-"));
    EXPECT_FALSE(fs::is_symlink(tmp / "qir-attach-link"));
    EXPECT_TRUE(fs::exists(tmp / "qir-attach-new"));
    EXPECT_TRUE(fs::exists(tmp / "other-old"));
    EXPECT_EQ(test::read_file(tmp / "target.txt"), "keep me");  // the link went, not its target
}

TEST(CliLlm, AMissingFolderIsIgnored) { remove_stale_attachments_in("/nonexistent/qir-test-folder", NOW); }

// At start-up the clean-up runs on a thread of its own, in the private folder only: names in
// the shared temporary folder may belong to anyone.
TEST(CliLlm, TheStartUpCleanUpLooksOnlyInThePrivateFolder) {
    test::TempDir dir;
    const fs::path runtime = dir / "run";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    test::EnvOverride runtime_env("XDG_RUNTIME_DIR", runtime.string());
    const fs::path data = dir / "data";
    auto private_dir = shell::private_temp_dir(data);
    ASSERT_TRUE(private_dir) << private_dir.error();
    ASSERT_EQ(*private_dir, runtime / "qir-desktop");
    const fs::path outside = dir / "outside";
    test::write_file(outside / "keep" / "precious.txt", "x");
    test::write_file(outside / "qir-attach-elsewhere", "x");
    age(outside / "qir-attach-elsewhere", 25h);

    const fs::path& p = *private_dir;
    test::write_file(p / "qir-attach-old" / "sub" / "a.txt", "a");
    fs::create_symlink(outside / "keep", p / "qir-attach-old" / "link-out");
    age(p / "qir-attach-old", 25h);
    test::write_file(p / "qir-attach-new", "n");
    age(p / "qir-attach-new", 23h);
    fs::create_symlink(outside / "keep", p / "qir-attach-link");
    age(p / "qir-attach-link", 25h);

    rt::set_clock(std::make_shared<rt::ManualClock>(NOW));
    remove_stale_attachments(data);
    // Nobody waits for the thread; its work shows in the folder.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((fs::exists(fs::symlink_status(p / "qir-attach-old")) || fs::exists(fs::symlink_status(p / "qir-attach-link"))) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    rt::set_clock(nullptr);

    EXPECT_FALSE(fs::exists(fs::symlink_status(p / "qir-attach-old")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(p / "qir-attach-link")));
    EXPECT_TRUE(fs::exists(p / "qir-attach-new"));
    EXPECT_TRUE(fs::exists(outside / "keep" / "precious.txt")) << "links are removed, never followed";
    EXPECT_TRUE(fs::exists(outside / "qir-attach-elsewhere")) << "only the private folder is looked at";
}

}  // namespace
}  // namespace qir::cli_llm

// Removal of stale attachment files from the temporary folder.
#include "engines/cli_llm.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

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

}  // namespace
}  // namespace qir::cli_llm

// The one reader of whole files against real files, links, a FIFO and a device.
#include "core/file_read.hpp"

#include "support/fifo.hpp"
#include "support/temp_dir.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qir::file_read {
namespace {

namespace fs = std::filesystem;

constexpr Options FOLLOWED{.final_link = FinalLink::Followed};

TEST(FileRead, AFileIsReadWholeUpToItsLimit) {
    test::TempDir dir;
    const fs::path file = dir / "notes.txt";
    test::write_file(file, std::string("a\0b\n", 4));
    EXPECT_EQ(read_all(file, 4), Result<std::string>(std::string("a\0b\n", 4)));
    EXPECT_EQ(read_all(file, 3), Result<std::string>(fail(file.string() + " is larger than 3 bytes, so it was not read.")));
    test::write_file(file, "");
    EXPECT_EQ(read_all(file, 0), Result<std::string>(std::string()));

    // Larger than one step of the buffer, and larger than the size the file system reports.
    const std::string big(200'000, 'x');
    test::write_file(file, big);
    EXPECT_EQ(read_all(file, big.size()), Result<std::string>(big));
    auto cut = read_all_detailed(file, big.size() - 1);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().error, 0);
    EXPECT_EQ(cut.error().reason, "larger than 199999 bytes");
    EXPECT_TRUE(cut.error().too_large);

    // The system reports no size for its own files; they are read to their end all the same.
    auto status = read_all("/proc/self/status", OWN_FILE_LIMIT);
    ASSERT_TRUE(status) << status.error();
    EXPECT_NE(status->find("Pid:"), std::string::npos);
    EXPECT_EQ(read_all("/proc/self/status", 10), Result<std::string>(fail("/proc/self/status is larger than 10 bytes, so it was not read.")));
}

TEST(FileRead, WhatIsNoFileFailsWithTheSystemReasonOrSaysWhatItIs) {
    test::TempDir dir;
    const fs::path missing = dir / "missing";
    auto gone = read_all_detailed(missing, 100);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().error, ENOENT);
    EXPECT_EQ(gone.error().reason, "No such file or directory (os error 2)");
    EXPECT_EQ(read_all(missing, 100), Result<std::string>(fail(missing.string() + " can't be read (No such file or directory (os error 2)).")));

    const fs::path folder = dir.folder("sub");
    auto opened = read_all_detailed(folder, 100);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().error, EISDIR);
    EXPECT_EQ(read_all(folder, 100), Result<std::string>(fail(folder.string() + " can't be read (Is a directory (os error 21)).")));

    const fs::path locked = dir / "locked";
    test::write_file(locked, "secret");
    fs::permissions(locked, fs::perms::none);
    if (::geteuid() != 0) {  // the superuser reads it all the same
        EXPECT_EQ(read_all(locked, 100), Result<std::string>(fail(locked.string() + " can't be read (Permission denied (os error 13)).")));
    }
}

TEST(FileRead, AFifoIsRefusedAtOnceWithoutAWriter) {
    test::TempDir dir;
    const fs::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto read = std::async(std::launch::async, [&] { return read_all_detailed(fifo, 100, FOLLOWED); });
    if (read.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // A reader that waits for a writer: give it one so that the test ends.
        int writer = ::open(fifo.c_str(), O_WRONLY);
        if (writer >= 0) ::close(writer);
        FAIL() << "the read waited for a writer";
    }
    auto failure = read.get();
    ASSERT_FALSE(failure);
    EXPECT_EQ(failure.error().error, 0);
    EXPECT_EQ(failure.error().reason, "not a regular file");
    EXPECT_FALSE(failure.error().too_large);
    EXPECT_EQ(failure.error().sentence, fifo.string() + " is a named pipe, not a regular file, so it was not read.");
}

TEST(FileRead, AFinalLinkIsFollowedOnlyWhenAsked) {
    test::TempDir dir;
    const fs::path target = dir / "target.txt";
    test::write_file(target, "behind the link");
    const fs::path link = dir / "link.txt";
    fs::create_symlink(target, link);

    auto refused = read_all_detailed(link, 100);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error, ELOOP);
    EXPECT_EQ(refused.error().sentence, link.string() + " is a link, and links are not followed here, so it was not read.");
    EXPECT_EQ(read_all(link, 100, FOLLOWED), Result<std::string>(std::string("behind the link")));
    EXPECT_EQ(read_own(link), std::optional<std::string>("behind the link"));

    // A link in a folder above the file is the caller's own path and is followed either way.
    const fs::path linked_folder = dir / "via";
    fs::create_symlink(dir.path(), linked_folder);
    EXPECT_EQ(read_all(linked_folder / "target.txt", 100), Result<std::string>(std::string("behind the link")));

    // A link to a device that never ends: refused as a link, and as a device once followed.
    const fs::path zero = dir / "zero";
    fs::create_symlink("/dev/zero", zero);
    EXPECT_EQ(read_all(zero, 100), Result<std::string>(fail(zero.string() + " is a link, and links are not followed here, so it was not read.")));
    EXPECT_EQ(read_all(zero, OWN_FILE_LIMIT, FOLLOWED), Result<std::string>(fail(zero.string() + " is a device, not a regular file, so it was not read.")));
    EXPECT_EQ(read_own(zero), std::nullopt);

    const fs::path dangling = dir / "dangling";
    fs::create_symlink(dir / "nothing", dangling);
    EXPECT_EQ(read_all(dangling, 100), Result<std::string>(fail(dangling.string() + " is a link, and links are not followed here, so it was not read.")));
    EXPECT_EQ(read_all_detailed(dangling, 100, FOLLOWED).error().error, ENOENT);
}

// Only the first line is read, whatever follows it: a file far longer than the limit gives its
// short first line; a first line past the limit fails as too large. The checks of a whole read
// (a FIFO at once, no final link) hold for it too.
TEST(FileRead, TheFirstLineIsReadNoFurther) {
    test::TempDir dir;
    const fs::path file = dir / "session.jsonl";
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::optional<std::string> line;  // none: too large
    };
    const Case cases[] = {
        {"a first line, then far more than the limit", "head\n" + std::string(300'000, 'x') + "\n", 100, "head"},
        {"no line feed", "only line", 100, "only line"},
        {"an empty first line", "\nsecond\n", 100, ""},
        {"an empty file", "", 100, ""},
        {"a line of exactly the limit", std::string(70'000, 'a') + "\nrest", 70'000, std::string(70'000, 'a')},
        {"a line one past the limit, across reads", std::string(70'001, 'a') + "\n", 70'000, std::nullopt},
        {"a line past the limit without a line feed", std::string(200, 'a'), 100, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(file, c.text);
        auto line = read_first_line(file, c.limit);
        if (c.line) {
            ASSERT_TRUE(line) << line.error().sentence;
            EXPECT_EQ(*line, *c.line);
            continue;
        }
        ASSERT_FALSE(line);
        EXPECT_TRUE(line.error().too_large);
        EXPECT_EQ(line.error().sentence, fmt::format("{} has a first line longer than {} bytes, so it was not read.", file.string(), c.limit));
    }

    const fs::path fifo = dir / "pipe.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto from_fifo = std::async(std::launch::async, [&] { return read_first_line(fifo, 100, FOLLOWED); });
    if (from_fifo.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        int writer = ::open(fifo.c_str(), O_WRONLY);
        if (writer >= 0) ::close(writer);
        FAIL() << "the read waited for a writer";
    }
    EXPECT_EQ(from_fifo.get().error().reason, "not a regular file");
    const fs::path link = dir / "link.jsonl";
    fs::create_symlink(file, link);
    EXPECT_EQ(read_first_line(link, 100).error().error, ELOOP);
    auto followed = read_first_line(link, 1000, FOLLOWED);
    ASSERT_TRUE(followed) << followed.error().sentence;
    EXPECT_EQ(*followed, std::string(200, 'a'));
}

// The head of a file, never more of it: shorter files whole, longer ones cut at the limit,
// and what is no regular file of its own refused as a whole read refuses it.
TEST(FileRead, TheHeadIsReadNoFurtherThanTheLimit) {
    test::TempDir dir;
    const fs::path file = dir / "CLAUDE.md";
    test::write_file(file, std::string(200'000, 'r'));
    EXPECT_EQ(read_head(file, 100).value(), std::string(100, 'r'));
    EXPECT_EQ(read_head(file, 300'000).value(), std::string(200'000, 'r'));
    EXPECT_EQ(read_head(file, 0).value(), "");
    const fs::path fifo = dir / "pipe.md";
    test::make_fifo(fifo);
    std::optional<std::expected<std::string, Failure>> from_fifo;
    ASSERT_TRUE(test::ends_beside_fifos([&] { from_fifo = read_head(fifo, 100, FOLLOWED); }, {fifo})) << "the read waited for a writer";
    ASSERT_FALSE(*from_fifo);
    EXPECT_EQ(from_fifo->error().reason, "not a regular file");
    const fs::path link = dir / "link.md";
    fs::create_symlink(file, link);
    EXPECT_EQ(read_head(link, 100).error().error, ELOOP);
    const fs::path zero = dir / "zero.md";
    fs::create_symlink("/dev/zero", zero);
    EXPECT_EQ(read_head(zero, 100, FOLLOWED).error().reason, "not a regular file");
}

}  // namespace
}  // namespace qir::file_read

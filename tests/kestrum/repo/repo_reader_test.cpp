#include "kestrum/repo/repo_reader.hpp"

#include "kestrum/repo/hardened_git.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace qir::kestrum::repo {
namespace {

namespace fs = std::filesystem;
using Kind = RepoRead::Kind;

RepoRead content(std::string text) { return {.kind = Kind::Content, .text = std::move(text)}; }
RepoRead failure(std::string text) { return {.kind = Kind::Failure, .text = std::move(text)}; }
const RepoRead ABSENT{};

// Runs `body` on a thread of its own that has given up the capabilities that let root pass
// over permission bits, so a test of "permission denied" means the same for root and for a
// user. Capabilities belong to the thread; the test's other threads keep theirs.
template <class F>
void without_override(F body) {
    std::thread worker([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) == 0) {
            data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
            ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
        }
        body();
    });
    worker.join();
}

class SafeReader : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path root = dir.folder("repo");
    fs::path outside = dir.folder("outside");
    std::string shown(const fs::path& path) { return display_path(path); }
};

TEST_F(SafeReader, ALinkAtAnyLevelIsRefusedAndNeverFollowed) {
    test::write_file(outside / "project.yml", "name: elsewhere\n");
    test::write_file(outside / "inner" / "file", "elsewhere\n");

    fs::create_directory_symlink(outside, root / ".torvan");
    EXPECT_EQ(read_repo_file(root, ".torvan/project.yml"), failure(shown(root / ".torvan") + " is a symlink; QIR never writes through a symlink"));
    fs::remove(root / ".torvan");

    fs::create_directories(root / ".torvan");
    fs::create_symlink(outside / "project.yml", root / ".torvan" / "project.yml");
    EXPECT_EQ(read_repo_file(root, ".torvan/project.yml"),
              failure(shown(root / ".torvan" / "project.yml") + " is a symlink; QIR never writes through a symlink"));

    fs::create_directories(root / "a");
    fs::create_directory_symlink(outside, root / "a" / "b");
    EXPECT_EQ(read_repo_file(root, "a/b/inner/file"), failure(shown(root / "a" / "b") + " is a symlink; QIR never writes through a symlink"));
    fs::create_symlink(outside / "missing", root / "dangling");
    EXPECT_EQ(read_repo_file(root, "dangling"), failure(shown(root / "dangling") + " is a symlink; QIR never writes through a symlink"));

    EXPECT_FALSE(exists_without_symlink(root, "a/b"));
    EXPECT_FALSE(exists_without_symlink(root, "a/b/inner"));
    EXPECT_TRUE(exists_without_symlink(root, "a"));
    auto status = link_metadata(root / "a" / "b");
    ASSERT_TRUE(status);
    EXPECT_TRUE(S_ISLNK(status->st_mode));
    EXPECT_EQ(link_metadata(root / "nothing").error(), "No such file or directory (os error 2)");
}

TEST_F(SafeReader, WhatIsThereDecidesTheOutcome) {
    test::write_file(root / "file-as-folder", "x");
    fs::create_directories(root / ".torvan" / "project.yml");
    fs::create_directories(root / "wp-content" / "themes");
    fs::create_directories(root / "empty");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    test::write_file(root / "package.json", "{\"name\": \"demo\"}");
    test::write_file(root / "broken.json", "{\"name\": ");
    test::write_file(root / "latin1.txt", "caf\xE9");

    EXPECT_EQ(read_repo_file(root, "file-as-folder/x"), failure(shown(root / "file-as-folder") + " is a file, not a folder"));
    EXPECT_EQ(read_repo_file(root, ".torvan/project.yml"), failure(shown(root / ".torvan" / "project.yml") + " is not a regular file"));
    EXPECT_EQ(read_repo_file(root, "pipe"), failure(shown(root / "pipe") + " is not a regular file")) << "a pipe is refused, not waited on";
    EXPECT_EQ(read_repo_file(root, "missing/project.yml"), ABSENT);
    EXPECT_EQ(read_repo_file(root, "empty/project.yml"), ABSENT);
    EXPECT_EQ(read_repo_file(dir.path() / "no-root", "x"), ABSENT);
    EXPECT_EQ(read_repo_file(root, "package.json"), content("{\"name\": \"demo\"}"));

    EXPECT_EQ(read_repo_json(root, "package.json"), nlohmann::json({{"name", "demo"}}));
    EXPECT_EQ(read_repo_json(root, "broken.json"), std::nullopt);
    EXPECT_EQ(read_repo_json(root, "missing.json"), std::nullopt);
    EXPECT_EQ(read_repo_text(root, "latin1.txt"), std::nullopt);
    EXPECT_EQ(read_repo_text(root, "pipe"), std::nullopt);

    EXPECT_TRUE(exists_without_symlink(root, "wp-content/themes"));
    EXPECT_TRUE(exists_without_symlink(root, "package.json"));
    EXPECT_FALSE(exists_without_symlink(root, "wp-content/plugins"));
}

TEST_F(SafeReader, TheSizeLimitIsTwoMebibytes) {
    test::write_file(root / "exact", std::string(REPO_FILE_LIMIT, 'a'));
    test::write_file(root / "over", std::string(REPO_FILE_LIMIT + 1, 'a'));
    RepoRead exact = read_repo_file(root, "exact");
    EXPECT_EQ(exact.kind, Kind::Content);
    EXPECT_EQ(exact.text.size(), REPO_FILE_LIMIT);
    EXPECT_EQ(read_repo_file(root, "over"), failure(shown(root / "over") + " is larger than 2097152 bytes"));
}

TEST_F(SafeReader, PermissionsAreReportedWithTheSystemText) {
    test::write_file(root / "locked" / "project.yml", "x");
    test::write_file(root / "secret.yml", "x");
    fs::permissions(root / "locked", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(root / "secret.yml", fs::perms::none);
    without_override([&] {
        EXPECT_EQ(read_repo_file(root, "locked/project.yml"),
                  failure(shown(root / "locked" / "project.yml") + " can't be checked (Permission denied (os error 13))"));
        EXPECT_EQ(read_repo_file(root, "secret.yml"), failure(shown(root / "secret.yml") + " can't be read (Permission denied (os error 13))"));
        EXPECT_FALSE(exists_without_symlink(root, "locked/project.yml"));
    });
    fs::permissions(root / "locked", fs::perms::owner_all);
}

TEST_F(SafeReader, AFolderSwappedForALinkIsNeverFollowed) {
    // One thread swaps a real folder and a link to a folder outside, atomically, again and
    // again; the reader must see the real file, a refusal or nothing, and never the bytes
    // outside.
    test::write_file(root / "d" / "f", "inside");
    test::write_file(outside / "f", "SECRET");
    fs::create_directory_symlink(outside, root / "spare");
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop) ::renameat2(AT_FDCWD, (root / "d").c_str(), AT_FDCWD, (root / "spare").c_str(), RENAME_EXCHANGE);
    });
    int leaks = 0, contents = 0, refusals = 0;
    for (int round = 0; round < 20000; ++round) {
        RepoRead read = read_repo_file(root, "d/f");
        if (read.text.find("SECRET") != std::string::npos) ++leaks;
        if (read.kind == Kind::Content) ++contents;
        if (read.kind == Kind::Failure) ++refusals;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(leaks, 0);
    // Both sides of the race were seen, so the swap really raced the reads.
    EXPECT_GT(contents, 0);
    EXPECT_GT(refusals, 0);
}

}  // namespace
}  // namespace qir::kestrum::repo

// Reading and saving a workspace's text files: the containment of the path, links that lead
// out, the size limit, and saves that never leave a file cut short.
#include "work/workspace.hpp"

#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "work/work_commands.hpp"

#include "support/inside.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qir::workspace {
namespace {

namespace fs = std::filesystem;

TEST(ProjectFilePaths, ResolveInsideIsLexical) {
    struct Case {
        std::string relative;
        std::optional<std::string> target;  // none: refused with `error`
        std::string error;
    };
    const Case cases[] = {
        {"src/../README.md", "/ws/README.md", ""},
        {"a/./b.txt", "/ws/a/b.txt", ""},
        {"", "/ws", ""},
        {"../other/x", std::nullopt, "../other/x resolves outside the workspace"},
        {"a/../../ws2/x", std::nullopt, "a/../../ws2/x resolves outside the workspace"},
        {"/etc/hosts", std::nullopt, "/etc/hosts must be relative to the workspace"},
    };
    for (const auto& c : cases) {
        auto target = resolve_inside("/ws/", c.relative);
        if (c.target) {
            ASSERT_TRUE(target) << c.relative << ": " << target.error();
            EXPECT_EQ(*target, *c.target) << c.relative;
        } else {
            ASSERT_FALSE(target) << c.relative;
            EXPECT_EQ(target.error(), c.error);
        }
    }
}

class ProjectFiles : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path ws = dir.folder("ws");
    std::string root = ws.string();
};

TEST_F(ProjectFiles, ReadsAndTheirFailures) {
    test::write_file(ws / "README.md", "hello\n");
    test::write_file(ws / "bad.txt", std::string("\xff\xfe", 2));
    test::write_file(ws / "limit.txt", std::string(MAX_PROJECT_FILE, 'a'));
    test::write_file(ws / "over.txt", std::string(MAX_PROJECT_FILE + 1, 'a'));
    // No writer ever comes: a read that waited for one would never end.
    ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);

    EXPECT_EQ(read_project_file(root, "src/../README.md"), std::string("hello\n"));
    auto limit = read_project_file(root, "limit.txt");
    ASSERT_TRUE(limit) << limit.error();
    EXPECT_EQ(limit->size(), MAX_PROJECT_FILE);

    struct Case {
        std::string relative;
        std::string error;
    };
    const Case cases[] = {
        {"over.txt", "over.txt is 8 MB — too large to open here"},
        {"missing.txt", "Failed to read missing.txt: No such file or directory"},
        {"", "Failed to read : Is a directory"},
        {"pipe", "Failed to read pipe: Invalid argument"},
        {"bad.txt", "Failed to read bad.txt: stream did not contain valid UTF-8"},
        {"../x", "../x resolves outside the workspace"},
    };
    for (const auto& c : cases) {
        auto read = read_project_file(root, c.relative);
        ASSERT_FALSE(read) << c.relative;
        EXPECT_EQ(read.error(), c.error);
    }
}

TEST_F(ProjectFiles, WritesCreateFoldersAndKeepTheMode) {
    ASSERT_TRUE(write_project_file(root, "a/b/c.txt", "deep"));
    EXPECT_EQ(test::read_file(ws / "a/b/c.txt"), "deep");

    test::write_file(ws / "run.sh", "old");
    ::chmod((ws / "run.sh").c_str(), 0755);
    ASSERT_TRUE(write_project_file(root, "run.sh", "new"));
    EXPECT_EQ(test::read_file(ws / "run.sh"), "new");
    struct stat info{};
    ASSERT_EQ(::stat((ws / "run.sh").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);

    auto folder = write_project_file(root, "", "x");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Failed to write : Is a directory");
    auto outside = write_project_file(root, "../escape.txt", "x");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), "../escape.txt resolves outside the workspace");
    EXPECT_FALSE(fs::exists(dir.path() / "escape.txt"));
}

// A repository may carry its rules file as a link to a private file, or a folder as a link
// to one elsewhere: neither is read or written through.
TEST_F(ProjectFiles, LinksOutOfTheWorkspaceAreRefused) {
    fs::path outside = dir.folder("outside");
    test::write_file(outside / "authorized_keys", "secret");
    fs::create_symlink(outside / "authorized_keys", ws / "CLAUDE.md");
    fs::create_symlink(outside, ws / "linked");
    test::write_file(ws / "real.md", "inside");
    fs::create_symlink(ws / "real.md", ws / "alias.md");

    for (const char* relative : {"CLAUDE.md", "linked/authorized_keys"}) {
        auto read = read_project_file(root, relative);
        ASSERT_FALSE(read) << relative;
        EXPECT_EQ(read.error(), std::string(relative) + " resolves outside the workspace");
    }
    for (const char* relative : {"CLAUDE.md", "linked/authorized_keys", "linked/new.txt", "linked/deeper/new.txt"}) {
        auto written = write_project_file(root, relative, "overwritten");
        ASSERT_FALSE(written) << relative;
        EXPECT_EQ(written.error(), std::string(relative) + " resolves outside the workspace");
    }
    EXPECT_EQ(test::read_file(outside / "authorized_keys"), "secret");
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
    EXPECT_FALSE(fs::exists(outside / "deeper"));

    // A link that stays inside is followed.
    EXPECT_EQ(read_project_file(root, "alias.md"), std::string("inside"));
    ASSERT_TRUE(write_project_file(root, "alias.md", "through"));
    EXPECT_EQ(test::read_file(ws / "real.md"), "through");
}

// git's own folder is never written, whether named or reached through a link inside the
// workspace; a saved file keeps its permissions but not setuid, setgid or sticky.
TEST_F(ProjectFiles, SavesNeverGoIntoGitAndDropSpecialBits) {
    fs::create_directories(ws / ".git/hooks");
    test::write_file(ws / ".git/config", "[core]\n");
    fs::create_directory_symlink(ws / ".git/hooks", ws / "hooks");
    for (const char* relative : {".git/hooks/post-commit", ".git/config", "src/../.git/config", "hooks/post-commit"}) {
        auto written = write_project_file(root, relative, "#!/bin/sh\nexit 0\n");
        ASSERT_FALSE(written) << relative;
        EXPECT_EQ(written.error(), std::string(relative) + " is inside .git; project files are never written into git's own folder");
    }
    EXPECT_FALSE(fs::exists(ws / ".git/hooks/post-commit"));
    EXPECT_EQ(test::read_file(ws / ".git/config"), "[core]\n");

    test::write_file(ws / "tool.sh", "old");
    ASSERT_EQ(::chmod((ws / "tool.sh").c_str(), 07755), 0);
    ASSERT_TRUE(write_project_file(root, "tool.sh", "new"));
    struct stat info{};
    ASSERT_EQ(::stat((ws / "tool.sh").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

// A folder of the workspace swapped for a link to an outside folder, over and over, while
// reads and saves run: no read returns the outside file and nothing lands outside.
TEST_F(ProjectFiles, ReadsAndSavesRacingAFolderSwappedForALinkStayInside) {
    fs::path outside = dir.folder("outside");
    test::write_file(outside / "notes.md", "outside");
    test::write_file(ws / "sub/notes.md", "inside");
    fs::create_directory_symlink(outside, ws / "swap");
    std::atomic<bool> done = false;
    std::atomic<long> swaps = 0;
    std::thread swapper([&] {
        while (!done) {
            if (::renameat2(AT_FDCWD, (ws / "sub").c_str(), AT_FDCWD, (ws / "swap").c_str(), RENAME_EXCHANGE) == 0) ++swaps;
        }
    });
    int outside_reads = 0, inside_reads = 0;
    for (int i = 0; i < 3000 || ((inside_reads == 0 || swaps < 100) && i < 100000); ++i) {
        auto read = read_project_file(root, "sub/notes.md");
        if (read && *read == "outside") ++outside_reads;
        if (read && *read == "inside") ++inside_reads;
        (void)write_project_file(root, "sub/saved.md", "saved");
    }
    done = true;
    swapper.join();
    EXPECT_EQ(outside_reads, 0) << "reads that returned the outside file (of " << inside_reads << " inside)";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(outside)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"notes.md"}) << "a save or its temporary file landed outside";
    EXPECT_EQ(test::read_file(outside / "notes.md"), "outside");
}

// The command writes only inside a registered workspace: any other folder a caller names is
// refused before anything is written.
TEST_F(ProjectFiles, TheCommandWritesOnlyInARegisteredWorkspace) {
    fs::path other = dir.folder("other");
    const fs::path data = dir.folder("data");
    nlohmann::json registry = {{"workspaces", {{{"id", "w1"}, {"name", "ws"}, {"path", root}}}}, {"activeWorkspaceId", "w1"}};
    test::write_file(data / "settings.json", nlohmann::json{{"qir_workspaces", registry.dump()}}.dump());
    shell::App app(shell::Paths{data, dir.path() / "logs"});
    auto save = [&](const std::string& workspace) {
        shell::Payload payload = nlohmann::json{{"workspacePath", workspace}, {"relativePath", "notes.md"}, {"content", "saved"}};
        return work::write_project_file(app, shell::Args("write_project_file", payload));
    };
    EXPECT_TRUE(save(root + "/"));
    EXPECT_EQ(test::read_file(ws / "notes.md"), "saved");
    auto refused = save(other.string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), other.string() + " is not a registered workspace; project files are written only inside one");
    EXPECT_FALSE(fs::exists(other / "notes.md"));
}

constexpr const char* FULL_DISK_SUITE = "DISABLED_ProjectFileFullDiskInside";

TEST(ProjectFileFullDisk, ASaveCutOffLeavesTheOldFileWhole) {
    test::TempDir dir;
    auto run = test::run_inside_tmpfs(FULL_DISK_SUITE, dir.path(), 2 * 1024 * 1024);
    EXPECT_EQ(test::check_inside_run(run, 1), "");
}

TEST(DISABLED_ProjectFileFullDiskInside, SaveOnAFullDisk) {
    if (!test::inside(FULL_DISK_SUITE)) GTEST_SKIP() << "runs inside ProjectFileFullDisk's tmpfs";
    fs::path ws = test::tmpfs_mount() / "ws";
    fs::create_directories(ws);
    const std::string old_text(100 * 1024, 'o');
    ASSERT_TRUE(write_project_file(ws.string(), "notes.md", old_text));
    auto failed = write_project_file(ws.string(), "notes.md", std::string(3 * 1024 * 1024, 'n'));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to write notes.md: ")) << failed.error();
    EXPECT_EQ(test::read_file(ws / "notes.md"), old_text);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(ws)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"notes.md"}) << "no temporary file is left";
}

}  // namespace
}  // namespace qir::workspace

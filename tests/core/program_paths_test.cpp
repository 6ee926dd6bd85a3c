// Finding programs on this computer and the search path of their children, against small
// stand-in programs.
#include "core/program_paths.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace qir::program_paths {
namespace {

namespace fs = std::filesystem;

class ProgramPaths : public ::testing::Test {
protected:
    fs::path folder(const std::string& name) { return dir.folder(name); }
    test::TempDir dir;
};

TEST_F(ProgramPaths, FixedFoldersComeFirstAndAnyEntryThereCounts) {
    fs::path fixed = folder("fixed");
    fs::path on_path = folder("on-path");
    test::write_script(on_path / "claude", "exit 0\n");
    SearchPlaces places{.fixed = {dir.path() / "missing", fixed}, .path_var = on_path.string(), .ask_which = false};
    EXPECT_EQ(find_program_in("claude", places), (on_path / "claude").string());

    test::write_script(fixed / "claude", "exit 0\n");
    EXPECT_EQ(find_program_in("claude", places), (fixed / "claude").string());

    fs::create_directories(fixed / "gemini");  // a folder named like the tool still counts here
    EXPECT_EQ(find_program_in("gemini", places), (fixed / "gemini").string());
}

TEST_F(ProgramPaths, PathEntriesMustHoldARegularFileAndEmptyEntriesAreSkipped) {
    fs::path a = folder("a");
    fs::path b = folder("b");
    fs::create_directories(a / "codex");
    test::write_script(b / "codex", "exit 0\n");
    SearchPlaces places{.fixed = {}, .path_var = a.string() + "::" + b.string(), .ask_which = false};
    EXPECT_EQ(find_program_in("codex", places), (b / "codex").string());
    EXPECT_EQ(find_program_in("copilot", places), std::nullopt);
}

TEST_F(ProgramPaths, WhichIsAskedLastAndOnlyAnExistingAnswerCounts) {
    SearchPlaces places{.fixed = {}, .path_var = std::nullopt, .ask_which = true};
    auto found = find_program_in("sh", places);
    ASSERT_TRUE(found);
    EXPECT_TRUE(fs::exists(*found));
    EXPECT_EQ(find_program_in("qir-no-such-tool-anywhere", places), std::nullopt);
}

TEST_F(ProgramPaths, SpawnPathPutsTheToolsFolderFirstAndDropsOnlyAdjacentRepeats) {
    struct Case {
        const char* exe;
        std::optional<std::string> path_var;
        const char* expected;
    };
    const Case cases[] = {
        {"/opt/homebrew/bin/claude", "/usr/bin:/bin:/usr/sbin",
         "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/bin:/bin:/usr/sbin"},
        {"/usr/local/bin/claude", std::nullopt, "/usr/local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"},
        {"/home/a/bin/codex", "/bin:/bin::/x", "/home/a/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin::/x"},
    };
    for (const Case& c : cases) EXPECT_EQ(spawn_path(c.exe, c.path_var), c.expected) << c.exe;
}

}  // namespace
}  // namespace qir::program_paths

// The preview diff against GNU diff's minimal edit counts, its folding and cut, and the one
// writer into a repository: links refused at every level (also when swapped in mid-write),
// the approval rechecked before the rename, modes kept, nothing left behind on failure.

#include "core/util.hpp"
#include "kestrum/repo/repo_writer.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <sys/stat.h>
#include <thread>

namespace qir::kestrum::repo {
namespace {

namespace fs = std::filesystem;

std::string numbered_lines(std::size_t from, std::size_t count) {
    std::string text;
    for (std::size_t i = from; i < from + count; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
}

std::pair<std::size_t, std::size_t> add_remove_counts(const std::vector<DiffLine>& lines) {
    std::size_t adds = 0, removes = 0;
    for (const DiffLine& line : lines) {
        adds += line.kind == "add";
        removes += line.kind == "remove";
    }
    return {adds, removes};
}

TEST(PresetDiff, EditCountsMatchGnuDiffMinimal) {
    test::TempDir dir;
    std::mt19937 random(59);
    for (int round = 0; round < 40; ++round) {
        // Few distinct lines, so that many alignments tie and the table's walk matters.
        auto make = [&](std::size_t count) {
            std::string text;
            for (std::size_t i = 0; i < count; ++i) text += "v" + std::to_string(random() % 5) + "\n";
            return text;
        };
        std::string a = make(random() % 60), b = make(random() % 60);
        test::write_file(dir / "a", a);
        test::write_file(dir / "b", b);
        auto gnu = test::run_program({"diff", "--minimal", (dir / "a").string(), (dir / "b").string()});
        std::size_t adds = 0, removes = 0;
        for (std::size_t at = 0; at < gnu.output.size();) {
            std::size_t end = gnu.output.find('\n', at);
            adds += gnu.output[at] == '>';
            removes += gnu.output[at] == '<';
            at = end == std::string::npos ? gnu.output.size() : end + 1;
        }
        EXPECT_EQ(add_remove_counts(render_diff(a, b)), std::make_pair(adds, removes)) << "round " << round;
    }
}

TEST(PresetDiff, FoldsAndCuts) {
    std::string long_text = numbered_lines(0, 40);
    std::string one_changed = long_text;
    one_changed.replace(one_changed.find("line 20\n"), 8, "LINE 20\n");
    std::string two_changes = numbered_lines(0, 20);
    two_changes.replace(two_changes.find("line 5\n"), 7, "x5\n");
    two_changes.replace(two_changes.find("line 13\n"), 8, "x13\n");

    struct Case {
        const char* what;
        std::string old_text, new_text;
        std::vector<DiffLine> expected;
    };
    auto ctx = [](int i) { return DiffLine{"context", "line " + std::to_string(i)}; };
    const Case cases[] = {
        {"equal", "a\nb\n", "a\nb\n", {{"skip", "\u2026 2 unchanged lines"}}},
        {"both empty", "", "", {}},
        {"new file", "", "a\nb", {{"add", "a"}, {"add", "b"}}},
        {"line endings", "a\r\nb\r\n", "a\nb\n", {{"skip", "\u2026 2 unchanged lines"}}},
        {"replaced line", "a\n", "b\n", {{"remove", "a"}, {"add", "b"}}},
        {"one change",
         long_text,
         one_changed,
         {{"skip", "\u2026 17 unchanged lines"}, ctx(17), ctx(18), ctx(19), {"remove", "line 20"}, {"add", "LINE 20"}, ctx(21), ctx(22), ctx(23),
          {"skip", "\u2026 16 unchanged lines"}}},
        {"seven apart",
         numbered_lines(0, 20),
         two_changes,
         {{"skip", "\u2026 2 unchanged lines"}, ctx(2), ctx(3), ctx(4), {"remove", "line 5"}, {"add", "x5"}, ctx(6), ctx(7), ctx(8),
          {"skip", "\u2026 1 unchanged lines"}, ctx(10), ctx(11), ctx(12), {"remove", "line 13"}, {"add", "x13"}, ctx(14), ctx(15), ctx(16),
          {"skip", "\u2026 3 unchanged lines"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(render_diff(c.old_text, c.new_text), c.expected) << c.what;

    // 3,000 x 2,000 different lines: over the cell limit, so removes then adds, cut at 3,000.
    auto big = render_diff(numbered_lines(0, 3000), numbered_lines(5000, 2000));
    ASSERT_EQ(big.size(), 3001u);
    EXPECT_EQ(big[2999], (DiffLine{"remove", "line 2999"}));
    EXPECT_EQ(big.back(), (DiffLine{"skip", "\u2026 diff cut here: 2000 more lines (the fingerprint covers the whole file)"}));
    // A pending fold counts as not shown.
    std::string adds_then_same = numbered_lines(0, 3000) + numbered_lines(9000, 10);
    auto pending = render_diff(numbered_lines(9000, 10), adds_then_same);
    EXPECT_EQ(pending.back().text, "\u2026 diff cut here: 10 more lines (the fingerprint covers the whole file)");
}

class PresetWrite : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path repo = dir.folder("repo");
    fs::path outside = dir.folder("outside");

    std::vector<std::string> leftovers(const fs::path& folder) {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.path().filename().string().starts_with(".qir-preset-")) found.push_back(entry.path().string());
        return found;
    }
};

TEST_F(PresetWrite, LinksAndExpectations) {
    fs::create_directory_symlink(outside, repo / "docs");
    test::write_file(repo / "file.txt", "old\n");
    fs::create_symlink(repo / "file.txt", repo / "link.txt");
    const std::string r = repo.string() + "/";
    const std::string old_sum = util::sha256_hex("old\n");

    struct Case {
        const char* what;
        std::string relative;
        std::optional<WriteExpectation> expected;
        std::string error;  // empty: written
    };
    const Case cases[] = {
        {"link folder", "docs/a.md", std::nullopt, r + "docs is a symlink"},
        {"file as folder", "file.txt/a.md", std::nullopt, r + "file.txt is not a folder"},
        {"link target", "link.txt", std::nullopt, r + "link.txt is not a regular file"},
        {"absent expected, absent", "new/dir/a.md", WriteExpectation{}, ""},
        {"absent expected, present", "file.txt", WriteExpectation{}, r + "file.txt changed after you approved; it was left as it is"},
        {"fingerprint, changed", "file.txt", WriteExpectation{util::sha256_hex("other")}, r + "file.txt changed after you approved; it was left as it is"},
        {"fingerprint, vanished", "gone.txt", WriteExpectation{old_sum}, r + "gone.txt changed after you approved; it was left as it is"},
        {"fingerprint, present", "file.txt", WriteExpectation{old_sum}, ""},
        {"no expectation", "file.txt", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        auto written = write_file(repo, c.relative, "new\n", c.expected);
        if (c.error.empty()) {
            EXPECT_TRUE(written) << c.what << ": " << written.error();
            EXPECT_EQ(test::read_file(repo / c.relative), "new\n") << c.what;
            test::write_file(repo / "file.txt", "old\n");
        } else {
            ASSERT_FALSE(written) << c.what;
            EXPECT_EQ(written.error(), c.error) << c.what;
        }
    }
    EXPECT_EQ(test::read_file(repo / "file.txt"), "old\n");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(leftovers(repo), std::vector<std::string>{});
    // A file that appears after an absent preview stays as the other writer left it.
    EXPECT_FALSE(write_file(repo, "file.txt", "mine\n", WriteExpectation{}));
    EXPECT_EQ(test::read_file(repo / "file.txt"), "old\n");
}

TEST_F(PresetWrite, ModesAreKept) {
    test::write_file(repo / "run.sh", "#!/bin/sh\n");
    ASSERT_EQ(::chmod((repo / "run.sh").c_str(), 04755), 0);
    ASSERT_TRUE(write_file(repo, "run.sh", "#!/bin/sh\necho hi\n", std::nullopt));
    struct ::stat status{};
    ASSERT_EQ(::stat((repo / "run.sh").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);  // setuid dropped, execute kept
    ASSERT_TRUE(write_file(repo, "fresh.txt", "x", std::nullopt));
    ASSERT_EQ(::stat((repo / "fresh.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
}

TEST_F(PresetWrite, AFolderSwappedForALinkNeverSendsAWriteOutside) {
    // One thread keeps turning repo/a into a link to the outside folder and back while
    // writes into repo/a/b run: each write lands inside or fails, never outside.
    fs::create_directories(repo / "a" / "b");
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        while (!done) {
            std::error_code ec;
            fs::rename(repo / "a", repo / "a-real", ec);
            fs::create_directory_symlink(outside, repo / "a", ec);
            fs::remove(repo / "a", ec);
            fs::rename(repo / "a-real", repo / "a", ec);
        }
    });
    for (int i = 0; i < 2000; ++i) (void)write_file(repo, "a/b/f" + std::to_string(i % 7) + ".txt", "x", std::nullopt);
    done = true;
    swapper.join();
    EXPECT_TRUE(fs::is_empty(outside)) << fs::directory_iterator(outside)->path();
}

}  // namespace
}  // namespace qir::kestrum::repo

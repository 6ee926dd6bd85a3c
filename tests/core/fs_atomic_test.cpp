// Exports against real files: what may stand at the chosen path, and what is left of what
// stood there when the export is refused.
#include "core/fs_atomic.hpp"

#include "support/fifo.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace qir::fs_atomic {
namespace {

namespace fs = std::filesystem;

TEST(FsAtomicExport, OnlyANewFileOrARegularOneIsWritten) {
    test::TempDir dir;
    const fs::path outside = dir / "outside.txt";
    test::write_file(outside, "kept");
    struct Case {
        const char* what;
        fs::path target;
        std::string failure;  // "" when the export is written
    };
    const fs::path link = dir / "link.json", dangling = dir / "dangling.json", fifo = dir / "pipe.json", folder = dir / "folder.json";
    fs::create_symlink(outside, link);
    fs::create_symlink(dir / "nothing-yet", dangling);
    test::make_fifo(fifo);
    fs::create_directories(folder);
    test::write_file(dir / "old.json", "old");
    const Case cases[] = {
        {"a new file in a new folder", dir / "new" / "out.json", ""},
        {"a regular file", dir / "old.json", ""},
        {"a relative path", "out.json", "\"out.json\" is not a full path."},
        {"a link to a file", link, "\"" + link.string() + "\" is a link; choose the file itself."},
        {"a dangling link", dangling, "\"" + dangling.string() + "\" is a link; choose the file itself."},
        {"a FIFO", fifo, "\"" + fifo.string() + "\" is not a regular file; choose a file."},
        {"a folder", folder, "\"" + folder.string() + "\" is not a regular file; choose a file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto written = write_export(c.target, "{}\n");
        if (c.failure.empty()) {
            ASSERT_TRUE(written) << written.error();
            EXPECT_EQ(test::read_file(c.target), "{}\n");
        } else {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error(), c.failure);
        }
    }
    EXPECT_EQ(test::read_file(outside), "kept");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(dir / "nothing-yet"));
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_FALSE(fs::exists(fs::current_path() / "out.json"));
}

}  // namespace
}  // namespace qir::fs_atomic

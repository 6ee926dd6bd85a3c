// The home folder's one rule and the test for an entry that does not look through links.
#include "core/util.hpp"

#include "support/env_override.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace qir {
namespace {

namespace fs = std::filesystem;

TEST(Util, TheHomeFolderIsAnAbsoluteHomeElseTheUserDatabases) {
    {
        test::EnvOverride home("HOME", "/somewhere/ann");
        EXPECT_EQ(util::home_dir(), fs::path("/somewhere/ann"));
    }
    std::optional<fs::path> from_database;
    {
        test::EnvOverride home("HOME", std::nullopt);
        from_database = util::home_dir();
    }
    // Every account of the machines the tests run on has an absolute home in the database.
    ASSERT_TRUE(from_database);
    EXPECT_TRUE(from_database->is_absolute()) << *from_database;
    for (const char* unusable : {"", "relative/home", "~"}) {
        test::EnvOverride home("HOME", unusable);
        EXPECT_EQ(util::home_dir(), from_database) << "HOME=\"" << unusable << "\" names no folder";
    }
}

TEST(Util, AnEntryIsThereWhateverALinkPointsAt) {
    test::TempDir dir;
    test::write_file(dir / "file", "x");
    fs::create_symlink(dir / "nothing", dir / "dangling");
    EXPECT_TRUE(util::exists_no_follow(dir / "file"));
    EXPECT_TRUE(util::exists_no_follow(dir / "dangling"));
    EXPECT_FALSE(util::path_exists(dir / "dangling")) << "the other test follows the link";
    EXPECT_FALSE(util::exists_no_follow(dir / "missing"));
}

}  // namespace
}  // namespace qir

#include "voice/voice_profile.hpp"

#include "shell/app.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace qir::voice_profile {
namespace {

TEST(VoiceProfile, ProfileDirIsCreatedUnderTheDataFolderEachTimeItIsResolved) {
    test::TempDir dir;
    shell::App app(shell::Paths{dir / "data", dir / "logs"});
    const auto expected = dir / "data" / "voice-profile";
    EXPECT_EQ(profile_dir(app), expected);
    EXPECT_TRUE(std::filesystem::is_directory(expected)) << "missing parents are created too";

    std::filesystem::remove_all(expected);
    EXPECT_EQ(profile_dir(app), expected);
    EXPECT_TRUE(std::filesystem::is_directory(expected));
}

}  // namespace
}  // namespace qir::voice_profile

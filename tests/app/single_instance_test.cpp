#include "app.hpp"
#include "support/app_process.hpp"

#include <gtest/gtest.h>

namespace qir::test {
namespace {

TEST(SingleInstance, SecondLaunchHandsOverAndExits) {
    TempDir home;
    AppProcess first(home.path());
    ASSERT_TRUE(first.wait_ready()) << first.output();

    AppProcess second(home.path());
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_EQ(second.interface_line(), "") << "the second copy never serves";
    EXPECT_TRUE(first.output_contains(app::SECOND_LAUNCH_LOG)) << first.output();
    EXPECT_EQ(first.invoke("is_admin_build").status, 200) << "the running copy keeps answering";

    first.terminate();
    EXPECT_EQ(first.wait_exit(), 0);
    // Once the first copy is gone, a new launch runs on its own.
    AppProcess third(home.path());
    EXPECT_TRUE(third.wait_ready()) << third.output();
}

TEST(SingleInstance, QuitEndsCleanlyWithSettingsOnDisk) {
    TempDir home;
    AppProcess app(home.path());
    ASSERT_TRUE(app.wait_ready());
    ASSERT_EQ(app.invoke("save_setting", R"({"key":"k","value":"v"})").status, 200);
    app.terminate();
    EXPECT_EQ(app.wait_exit(), 0);
    EXPECT_EQ(nlohmann::json::parse(read_file(app.data_dir() / "settings.json"))["k"], "v");
}

}  // namespace
}  // namespace qir::test

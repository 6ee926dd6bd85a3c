#include "app/app.hpp"
#include "shell/single_instance.hpp"
#include "support/app_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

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

// A data folder deeper than a socket address can hold (a long home folder) still starts the
// application and still hands later launches over.
TEST(SingleInstance, DeepDataFolderStillHandsOver) {
    TempDir home;
    auto folder = home.path() / std::string(60, 'a') / std::string(60, 'b');
    ASSERT_GT((folder / "instance.sock").string().size(), 108u);
    std::promise<void> handed;
    auto first = shell::SingleInstance::acquire(folder, [&handed] { handed.set_value(); });
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->first, shell::SingleInstance::Role::Primary);

    // The lock belongs to the open file, so a second acquire in this process acts as a later launch.
    auto second = shell::SingleInstance::acquire(folder, [] {});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->first, shell::SingleInstance::Role::HandedOver);
    EXPECT_EQ(handed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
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

#include "app/app.hpp"
#include "core/fd.hpp"
#include "shell/single_instance.hpp"
#include "support/app_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace qir::test {
namespace {

TEST(SingleInstance, SecondLaunchHandsOverAndExits) {
    TempDir home;
    AppProcess first(home.path());
    ASSERT_TRUE(first.wait_ready()) << first.output();

    // A second headless launch prints the running copy's address and ends; that address
    // answers, and it is the running copy's own (the second copy never serves).
    AppProcess second(home.path());
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_EQ(second.interface_line(), first.interface_line()) << second.output();
    EXPECT_EQ(second.invoke("is_admin_build").status, 200);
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
    auto first = shell::SingleInstance::acquire(folder, [&handed] {
        handed.set_value();
        return std::string("Interface: http://127.0.0.1:1/#key=ab");
    });
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->role, shell::SingleInstance::Role::Primary);

    // The lock belongs to the open file, so a second acquire in this process acts as a later launch.
    auto second = shell::SingleInstance::acquire(folder, [] { return std::string(); });
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->role, shell::SingleInstance::Role::HandedOver);
    EXPECT_EQ(second->reply, "Interface: http://127.0.0.1:1/#key=ab");
    EXPECT_EQ(handed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// A first copy that is frozen (stopped, or hung) still holds the lock, but its socket takes
// calls into a backlog that nobody empties. A later launch must give up within its time and
// say so, never hang.
TEST(SingleInstance, AFrozenFirstCopyIsReportedNotWaitedForForEver) {
    for (bool backlog_full : {true, false}) {
        SCOPED_TRACE(backlog_full ? "its backlog is full" : "it never replies");
        TempDir home;
        auto folder = home.path() / "data";
        std::filesystem::create_directories(folder);
        fd::Fd lock(::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(::flock(lock.fd, LOCK_EX | LOCK_NB), 0);
        fd::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        auto socket_path = (folder / "instance.sock").string();
        ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
        std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
        ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener.fd, 0), 0);
        std::vector<std::unique_ptr<fd::Fd>> queued;
        while (backlog_full) {
            auto client = std::make_unique<fd::Fd>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (::connect(client->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
            queued.push_back(std::move(client));
            ASSERT_LT(queued.size(), 100u);
        }

        auto second = shell::SingleInstance::acquire(folder, [] { return std::string(); }, std::chrono::milliseconds(300));
        ASSERT_FALSE(second);
        EXPECT_NE(second.error().find("the running copy does not answer"), std::string::npos) << second.error();
    }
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

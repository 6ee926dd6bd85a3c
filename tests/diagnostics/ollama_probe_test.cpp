// The Ollama area of the diagnostics and the acceptance check against the real port
// 127.0.0.1:11434, in a network namespace of its own: there nobody else listens on it, so
// the test decides whether something does.
#include "diagnostics/acceptance.hpp"
#include "diagnostics/diagnostics.hpp"
#include "shell/app.hpp"
#include "support/inside.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qir::diagnostics {
namespace {

constexpr const char* SUITE = "DISABLED_OllamaProbeInside";

TEST(OllamaProbe, FollowsTheOllamaPortOnALoopbackOfItsOwn) {
    auto run = test::run_inside_own_network(SUITE);
    EXPECT_EQ(test::check_inside_run(run, 1), "");
}

class DISABLED_OllamaProbeInside : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::inside(SUITE)) GTEST_SKIP() << "runs inside OllamaProbe's network namespace";
        ASSERT_TRUE(test::loopback_up()) << std::strerror(errno);
    }
    // A listener on the Ollama port; -1 when it could not be made.
    static int listen_on_ollama_port() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(OLLAMA_PORT);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
            if (fd >= 0) ::close(fd);
            return -1;
        }
        return fd;
    }

    test::TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
};

TEST_F(DISABLED_OllamaProbeInside, TheAreaAndTheCheckSayWhetherTheDaemonListens) {
    auto area = ollama_area();
    EXPECT_EQ(area["endpoint"], "http://127.0.0.1:11434");
    EXPECT_EQ(area["running"], false);
    auto off = run_acceptance(app, "ollama");
    EXPECT_FALSE(off.passed);
    EXPECT_EQ(off.actual, "running=false");

    int listener = listen_on_ollama_port();
    ASSERT_GE(listener, 0) << std::strerror(errno);
    EXPECT_EQ(ollama_area()["running"], true);
    auto on = run_acceptance(app, "ollama");
    EXPECT_EQ(result_json(on).dump(),
              R"({"id":"ollama","name":"Ollama daemon reachable","passed":true,"expected":"127.0.0.1:11434 reachable","actual":"running=true"})");

    ::close(listener);
    EXPECT_EQ(ollama_area()["running"], false);
    EXPECT_FALSE(run_acceptance(app, "ollama").passed);
}

}  // namespace
}  // namespace qir::diagnostics

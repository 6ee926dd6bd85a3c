// Senders that close their connection just as the inbound listener's read limit runs out.
// The limit's run and the end of the connection then fall in one pass of the listener's loop,
// and the limit must not touch a connection that has already ended. This program compiles the
// listener with AddressSanitizer, which stops it at the first use of freed memory.
#include "integrations/webhook_inbound.hpp"
#include "integrations/webhook_listener.hpp"
#include "integrations/webhooks.hpp"
#include "shell/app.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace qir::webhooks {
namespace {

using namespace std::chrono_literals;

int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(WebhookListenerRace, SendersClosingAtTheReadLimit) {
    test::TempDir dir;
    // Kept for the whole process: the listener's own thread announces its end through it after
    // the stop, which this test does not wait for.
    auto& app = *new shell::App(shell::Paths{dir.path(), dir.path() / "logs"});
    app.state().manage(std::make_shared<WebhookState>());
    constexpr auto READ_LIMIT = 20ms;
    ASSERT_TRUE(start_listener(app, 0, READ_LIMIT));
    const int port = nlohmann::json::parse(listener_status_json(app))["port"].get<int>();
    ASSERT_NE(port, 0);

    // Rounds of connections opened together, under the listener's bound on open ones, and
    // closed together about when their limits run out, a little earlier or later each round.
    constexpr int CONNECTIONS = 1000, PER_ROUND = 40;
    int opened = 0;
    for (int round = 0; opened < CONNECTIONS; ++round) {
        std::vector<int> senders;
        for (int i = 0; i < PER_ROUND && opened < CONNECTIONS; ++i, ++opened) {
            int fd = connect_to(port);
            ASSERT_GE(fd, 0) << "connection " << opened;
            senders.push_back(fd);
        }
        const auto offset = std::chrono::microseconds((round % 9 - 4) * 500);
        std::this_thread::sleep_for(READ_LIMIT + offset);
        for (int fd : senders) ::close(fd);
    }
    // Whatever the listener still has in hand ends before it is stopped.
    std::this_thread::sleep_for(5 * READ_LIMIT);
    stop_listener(app);
    SUCCEED() << CONNECTIONS << " connections closed at the read limit";
}

}  // namespace
}  // namespace qir::webhooks

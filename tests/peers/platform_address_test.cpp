// Every client of the account service against a base address that is plain http and not on
// this computer: in a network namespace of the test's own, a veth pair carries 10.77.0.1 and
// 10.77.0.2, and a listener on 10.77.0.2 records every connection. Each client must refuse
// before anything leaves, so the listener sees no connection at all (and so no token).
#include "account/admin.hpp"
#include "account/auth.hpp"
#include "account/auth_session.hpp"
#include "account/auth_sign_in.hpp"
#include "account/telemetry.hpp"
#include "phone/relay.hpp"
#include "phone/relay_connection.hpp"
#include "phone/relay_upkeep.hpp"
#include "protection/security_settings.hpp"
#include "shell/app.hpp"
#include "storage/memory_vault.hpp"
#include "storage/settings.hpp"
#include "support/inside.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "work/jobs.hpp"
#include "work/jobs_platform.hpp"
#include "work/jobs_view.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace qir {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* SUITE = "DISABLED_PlatformAddressInside";
constexpr const char* TOKEN = "access-token-that-must-stay-home";
constexpr const char* PEER = "10.77.0.2";

TEST(PlatformAddress, TheRuleOfTheBaseAddress) {
    struct Case {
        const char* address;
        bool safe;
    };
    const Case cases[] = {
        {"https://api.torvan.ai", true},       {"https://10.0.0.5:8443/api", true}, {"http://127.0.0.1:8000", true},
        {"http://127.9.9.9", true},            {"http://localhost:3000/", true},    {"http://[::1]:8000", true},
        {"http://10.77.0.2:8000", false},      {"http://api.torvan.ai", false},     {"http://127.0.0.1.example", false},
        {"http://localhost.example", false},   {"ws://127.0.0.1", false},           {"ftp://127.0.0.1", false},
        {"not an address", false},             {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(security_settings::is_safe_platform_address(c.address), c.safe) << c.address;
}

TEST(PlatformAddress, NoClientSendsAnythingToAPlainAddressOffThisComputer) {
    auto run = test::run_inside_own_network(SUITE);
    EXPECT_EQ(test::check_inside_run(run, 1), "");
}

// Accepts on PEER and counts connections until dropped.
class Listener {
public:
    Listener() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        ::inet_pton(AF_INET, PEER, &at.sin_addr);
        socklen_t length = sizeof at;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&at), &length) != 0)
            return;
        m_port = ntohs(at.sin_port);
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd entry{m_fd, POLLIN, 0};
                if (::poll(&entry, 1, 20) != 1) continue;
                int peer = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (peer < 0) continue;
                char head[4096];
                const ssize_t n = ::recv(peer, head, sizeof head, MSG_DONTWAIT);
                {
                    std::lock_guard guard(m_lock);
                    ++m_connections;
                    if (n > 0) m_seen.append(head, static_cast<std::size_t>(n));
                }
                ::close(peer);
            }
        });
    }
    ~Listener() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        ::close(m_fd);
    }
    int port() const { return m_port; }
    int connections() {
        std::lock_guard guard(m_lock);
        return m_connections;
    }
    std::string seen() {
        std::lock_guard guard(m_lock);
        return m_seen;
    }

private:
    int m_fd;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_lock;
    int m_connections = 0;
    std::string m_seen;
};

class DISABLED_PlatformAddressInside : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::inside(SUITE)) GTEST_SKIP() << "runs inside PlatformAddress's network namespace";
        ASSERT_TRUE(test::loopback_up());
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"ip", "link", "add", "qir0", "type", "veth", "peer", "name", "qir1"},
              {"ip", "addr", "add", "10.77.0.1/24", "dev", "qir0"},
              {"ip", "addr", "add", std::string(PEER) + "/24", "dev", "qir1"},
              {"ip", "link", "set", "qir0", "up"},
              {"ip", "link", "set", "qir1", "up"}}) {
            auto run = test::run_program(command);
            ASSERT_EQ(run.status, 0) << command.at(1) << ": " << run.errors;
        }
        test::install_memory_vault(json{{"auth.access_token", TOKEN}, {"auth.refresh_token", "refresh"}}.dump());
    }
    void TearDown() override { test::install_memory_vault(); }

    test::TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
};

TEST_F(DISABLED_PlatformAddressInside, EveryClientRefusesBeforeConnecting) {
    Listener peer;
    ASSERT_NE(peer.port(), 0);
    const std::string base = fmt::format("http://{}:{}", PEER, peer.port());
    ASSERT_TRUE(settings::write_string(app, "api_base_url", base));
    // The sentence names the address it refused, which for the admin service has its own path.
    const std::string refused = "is not encrypted (https) and not on this computer: nothing is sent to it.";

    struct Client {
        const char* name;
        std::function<std::optional<std::string>()> error;  // the failure; nothing when it reported success
    };
    auto error_of = [](const auto& result) -> std::optional<std::string> {
        if (result) return std::nullopt;
        return result.error();
    };
    const Client clients[] = {
        {"an authenticated request", [&] { return error_of(auth::api_get(app, "/api/qir/profile/")); }},
        {"sign-in", [&] { return error_of(auth::login(app, "owner@example.com", "secret password")); }},
        {"device registration", [&] { return error_of(auth::register_device(app)); }},
        {"the token refresh",
         [&]() -> std::optional<std::string> {
             auto renewed = auth::refresh_access_token(base, "refresh");
             if (renewed) return std::nullopt;
             return renewed.error().message;
         }},
        {"the platform tools", [&] { return error_of(jobs::platform_api_request(app, "GET", "/api/qir/jobs/", std::nullopt, std::nullopt)); }},
        {"the jobs list", [&] { return error_of(jobs::get_pending_jobs(app)); }},
        {"a job's cancel", [&] { return error_of(jobs::cancel_job(app, "job-1")); }},
        {"the admin service", [&] { return error_of(admin::admin_get(app, "/summary/")); }},
        {"feedback", [&] { return error_of(telemetry::send_feedback(app, "bug", "it broke")); }},
    };
    telemetry::set_base_url(base);
    for (const Client& client : clients) {
        auto error = client.error();
        ASSERT_TRUE(error) << client.name << " reported success";
        EXPECT_NE(error->find(refused), std::string::npos) << client.name << ": " << *error;
    }

    // Those that only log: the relay's key fetch and connection, the log upload, sign-out.
    relay::fetch_legacy_key(app, TOKEN);
    telemetry::record_log("error", "a line for the platform", "test");
    telemetry::flush_logs();
    EXPECT_TRUE(auth::logout(app));
    ASSERT_TRUE(settings::write_string(app, "api_base_url", base));
    test::install_memory_vault(json{{"auth.access_token", TOKEN}}.dump());
    EXPECT_EQ(relay::connect_once(app, std::stop_token{}, [] {}), relay::Attempt::ConnectFailed);

    EXPECT_EQ(peer.connections(), 0) << peer.seen();
    EXPECT_EQ(peer.seen().find(TOKEN), std::string::npos);
}

}  // namespace
}  // namespace qir

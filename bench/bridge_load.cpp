// Figures of the command bridge under load, printed by bench/bridge.sh:
//   1. throughput and p50/p99 of one command call at 1, 8, 32 and 256 kept-alive
//      connections, side by side with a minimal Node.js `http` server doing the same work;
//   2. resident memory growth after key-less POSTs of 200 MB bodies;
//   3. CPU time of the process over 10 s, without connections and with idle kept-alive ones;
//   4. p50/p99 and resident memory while 2,000 idle connections, 200 slow senders and 500
//      open event streams are held (on a process of its own).
// Usage: qir_bridge_load <qir-desktop> <node> <node_bridge_server.mjs> [seconds per point]
#include "peers/bridge_traffic.hpp"
#include "support/app_process.hpp"

#include <fmt/core.h>

#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace traffic = qir::test::traffic;

// The Node.js server, started with the same key; stopped when this goes.
class NodeServer {
public:
    NodeServer(const std::string& node, const std::string& script, const std::string& key) {
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string key_env = "KEY=" + key;
        std::vector<char*> argv = {const_cast<char*>(node.c_str()), const_cast<char*>(script.c_str()), nullptr};
        std::vector<char*> envp = {key_env.data(), nullptr};
        if (posix_spawn(&m_pid, node.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        if (line.starts_with("listening ")) m_port = std::atoi(line.c_str() + 10);
    }
    ~NodeServer() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    int port() const { return m_port; }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_port = 0;
};

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

void throughput(qir::test::AppProcess& app, NodeServer& node, std::chrono::milliseconds per_point) {
    std::puts("1. One command call (POST /ipc/is_admin_build, body {}), closed loop, kept-alive connections");
    std::puts("   connections | bridge req/s |  p50 ms |  p99 ms | node req/s |  p50 ms |  p99 ms | bridge/node");
    for (std::size_t connections : {1, 8, 32, 256}) {
        std::size_t threads = std::min<std::size_t>(connections, 4);
        auto ours = traffic::run_load(app.port(), traffic::command_request({app.port(), app.key()}, "is_admin_build"), connections,
                                      per_point, threads);
        auto theirs = traffic::run_load(node.port(), traffic::command_request({node.port(), app.key()}, "is_admin_build"),
                                        connections, per_point, threads);
        double our_rate = static_cast<double>(ours.requests) / ours.seconds;
        double their_rate = static_cast<double>(theirs.requests) / theirs.seconds;
        std::printf("   %11zu | %12.0f | %7.3f | %7.3f | %10.0f | %7.3f | %7.3f | %10.2fx%s\n", connections, our_rate, ours.p50_ms,
                    ours.p99_ms, their_rate, theirs.p50_ms, theirs.p99_ms, their_rate > 0 ? our_rate / their_rate : 0.0,
                    ours.errors + theirs.errors ? fmt::format("  ({} errors)", ours.errors + theirs.errors).c_str() : "");
        std::fflush(stdout);
    }
}

void flood(const std::string& binary) {
    qir::test::TempDir home;
    qir::test::AppProcess app(home.path(), {}, {}, qir::test::Launch{.binary = binary, .env = {}});
    if (!app.wait_ready()) {
        std::puts("4. flood: the program did not start");
        return;
    }
    traffic::Target target{app.port(), app.key()};
    auto before = traffic::resident_bytes(app.pid());
    auto idle = traffic::open_idle(app.port(), 2000);
    auto slow = traffic::open_slow_senders(app.port(), 200);
    auto streams = traffic::open_event_streams(target, 500);
    traffic::trickle(slow);
    auto held = traffic::resident_bytes(app.pid());
    auto calls = traffic::call_many(target, "is_admin_build", 1000, 8);
    traffic::trickle(slow);
    auto after = traffic::resident_bytes(app.pid());
    std::puts("4. While idle connections, slow senders and event streams are held");
    std::printf("   held: %zu idle, %zu slow senders, %zu event streams\n", idle.fds.size(), slow.fds.size(), streams.fds.size());
    std::printf("   1000 calls over 8 connections: %zu answered, %zu failed, p50 %.3f ms, p99 %.3f ms\n", calls.answered, calls.failed,
                calls.percentile(50), calls.percentile(99));
    std::printf("   resident memory: %.1f MiB before, %.1f MiB holding the flood, %.1f MiB after the calls\n", mib(before), mib(held),
                mib(after));
    std::fflush(stdout);
}

void keyless_bodies(qir::test::AppProcess& app) {
    auto before = traffic::resident_bytes(app.pid());
    int refused = 0;
    std::size_t taken = 0;
    for (int i = 0; i < 6; ++i) {
        auto result = traffic::post_huge_keyless_body(app.port(), 200u << 20, 200u << 20);
        if (result.status_before_body == 403) ++refused;
        taken += result.body_bytes_taken;
    }
    auto after = traffic::resident_bytes(app.pid());
    std::puts("2. Six key-less POSTs announcing 200 MB bodies");
    std::printf("   refused with 403 before any body byte: %d of 6; body bytes the bridge took in before cutting: %.1f MiB in all\n",
                refused, mib(taken));
    std::printf("   resident memory: %.1f MiB before, %.1f MiB after (growth %+.2f MiB)\n", mib(before), mib(after),
                mib(after) - mib(before));
    std::fflush(stdout);
}

void idle_cost(qir::test::AppProcess& app) {
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    auto measure = [&] {
        long start = traffic::cpu_ticks(app.pid());
        std::this_thread::sleep_for(10s);
        return traffic::cpu_ticks(app.pid()) - start;
    };
    long quiet = measure();
    traffic::Target target{app.port(), app.key()};
    traffic::Sockets kept;
    for (int i = 0; i < 200; ++i) {
        int fd = traffic::connect_to(app.port());
        if (fd < 0) continue;
        auto request = traffic::command_request(target, "is_admin_build");
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0 && traffic::read_response(fd).status == 200) kept.fds.push_back(fd);
        else ::close(fd);
    }
    long busy = measure();
    std::puts("3. CPU time of the whole process over 10 s (from /proc/<pid>/stat)");
    std::printf("   no connections: %ld ticks (%.2f s); %zu idle kept-alive connections: %ld ticks (%.2f s)\n", quiet,
                static_cast<double>(quiet) / static_cast<double>(ticks_per_second), kept.fds.size(), busy,
                static_cast<double>(busy) / static_cast<double>(ticks_per_second));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <qir-desktop> <node> <node_bridge_server.mjs> [seconds per point]\n", argv[0]);
        return 2;
    }
    std::string binary = argv[1];
    auto per_point = std::chrono::milliseconds(argc > 4 ? std::atoi(argv[4]) * 1000 : 5000);
    std::signal(SIGPIPE, SIG_IGN);
    auto limit = traffic::raise_open_files(16384);
    if (limit < 6000) std::printf("note: the open-file limit is %zu; the flood needs about 6000\n", limit);

    qir::test::TempDir home;
    qir::test::AppProcess app(home.path(), {}, {}, qir::test::Launch{.binary = binary, .env = {}});
    if (!app.wait_ready()) {
        std::fprintf(stderr, "qir-desktop did not start:\n%s\n", app.output().c_str());
        return 1;
    }
    NodeServer node(argv[2], argv[3], app.key());
    if (node.port() == 0) {
        std::fprintf(stderr, "the Node.js server did not start\n");
        return 1;
    }
    std::printf("bridge: %s (pid %d); node: %s (pid %d); %u cores\n\n", binary.c_str(), static_cast<int>(app.pid()), argv[2],
                static_cast<int>(node.pid()), std::thread::hardware_concurrency());
    std::fflush(stdout);
    throughput(app, node, per_point);
    keyless_bodies(app);
    idle_cost(app);
    flood(binary);
    return 0;
}

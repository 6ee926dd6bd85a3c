#include "support/xvfb.hpp"

#include "support/run_program.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qir::test {
namespace {

constexpr int STARTUP_TIMEOUT_MS = 15000;

std::string find_in_path(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        auto end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return {};
}

}  // namespace

Result<std::unique_ptr<Xvfb>> Xvfb::start(const std::string& screen, const std::vector<std::string>& extra) {
    std::string binary = find_in_path("Xvfb");
    if (binary.empty()) return fail("Xvfb is not installed (Debian package xvfb)");

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(fmt::format("pipe: {}", std::strerror(errno)));
    std::string fd_arg = std::to_string(fds[1]);
    std::vector<const char*> argv = {binary.c_str(), "-displayfd", fd_arg.c_str(), "-screen", "0", screen.c_str(),
                                     "-nolisten", "tcp", "-noreset"};
    for (const auto& arg : extra) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return fail(fmt::format("fork: {}", std::strerror(errno)));
    }
    if (pid == 0) {
        // Only async-signal-safe calls until exec. The server must not outlive a test
        // process that crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(126);
        ::fcntl(fds[1], F_SETFD, 0);  // the write end crosses exec
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, STDIN_FILENO);
            ::dup2(devnull, STDOUT_FILENO);
            ::dup2(devnull, STDERR_FILENO);
        }
        ::execv(argv[0], const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    ::close(fds[1]);

    // The server writes its display number once it accepts connections.
    std::string number;
    bool done = false;
    while (!done) {
        pollfd p{fds[0], POLLIN, 0};
        int ready = ::poll(&p, 1, STARTUP_TIMEOUT_MS);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buf[32];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        number.append(buf, static_cast<std::size_t>(n));
        done = number.find('\n') != std::string::npos;
    }
    ::close(fds[0]);
    if (!done) {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return fail("Xvfb did not start");
    }
    number.erase(number.find('\n'));
    return std::unique_ptr<Xvfb>(new Xvfb(pid, ":" + number));
}

Result<std::unique_ptr<Xvfb>> Xvfb::start_private(const std::string& screen) {
    constexpr int FIRST = 5000, NUMBERS = 4000, ATTEMPTS = 50;
    std::string why;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        int number = FIRST + (static_cast<int>(::getpid()) * 7 + attempt * 131) % NUMBERS;
        auto server = start(screen, {":" + std::to_string(number)});
        if (server) return server;
        why = server.error();
    }
    return fail(fmt::format("no private display number was free: {}", why));
}

namespace {

void end_and_wait(pid_t pid, int signal) {
    ::kill(pid, signal);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

Xvfb::~Xvfb() {
    if (m_pid > 0) end_and_wait(m_pid, SIGTERM);
}

void Xvfb::kill_now() {
    if (m_pid > 0) end_and_wait(m_pid, SIGKILL);
    m_pid = -1;
}

bool window_manager_ready(const std::string& display) {
    auto listed = run_program({"xprop", "-root", "_NET_CLIENT_LIST"}, {{"DISPLAY", display}});
    return listed.status == 0 && listed.output.starts_with("_NET_CLIENT_LIST(WINDOW)");
}

Result<const Xvfb*> Xvfb::shared() {
    static std::mutex mutex;
    static Xvfb* server = nullptr;  // never destroyed: see the header
    static std::string error;
    std::lock_guard lock(mutex);
    if (!server && error.empty()) {
        auto started = start();
        if (!started) {
            error = started.error();
        } else {
            server = started->release();
            ::setenv("DISPLAY", server->display().c_str(), 1);
        }
    }
    if (!server) return fail(error);
    return server;
}

}  // namespace qir::test

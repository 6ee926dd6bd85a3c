#include "core/child_run.hpp"

#include "core/fd.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qir::child_run {
namespace {

using fd::Fd;

std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> vars;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [name, value] : overrides)
            if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') replaced = true;
        if (!replaced) vars.emplace_back(entry);
    }
    for (const auto& [name, value] : overrides) vars.push_back(name + "=" + value);
    return vars;
}

}  // namespace

Outcome run(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::pair<std::string, std::string>>& env, std::chrono::milliseconds limit) {
    Outcome outcome;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return outcome;
    Fd read_end(pipe_fds[0]);
    Fd write_end(pipe_fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.fd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = merged_environment(env);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    write_end.reset();
    if (rc != 0) return outcome;
    outcome.started = true;

    // The kernel keeps the time limit, so no clock is read here.
    Fd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
    if (timer.fd >= 0) {
        itimerspec spec{};
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit);
        spec.it_value.tv_sec = secs.count();
        spec.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(limit - secs).count();
        ::timerfd_settime(timer.fd, 0, &spec, nullptr);
    }
    bool timed_out = false;
    char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{read_end.fd, POLLIN, 0}, {timer.fd, POLLIN, 0}};
        int n = ::poll(fds, timer.fd >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (timer.fd >= 0 && (fds[1].revents & POLLIN)) {
            timed_out = true;
            break;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            auto got = ::read(read_end.fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            outcome.out.append(buffer, static_cast<std::size_t>(got));
        }
    }
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!timed_out && WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
    return outcome;
}

std::vector<std::string> trimmed_lines(const std::string& text) {
    std::string clean = unicode::lossy_utf8(text);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= clean.size()) {
        std::size_t end = clean.find('\n', start);
        if (end == std::string::npos) end = clean.size();
        std::string_view line = util::trim_ascii(std::string_view(clean).substr(start, end - start));
        if (!line.empty()) lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace qir::child_run

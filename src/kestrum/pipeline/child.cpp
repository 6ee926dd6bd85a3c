// The children of the pipeline bridge: pipeline jobs and project commands share how a child
// starts, how its output becomes lines, how it is cancelled and how nothing of it is left.
#include "kestrum/pipeline/child.hpp"

#include "core/fd.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "kestrum/pipeline/bridge.hpp"
#include "kestrum/project_commands/approvals.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "protection/fs_scope.hpp"
#include "rt/runtime.hpp"
#include "storage/settings.hpp"

#include <fmt/core.h>

#include <algorithm>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qir::kestrum::pipeline {
namespace {

namespace fs = std::filesystem;

constexpr const char* START_FAILED = "Couldn't start {}: {}";
constexpr const char* CHECKS_UNFINISHED = "Refused: the checks before the run did not finish ({}).";
constexpr const char* PINS_SETTING = "kestrum_command_pins";

// Splits one stream into lines: a carriage return or a line feed ends one, a line is kept to
// CHILD_LINE_MAX_BYTES while it is assembled (so a child writing without line breaks cannot
// grow memory) and to CHILD_LINE_MAX_CHARS characters when it is passed on, and empty lines
// (also the one between a carriage return and a line feed) are never passed on.
class LineSplitter {
public:
    void feed(std::string_view data, const LineSink& emit) {
        while (!data.empty()) {
            std::size_t end = data.find_first_of("\r\n");
            std::string_view piece = data.substr(0, end);
            if (m_pending.size() < CHILD_LINE_MAX_BYTES) m_pending.append(piece.substr(0, CHILD_LINE_MAX_BYTES - m_pending.size()));
            if (end == std::string_view::npos) return;
            flush(emit);
            data.remove_prefix(end + 1);
        }
    }

    // The last line when the stream ended without a line break.
    void finish(const LineSink& emit) { flush(emit); }

private:
    void flush(const LineSink& emit) {
        if (m_pending.empty()) return;
        std::string text = unicode::lossy_utf8(m_pending);
        m_pending.clear();
        emit(std::string(unicode::first_chars(text, CHILD_LINE_MAX_CHARS)));
    }

    std::string m_pending;
};

std::vector<std::string> child_environment(const ChildCommand& command) {
    const std::pair<std::string, std::string> added[] = {{"NO_COLOR", "1"}, {"TERM", "dumb"}, {"PATH", job_path(command.program, home_or_here())}};
    auto named = [](std::string_view entry, std::string_view name) {
        return entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=';
    };
    std::vector<std::string> vars;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool dropped = std::ranges::any_of(command.removed_env, [&](const std::string& name) { return named(entry, name); });
        for (const auto& [name, value] : added)
            if (named(entry, name)) dropped = true;
        if (!dropped) vars.emplace_back(entry);
    }
    for (const auto& [name, value] : added) vars.push_back(name + "=" + value);
    return vars;
}

// Spawns the program with its output on two pipes, in a process group of its own.
Result<pid_t> spawn_child(const ChildCommand& command, int out_fd, int err_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    posix_spawn_file_actions_addchdir_np(&actions, command.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The application ignores SIGPIPE for its sockets; the child gets the usual dispositions.
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv_text{command.program.string()};
    argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = child_environment(command);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(util::os_error_text(rc));
    return pid;
}

}  // namespace

Result<ChildExit> run_child(const ChildCommand& command, const LineSink& sink, std::stop_token stop) {
    auto start_failed = [&](int error) { return fail(fmt::format(START_FAILED, repo::display_path(command.program), util::os_error_text(error))); };
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return start_failed(errno);
    fd::Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return start_failed(errno);
    fd::Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
    fd::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.fd < 0) return start_failed(errno);

    auto spawned = spawn_child(command, out_write.fd, err_write.fd);
    out_write.reset();
    err_write.reset();
    if (!spawned) return fail(fmt::format(START_FAILED, repo::display_path(command.program), spawned.error()));
    pid_t pid = *spawned;
    lock_child_groups()->insert(pid);
    // Tells the leader's exit apart from the end of its output, which a grandchild may hold open.
    fd::Fd leader(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    std::stop_callback on_cancel(stop, [fd = wake.fd] {
        std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);  // a wake already pending is as good
    });

    ChildExit end;
    LineSplitter splitters[2];
    pollfd fds[4] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}, {leader.fd, POLLIN, 0}};
    bool leader_exited = leader.fd < 0;  // without a pidfd the end of the output stands for it
    std::optional<rt::SteadyTime> drain_until;
    char buffer[8192];
    for (;;) {
        bool output_open = fds[0].fd >= 0 || fds[1].fd >= 0;
        if (!output_open && leader_exited) break;
        // After the exit, lines still on their way are read for a while on the process
        // clock; a process the program left behind may hold the pipes open for ever.
        if (drain_until && rt::clock().steady_now() >= *drain_until) break;
        if (::poll(fds, 4, drain_until ? 20 : -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Cancellation comes before any output that is ready at the same moment.
        if (fds[2].revents & POLLIN) {
            end.cancelled = true;
            ::kill(-pid, SIGKILL);
            break;
        }
        if (fds[3].fd >= 0 && (fds[3].revents & (POLLIN | POLLHUP))) {
            // The leader stays unreaped until the group is killed below, so the group id
            // cannot pass to another program meanwhile.
            leader_exited = true;
            fds[3].fd = -1;
            drain_until = rt::clock().steady_now() + CHILD_DRAIN_AFTER_EXIT;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            auto got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                splitters[i].finish(sink);
                fds[i].fd = -1;
                continue;
            }
            splitters[i].feed(std::string_view(buffer, static_cast<std::size_t>(got)), sink);
        }
    }
    // What the program left running in its group goes with it; then the leader is reaped.
    ::kill(-pid, SIGKILL);
    int status = 0;
    int waited = 0;
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    int wait_error = errno;
    lock_child_groups()->erase(pid);
    if (end.cancelled) {
        sink(CHILD_CANCELLED_LINE);
        return end;
    }
    if (waited < 0) return fail(util::os_error_text(wait_error));
    if (WIFEXITED(status)) end.code = WEXITSTATUS(status);
    return end;
}

Result<ChildExit> run_project_command(shell::App& app, const std::string& workspace, const fs::path& run_folder, const std::string& key,
                                      const LineSink& sink, std::stop_token stop) {
    // Read now, immediately before the checks, so each run is held to what is stored at this moment.
    project_commands::RunRequest request{workspace, fs_scope::allowed_roots(app), settings::get_string(app, PINS_SETTING), run_folder, key};
    auto prepared = rt::on_blocking_pool([request = std::move(request)] { return project_commands::prepare_run(request); });
    if (!prepared) return fail(fmt::format(CHECKS_UNFINISHED, prepared.error()));
    if (!*prepared) return fail((*prepared).error());
    const project_commands::RunSpec& spec = **prepared;
    // Code the builder has just written runs here: it gets none of the user's tokens.
    ChildCommand command{.program = spec.program, .args = spec.args, .cwd = spec.cwd,
                         .removed_env = {std::begin(TOKEN_VARIABLES), std::end(TOKEN_VARIABLES)}};
    return run_child(command, sink, stop);
}

}  // namespace qir::kestrum::pipeline

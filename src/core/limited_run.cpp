#include "core/limited_run.hpp"

#include "core/fd.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string_view>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qir::limited_run {
namespace {

using fd::Fd;

constexpr const char* TIMED_OUT = "timed out after {} s";
constexpr const char* LEFT_OUT = "\n[… {} bytes left out: the output passed the limit of {} bytes …]\n";
// Only where the kernel gives no pidfd is the exit asked on a tick.
constexpr int FALLBACK_TICK_MS = 5;
constexpr std::chrono::seconds GRACE{2};
constexpr std::size_t READ_SIZE = 64u << 10;
// Reads of one output per wake, so that a child that never stops printing still lets the
// limits and the other output be seen.
constexpr int READS_PER_WAKE = 16;

// One output as it is kept: its first bytes, and a window of its last ones once it passes
// the limit.
class KeptOutput {
public:
    explicit KeptOutput(std::size_t limit) : m_tail_limit(std::min(OUTPUT_TAIL, limit / 2)), m_head_limit(limit - m_tail_limit) {}
    // Only the first `limit` bytes, with no line after them.
    static KeptOutput first_bytes(std::size_t limit) {
        KeptOutput kept(limit);
        kept.m_head_limit = limit;
        kept.m_tail_limit = 0;
        kept.m_counted_only = true;
        return kept;
    }

    void add(std::string_view bytes) {
        m_seen += bytes.size();
        if (m_counted_only) bytes = bytes.substr(0, m_head_limit - std::min(m_head.size(), m_head_limit));
        std::size_t to_head = std::min(bytes.size(), m_head_limit - std::min(m_head.size(), m_head_limit));
        m_head.append(bytes.substr(0, to_head));
        bytes.remove_prefix(to_head);
        if (bytes.empty()) return;
        m_past_head += bytes.size();
        m_tail.append(bytes);
        // Trimmed in steps, so each byte is moved a bounded number of times.
        if (m_tail.size() > 2 * m_tail_limit + READ_SIZE) m_tail.erase(0, m_tail.size() - m_tail_limit);
    }
    void clear() {
        m_head.clear();
        m_tail.clear();
        m_past_head = 0;
        m_seen = 0;
    }
    // Every byte added, those not kept included.
    std::uint64_t seen() const { return m_seen; }

    // The kept bytes as UTF-8 text; the head is handed over, not copied, when it is valid.
    std::string text() && {
        if (m_tail.size() > m_tail_limit) m_tail.erase(0, m_tail.size() - m_tail_limit);
        std::uint64_t left_out = m_past_head - m_tail.size();
        if (left_out > 0) m_head += fmt::format(LEFT_OUT, left_out, m_head_limit + m_tail_limit);
        m_head += m_tail;
        m_tail = {};
        if (unicode::valid_utf8(m_head)) return std::move(m_head);
        return unicode::lossy_utf8(m_head);
    }

private:
    std::size_t m_tail_limit;
    std::size_t m_head_limit;
    std::string m_head;
    std::string m_tail;
    std::uint64_t m_past_head = 0;
    std::uint64_t m_seen = 0;
    bool m_counted_only = false;
};

// A descriptor that becomes readable when the child exits; none where the kernel has none.
Fd exit_watch(pid_t pid) { return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

bool names(std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

std::vector<std::string> child_environment(const Command& command) {
    std::vector<std::string> vars;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto dropped = [&](std::string_view name) { return names(entry, name); };
        if (std::ranges::any_of(command.removed_env, dropped)) continue;
        if (std::ranges::any_of(command.env, [&](const auto& pair) { return names(entry, pair.first); })) continue;
        vars.emplace_back(entry);
    }
    for (std::size_t i = 0; i < command.env.size(); ++i) {
        const auto& [name, value] = command.env[i];
        bool set_again = std::any_of(command.env.begin() + static_cast<std::ptrdiff_t>(i) + 1, command.env.end(),
                                     [&](const auto& later) { return later.first == name; });
        if (!set_again) vars.push_back(name + "=" + value);
    }
    return vars;
}

// The kernel keeps the limits, so this layer reads no clock of its own.
Fd armed_timer(std::chrono::seconds after) {
    Fd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
    if (timer.fd >= 0) {
        itimerspec spec{};
        spec.it_value.tv_sec = std::max<long>(after.count(), 0);
        if (spec.it_value.tv_sec == 0) spec.it_value.tv_nsec = 1;  // zero would disarm it
        ::timerfd_settime(timer.fd, 0, &spec, nullptr);
    }
    return timer;
}

// Owns the spawn's attribute and action objects for the length of one start.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// A child that exits before reading all its input must not end this process with SIGPIPE:
// the signal is held back for this thread and taken out if it came.
ssize_t write_held_back(int fd, std::string_view bytes) {
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    auto wrote = ::write(fd, bytes.data(), bytes.size());
    int error = errno;
    if (wrote < 0 && error == EPIPE) {
        timespec none{};
        (void)::sigtimedwait(&pipe_signal, nullptr, &none);  // takes the SIGPIPE the write raised; none pending is as good
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return wrote;
}

}  // namespace

Command& Command::set_env(std::string name, std::string value) {
    std::erase(removed_env, name);
    env.emplace_back(std::move(name), std::move(value));
    return *this;
}

Command& Command::remove_env(std::string name) {
    std::erase_if(env, [&](const auto& pair) { return pair.first == name; });
    removed_env.push_back(std::move(name));
    return *this;
}

Result<ProcessResult> run_with_limit(const Command& command, std::optional<std::chrono::seconds> limit) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(util::os_error_text(errno));
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(util::os_error_text(errno));
    Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

    Fd in_read, in_write;
    if (command.input) {
        int in_pipe[2];
        if (::pipe2(in_pipe, O_CLOEXEC) != 0) return fail(util::os_error_text(errno));
        in_read = Fd(in_pipe[0]);
        in_write = Fd(in_pipe[1]);
        ::fcntl(in_write.fd, F_SETFL, ::fcntl(in_write.fd, F_GETFL) | O_NONBLOCK);
    }

    SpawnSetup setup;
    if (command.input) posix_spawn_file_actions_adddup2(&setup.actions, in_read.fd, 0);
    else posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (command.discard_output) {
        posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&setup.actions, out_write.fd, 1);
        posix_spawn_file_actions_adddup2(&setup.actions, err_write.fd, 2);
    }
    if (command.folder) posix_spawn_file_actions_addchdir_np(&setup.actions, command.folder->c_str());
    // The child leads a group of its own, so the limit reaches whatever it starts (ssh, git's
    // credential helpers and remote programs). The runtime's threads may block or ignore
    // signals; the child starts with the defaults.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_text{command.program};
    argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = child_environment(command);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    out_write.reset();
    err_write.reset();
    in_read.reset();
    if (rc != 0) return fail(util::os_error_text(rc));

    Fd deadline = limit ? armed_timer(*limit) : Fd();
    Fd exit_fd = exit_watch(pid);
    Fd grace;
    KeptOutput kept[2] = {command.stdout_limit ? KeptOutput::first_bytes(*command.stdout_limit) : KeptOutput(command.output_limit),
                          KeptOutput(command.output_limit)};
    bool open[2] = {!command.discard_output, !command.discard_output};
    if (command.discard_output) {
        out_read.reset();
        err_read.reset();
    }
    for (const Fd* output : {&out_read, &err_read})
        if (output->fd >= 0) ::fcntl(output->fd, F_SETFL, ::fcntl(output->fd, F_GETFL) | O_NONBLOCK);
    std::string_view unwritten = command.input ? std::string_view(*command.input) : std::string_view();
    if (command.input && unwritten.empty()) in_write.reset();
    bool exited = false;
    int status = 0;
    auto buffer = std::make_unique<char[]>(READ_SIZE);
    for (;;) {
        pollfd fds[6] = {{open[0] ? out_read.fd : -1, POLLIN, 0},
                         {open[1] ? err_read.fd : -1, POLLIN, 0},
                         {exited ? -1 : deadline.fd, POLLIN, 0},
                         {grace.fd, POLLIN, 0},
                         {in_write.fd, POLLOUT, 0},
                         {exited ? -1 : exit_fd.fd, POLLIN, 0}};
        if (::poll(fds, 6, exit_fd.fd >= 0 ? -1 : FALLBACK_TICK_MS) < 0 && errno != EINTR) return fail(util::os_error_text(errno));
        if (in_write.fd >= 0 && (fds[4].revents & (POLLOUT | POLLERR | POLLHUP))) {
            auto wrote = write_held_back(in_write.fd, unwritten);
            if (wrote > 0) unwritten.remove_prefix(static_cast<std::size_t>(wrote));
            // A child that stopped reading gets no more: the input ends there.
            if (unwritten.empty() || (wrote < 0 && errno != EINTR && errno != EAGAIN)) in_write.reset();
        }
        for (int i = 0; i < 2; ++i) {
            if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            for (int reads = 0; reads < READS_PER_WAKE; ++reads) {
                auto got = ::read(fds[i].fd, buffer.get(), READ_SIZE);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0 && errno == EAGAIN) break;
                if (got <= 0) {
                    open[i] = false;
                    break;
                }
                kept[i].add(std::string_view(buffer.get(), static_cast<std::size_t>(got)));
            }
        }
        if (!exited && (fds[2].revents & POLLIN)) {
            ::killpg(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return fail(fmt::format(TIMED_OUT, limit->count()));
        }
        if (!exited && (exit_fd.fd < 0 || (fds[5].revents & POLLIN))) {
            pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done < 0 && errno != EINTR) return fail(util::os_error_text(errno));
            if (done == pid) {
                exited = true;
                grace = armed_timer(GRACE);
            }
        }
        if (exited && !open[0] && !open[1]) break;
        if (exited && (fds[3].revents & POLLIN)) {
            // Something the child left behind still holds an output: that output tells nothing sure.
            for (int i = 0; i < 2; ++i)
                if (open[i]) kept[i].clear();
            break;
        }
    }
    ProcessResult result;
    result.stdout_bytes = kept[0].seen();
    result.stdout_text = std::move(kept[0]).text();
    result.stderr_text = std::move(kept[1]).text();
    result.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

}  // namespace qir::limited_run

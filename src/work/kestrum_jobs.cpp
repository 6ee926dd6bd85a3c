// The background pipeline jobs of this session: their registry and the runner of one job.
#include "work/kestrum_jobs.hpp"

#include "core/fd.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "kestrum/kestrum_verbs.hpp"
#include "kestrum/lite_git.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "storage/audit.hpp"
#include "work/tasks.hpp"

#include <fmt/core.h>

#include <atomic>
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

namespace qir::kestrum_jobs {
namespace {

constexpr std::string_view JOB_LOG = "qir_desktop_lib::kestrum_verbs";
constexpr const char* JOB_CANCELLED_LINE = "[QIR] job cancelled: the kestrum process and its children were stopped";
constexpr const char* SUMMARY_FINISHED = "`{}` finished in {}.";
constexpr const char* SUMMARY_EXITED = "`{}` exited with code {}.";
constexpr const char* SUMMARY_CANCELLED = "`{}` was cancelled; its processes were stopped.";
constexpr const char* SUMMARY_WITH_TAIL = "{}\n\nLast lines:\n{}";
constexpr const char* START_FAILED = "Couldn't start {}: {}";
constexpr const char* AUDIT_ACTION = "kestrum_job";
constexpr const char* AUDIT_DETAIL = "{} in {}";
constexpr const char* AUDIT_OUTCOME = "{} (exit {})";
constexpr const char* START_FAILED_LOG = "[kestrum] couldn't start job {}: {}";

// Splits one stream into lines: a carriage return or a line feed ends one, a line is kept to
// JOB_LINE_MAX_BYTES while it is assembled (so a child writing without line breaks cannot
// grow memory) and to JOB_LINE_MAX_CHARS characters when it is passed on, and empty lines
// (also the one between a carriage return and a line feed) are never passed on.
class LineSplitter {
public:
    template <class Emit>
    void feed(std::string_view data, Emit&& emit) {
        while (!data.empty()) {
            std::size_t end = data.find_first_of("\r\n");
            std::string_view piece = data.substr(0, end);
            if (m_pending.size() < JOB_LINE_MAX_BYTES) m_pending.append(piece.substr(0, JOB_LINE_MAX_BYTES - m_pending.size()));
            if (end == std::string_view::npos) return;
            flush(emit);
            data.remove_prefix(end + 1);
        }
    }

    // The last line when the stream ended without a line break.
    template <class Emit>
    void finish(Emit&& emit) {
        flush(emit);
    }

private:
    template <class Emit>
    void flush(Emit& emit) {
        if (m_pending.empty()) return;
        std::string text = unicode::lossy_utf8(m_pending);
        m_pending.clear();
        emit(std::string(unicode::first_chars(text, JOB_LINE_MAX_CHARS)));
    }

    std::string m_pending;
};

struct JobEnd {
    bool cancelled = false;
    std::optional<std::int32_t> exit;
    std::optional<std::string> start_error;
};

std::vector<std::string> job_environment(const std::filesystem::path& program) {
    const std::pair<std::string, std::string> added[] = {
        {"NO_COLOR", "1"}, {"TERM", "dumb"}, {"PATH", kestrum_verbs::job_path(program, kestrum_verbs::home_dir())}};
    std::vector<std::string> vars;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [name, value] : added)
            if (entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=') replaced = true;
        if (!replaced) vars.emplace_back(entry);
    }
    for (const auto& [name, value] : added) vars.push_back(name + "=" + value);
    return vars;
}

// Spawns the job's program with its output on two pipes, in a process group of its own.
Result<pid_t> spawn_job(const KestrumJobSpec& request, int out_fd, int err_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    posix_spawn_file_actions_addchdir_np(&actions, request.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The application ignores SIGPIPE for its sockets; the job gets the usual dispositions.
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv_text{request.program.string()};
    argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = job_environment(request.program);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, request.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(util::os_error_text(rc));
    return pid;
}

// Reads both streams line by line until the job is over: its output has ended and its
// program has exited, or the token was cancelled. Kills the group in either case.
JobEnd run_process(const KestrumJobSpec& request, std::stop_token stop, tasks::JobOutputContext& context) {
    JobEnd end;
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        end.start_error = util::os_error_text(errno);
        return end;
    }
    fd::Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        end.start_error = util::os_error_text(errno);
        return end;
    }
    fd::Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
    fd::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.fd < 0) {
        end.start_error = util::os_error_text(errno);
        return end;
    }

    auto spawned = spawn_job(request, out_write.fd, err_write.fd);
    out_write.reset();
    err_write.reset();
    if (!spawned) {
        end.start_error = spawned.error();
        return end;
    }
    pid_t pid = *spawned;
    kestrum_verbs::lock_child_groups()->insert(pid);
    // Tells the leader's exit apart from the end of its output, which a grandchild may hold open.
    fd::Fd leader(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    std::stop_callback on_cancel(stop, [fd = wake.fd] {
        std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    });

    LineSplitter splitters[2];
    auto emit = [&context](std::string line) { tasks::on_kestrum_job_output(context, line); };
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
            drain_until = rt::clock().steady_now() + JOB_DRAIN_AFTER_EXIT;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            auto got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                splitters[i].finish(emit);
                fds[i].fd = -1;
                continue;
            }
            splitters[i].feed(std::string_view(buffer, static_cast<std::size_t>(got)), emit);
        }
    }
    // What the program left running in its group goes with it; then the leader is reaped.
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    kestrum_verbs::lock_child_groups()->erase(pid);
    if (!end.cancelled && WIFEXITED(status)) end.exit = WEXITSTATUS(status);
    return end;
}

std::string join_lines(const std::deque<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        if (!text.empty()) text.push_back('\n');
        text += line;
    }
    return text;
}

// Rust-style debug escaping of one argument, inside double quotes.
std::string quoted_argument(std::string_view arg) {
    std::string out = "\"";
    for (std::size_t at = 0; at < arg.size();) {
        std::size_t begin = at;
        auto cp = unicode::next_code_point(arg, at);
        if (!cp) {
            out += "\\u{fffd}";
            continue;
        }
        switch (*cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (*cp < 0x20 || *cp == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*cp));
                else
                    out.append(arg.substr(begin, at - begin));
        }
    }
    out.push_back('"');
    return out;
}

bool holds_white_space(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        auto cp = unicode::next_code_point(text, at);
        if (cp && unicode::is_white_space(*cp)) return true;
    }
    return false;
}

}  // namespace

JobRegistryGuard lock_job_registry() {
    // Never destroyed, as the child groups: runners may still report while the process exits.
    static auto* jobs = new Locked<KestrumJobRegistry>;
    return jobs->lock();
}

std::uint64_t next_job_sequence() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

std::string display_command_line(const std::vector<std::string>& args) {
    std::string text = "kestrum";
    for (const auto& arg : args) {
        text.push_back(' ');
        text += arg.empty() || holds_white_space(arg) ? quoted_argument(arg) : arg;
    }
    return text;
}

void run_kestrum_job(shell::App& app, const std::string& task_id, KestrumJobSpec request, std::stop_source token) {
    tasks::JobOutputContext context{task_id, {}, &app, rt::clock().steady_now() - std::chrono::seconds(1)};
    const std::string command = display_command_line(request.args);
    JobEnd end = run_process(request, token.get_token(), context);

    std::string status;
    std::string summary;
    if (end.start_error) {
        log::warn(JOB_LOG, START_FAILED_LOG, task_id, *end.start_error);
        status = "failed";
        summary = fmt::format(START_FAILED, lite_git::display_path(request.program), *end.start_error);
    } else {
        std::string sentence;
        if (end.cancelled) {
            tasks::on_kestrum_job_output(context, JOB_CANCELLED_LINE);
            status = "cancelled";
            sentence = fmt::format(SUMMARY_CANCELLED, command);
        } else if (end.exit == 0) {
            status = "completed";
            sentence = fmt::format(SUMMARY_FINISHED, command, lite_git::display_path(request.cwd));
        } else {
            status = "failed";
            sentence = fmt::format(SUMMARY_EXITED, command, end.exit ? std::to_string(*end.exit) : "?");
        }
        summary = fmt::format(SUMMARY_WITH_TAIL, sentence, join_lines(context.tail));
    }
    tasks::set_kestrum_job_state(task_id, status, end.exit);
    audit::record_deferred(app, AUDIT_ACTION, request.tool, fmt::format(AUDIT_DETAIL, command, lite_git::display_path(request.cwd)),
                           fmt::format(AUDIT_OUTCOME, status, end.exit ? std::to_string(*end.exit) : "none"));
    tasks::complete_task(app, task_id, status, summary, "");
    if (auto state = tasks::task_manager_state(app)) (void)tasks::remove_cancel_token(*state, task_id);
}

}  // namespace qir::kestrum_jobs

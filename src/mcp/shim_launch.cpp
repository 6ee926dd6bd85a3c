#include "mcp/shim_launch.hpp"

#include "core/unicode.hpp"
#include "core/util.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qir::shim_launch {
namespace {

constexpr const char* ALREADY_REFUSED = "this launch was already refused; not started";
constexpr const char* BYPASSED = "internal error: an argument for '{}' bypassed the Windows launcher; not started";
constexpr const char* NOT_UNICODE = "argument is not valid Unicode: {}";
constexpr const char* PERCENT =
    "Refused to start '{}': an argument contains '%', which cmd.exe on Windows would expand as an environment variable. Remove the "
    "'%' (rename the folder or file) and try again.";
constexpr const char* LINE_BREAK = "Refused to start '{}': an argument contains a line break, which cmd.exe on Windows would cut the command at.";
constexpr const char* QUOTE_MIX =
    "Refused to start '{}': an argument mixes a double quote with '{}', which cmd.exe on Windows would run as a command. Remove the quote "
    "or the '{}'.";

// The argument quoting of the Microsoft C runtime.
std::string msvc_quote(const std::string& text) {
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : text) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(2 * backslashes + 1, '\\');
            out += '"';
        } else {
            out.append(backslashes, '\\');
            out += c;
        }
        backslashes = 0;
    }
    out.append(2 * backslashes, '\\');
    out += '"';
    return out;
}

std::string escaped_debug(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') out += static_cast<char>(c);
        else out += fmt::format("\\x{:02x}", c);
    }
    return out + "\"";
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

LaunchCommand LaunchCommand::direct(std::string program) {
    LaunchCommand launch;
    launch.m_args.push_back(program);
    launch.m_program = std::move(program);
    return launch;
}

LaunchCommand LaunchCommand::shim(std::string program) {
    LaunchCommand launch = direct("cmd.exe");
    launch.m_args.push_back("/c");
    launch.m_shim_program = std::move(program);
    return launch;
}

LaunchCommand& LaunchCommand::arg(std::string text) {
    if (m_shim_program) m_shim_args.push_back(std::move(text));
    else m_args.push_back(std::move(text));
    return *this;
}

LaunchCommand& LaunchCommand::env(std::string name, std::string value) {
    m_env_changes.emplace_back(std::move(name), std::move(value));
    return *this;
}

LaunchCommand& LaunchCommand::env_remove(std::string name) {
    m_env_changes.emplace_back(std::move(name), std::nullopt);
    return *this;
}

LaunchCommand& LaunchCommand::env_clear() {
    m_env_cleared = true;
    m_env_changes.clear();
    return *this;
}

LaunchCommand& LaunchCommand::kill_on_drop(bool on) {
    m_kill_on_drop = on;
    return *this;
}

LaunchCommand& LaunchCommand::current_dir(std::string folder) {
    m_current_dir = std::move(folder);
    return *this;
}

std::vector<std::string> LaunchCommand::environment() const {
    std::vector<std::pair<std::string, std::string>> vars;
    if (!m_env_cleared)
        for (char** entry = environ; entry && *entry; ++entry) {
            std::string_view text(*entry);
            std::size_t eq = text.find('=');
            if (eq == std::string_view::npos || eq == 0) continue;
            vars.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
        }
    for (const auto& [name, value] : m_env_changes) {
        std::erase_if(vars, [&](const auto& var) { return var.first == name; });
        if (value) vars.emplace_back(name, *value);
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

std::optional<std::string> LaunchCommand::env_value(const std::string& name) const {
    for (const std::string& entry : environment())
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') return entry.substr(name.size() + 1);
    return std::nullopt;
}

std::vector<std::string> LaunchCommand::set_names() const {
    std::vector<std::string> names;
    for (const auto& [name, value] : m_env_changes)
        if (value && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    return names;
}

Result<void> finalize_cmd_shim(LaunchCommand& launch) {
    if (launch.m_refused) return fail(ALREADY_REFUSED);
    std::optional<std::string> program = std::exchange(launch.m_shim_program, std::nullopt);
    if (!program) return {};
    launch.m_refused = true;
    if (launch.m_args.size() > 2) return fail(fmt::format(BYPASSED, *program));
    std::vector<std::string> args = std::exchange(launch.m_shim_args, {});
    for (const std::string& arg : args)
        if (!unicode::valid_utf8(arg)) return fail(fmt::format(NOT_UNICODE, escaped_debug(arg)));
    std::vector<std::string> items{*program};
    items.insert(items.end(), args.begin(), args.end());
    for (const std::string& item : items) {
        if (item.find('%') != std::string::npos) return fail(fmt::format(PERCENT, *program));
        if (item.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return fail(fmt::format(LINE_BREAK, *program));
    }
    std::string line;
    for (const std::string& item : items) line += (line.empty() ? "" : " ") + msvc_quote(item);
    bool quoted = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (!quoted && std::string_view("&|<>^()").find(c) != std::string_view::npos) return fail(fmt::format(QUOTE_MIX, *program, c, c));
    }
    launch.m_shim_line = "\"" + line + "\"";
    launch.m_refused = false;
    return {};
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        this->~Child();
        m_pid = std::exchange(other.m_pid, -1);
        m_reaped = other.m_reaped;
        m_kill_on_drop = other.m_kill_on_drop;
        m_stdin = std::exchange(other.m_stdin, -1);
        m_stdout = std::exchange(other.m_stdout, -1);
        m_stderr = std::exchange(other.m_stderr, -1);
    }
    return *this;
}

Child::~Child() {
    close_fd(m_stdin);
    close_fd(m_stdout);
    close_fd(m_stderr);
    if (m_pid > 0 && m_kill_on_drop) (void)stop();  // a destructor has no one to tell
    m_pid = -1;
}

int Child::take_stdin() { return std::exchange(m_stdin, -1); }
int Child::take_stdout() { return std::exchange(m_stdout, -1); }
int Child::take_stderr() { return std::exchange(m_stderr, -1); }

void Child::kill_group() const {
    // Until the child is reaped its pid, and so its group id, cannot belong to anyone else.
    if (m_pid > 0 && !m_reaped) (void)::kill(-m_pid, SIGKILL);
}

Result<void> Child::stop() {
    if (m_pid <= 0 || m_reaped) return {};
    // A group with nothing left in it (ESRCH) is what the signal was for.
    const int signalled = ::kill(-m_pid, SIGKILL) == 0 || errno == ESRCH ? 0 : errno;
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(m_pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    const int reaped = waited < 0 ? errno : 0;
    m_reaped = true;
    if (signalled != 0) return fail(util::os_error_text(signalled));
    if (reaped != 0) return fail(util::os_error_text(reaped));
    return {};
}

int Child::wait() {
    if (m_pid <= 0 || m_reaped) return -1;
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    m_reaped = true;
    return status;
}

bool Child::poll_exited() {
    if (m_pid <= 0 || m_reaped) return true;
    int status = 0;
    pid_t seen;
    do {
        seen = ::waitpid(m_pid, &status, WNOHANG);
    } while (seen < 0 && errno == EINTR);
    if (seen == 0) return false;
    // Exited, or a poll that failed: either way nothing is known to run any more.
    m_reaped = true;
    return true;
}

bool Child::wait_exit_for(int limit_ms) {
    if (m_pid <= 0 || m_reaped) return true;
    // A pidfd wakes the poll the moment the child exits, without reaping it.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
    if (pidfd < 0) return false;
    pollfd entry{pidfd, POLLIN, 0};
    int ready = ::poll(&entry, 1, limit_ms);
    ::close(pidfd);
    return ready > 0;
}

std::optional<std::string> search_path(const std::string& program, const std::string& path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        std::string folder = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!folder.empty()) {
            std::string candidate = folder + "/" + program;
            struct stat info {};
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

Result<Child> spawn(LaunchCommand& launch) {
    std::string program = launch.program();
    std::vector<std::string> environment = launch.environment();
    if (program.find('/') == std::string::npos) {
        std::string path = launch.env_value("PATH").value_or("");
        auto found = search_path(program, path);
        if (!found) return fail(util::os_error_text(ENOENT));
        program = *found;
    }

    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return fail(util::os_error_text(errno));
    if (::pipe2(out, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(in[0]), ::close(in[1]);
        return fail(util::os_error_text(e));
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
        return fail(util::os_error_text(e));
    }
    auto close_all = [&] {
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    };

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (launch.working_dir()) posix_spawn_file_actions_addchdir_np(&actions, launch.working_dir()->c_str());
    // Nothing else the application holds open reaches the server.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    for (const std::string& arg : launch.args()) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        close_all();
        return fail(util::os_error_text(rc));
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    Child child;
    child.m_pid = pid;
    child.m_kill_on_drop = launch.kills_on_drop();
    child.m_stdin = in[1];
    child.m_stdout = out[0];
    child.m_stderr = err[0];
    return child;
}

}  // namespace qir::shim_launch

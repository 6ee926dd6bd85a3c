#include "support/app_process.hpp"

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qir::test {

AppProcess::AppProcess(const std::filesystem::path& home, std::vector<std::string> extra_args, std::string display, Launch launch)
    : m_home(home) {
    std::filesystem::create_directories(home);
    std::vector<std::string> env_storage = {"HOME=" + home.string(),
                                            "XDG_DATA_HOME=" + (home / "data").string(),
                                            "XDG_CONFIG_HOME=" + (home / "config").string(),
                                            "XDG_CACHE_HOME=" + (home / "cache").string(),
                                            "XDG_RUNTIME_DIR=" + home.string(),
                                            "PATH=/usr/local/bin:/usr/bin:/bin",
                                            // No session bus: the secret store is unreachable, as on a machine
                                            // without one, instead of prompting on the test's display.
                                            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-session-bus").string(),
                                            "LANG=C.UTF-8"};
    // The launch's own entries replace the defaults of the same name.
    for (const auto& entry : launch.env) {
        const std::string name = entry.substr(0, entry.find('=') + 1);
        auto same = std::find_if(env_storage.begin(), env_storage.end(), [&](const std::string& e) { return e.starts_with(name); });
        if (same != env_storage.end()) *same = entry;
        else env_storage.push_back(entry);
    }
    std::vector<std::string> args = {launch.binary.string()};
    if (display.empty()) args.push_back("--headless");
    else env_storage.push_back("DISPLAY=" + display);
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    if (::pipe(out) != 0) return;
    if (::pipe2(m_stop_reading, O_CLOEXEC) != 0) m_stop_reading[0] = m_stop_reading[1] = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    m_reader = std::thread([this, fd = out[0]] { read_output(fd); });
}

AppProcess::~AppProcess() {
    if (m_pid > 0 && !m_exited) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    // A child the program left behind may hold its output open: the reader is told to stop
    // rather than waited for until that child ends.
    if (m_stop_reading[1] >= 0) (void)!::write(m_stop_reading[1], "x", 1);
    if (m_reader.joinable()) m_reader.join();
    for (int fd : m_stop_reading)
        if (fd >= 0) ::close(fd);
}

void AppProcess::read_output(int fd) {
    static const std::regex INTERFACE(R"(Interface: http://127\.0\.0\.1:(\d+)/#key=([0-9a-f]+))");
    char buffer[4096];
    for (;;) {
        pollfd watched[2] = {{fd, POLLIN, 0}, {m_stop_reading[0], POLLIN, 0}};
        if (::poll(watched, m_stop_reading[0] >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (watched[1].revents != 0) break;
        auto n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard guard(m_lock);
        m_output.append(buffer, static_cast<std::size_t>(n));
        // A relaunched process (same pid, new image) prints a new line: the latest counts.
        std::size_t lines = 0;
        for (std::sregex_iterator it(m_output.begin(), m_output.end(), INTERFACE), end; it != end; ++it) {
            ++lines;
            if (lines > m_lines) {
                m_port = std::stoi((*it)[1]);
                m_key = (*it)[2];
                m_line = (*it)[0];
            }
        }
        m_lines = lines;
        m_changed.notify_all();
    }
    ::close(fd);
    std::lock_guard guard(m_lock);
    m_eof = true;
    m_changed.notify_all();
}

bool AppProcess::wait_ready(std::chrono::seconds limit) {
    std::unique_lock guard(m_lock);
    return m_changed.wait_for(guard, limit, [&] { return m_port != 0 || m_eof; }) && m_port != 0;
}

bool AppProcess::wait_interface_lines(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock guard(m_lock);
    return m_changed.wait_for(guard, limit, [&] { return m_lines >= count || m_eof; }) && m_lines >= count;
}

bool AppProcess::output_contains(const std::string& text, std::chrono::seconds limit) {
    std::unique_lock guard(m_lock);
    return m_changed.wait_for(guard, limit, [&] { return m_output.find(text) != std::string::npos || m_eof; }) &&
           m_output.find(text) != std::string::npos;
}

std::string AppProcess::interface_line() const {
    std::lock_guard guard(m_lock);
    return m_line;
}

std::string AppProcess::output() const {
    std::lock_guard guard(m_lock);
    return m_output;
}

void AppProcess::terminate() {
    if (m_pid > 0 && !m_exited) ::kill(m_pid, SIGTERM);
}

int AppProcess::wait_exit(std::chrono::seconds limit) {
    if (m_exited) return m_status;
    // The process is reaped by polling waitpid, since a child's end has no deadline-aware wait.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_exited = true;
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

HttpAnswer AppProcess::shell(const std::string& operation, const std::string& body, std::map<std::string, std::string> headers) const {
    return post("/shell/" + operation, body, std::move(headers));
}

HttpAnswer AppProcess::invoke(const std::string& command, const std::string& body, std::map<std::string, std::string> headers) const {
    return post("/ipc/" + command, body, std::move(headers));
}

HttpAnswer AppProcess::post(const std::string& path, const std::string& body, std::map<std::string, std::string> headers) const {
    httplib::Client client("127.0.0.1", m_port);
    client.set_read_timeout(60, 0);
    httplib::Headers h;
    if (!headers.contains("X-QIR-Key")) h.emplace("X-QIR-Key", m_key);
    for (auto& [k, v] : headers)
        if (!v.empty()) h.emplace(k, v);
    auto res = client.Post(path.c_str(), h, body, "application/json");
    if (!res) return {};
    return {res->status, res->body};
}

HttpAnswer AppProcess::get(const std::string& path, std::map<std::string, std::string> headers) const {
    httplib::Client client("127.0.0.1", m_port);
    httplib::Headers h(headers.begin(), headers.end());
    auto res = client.Get(path.c_str(), h);
    if (!res) return {};
    return {res->status, res->body};
}

}  // namespace qir::test

#include "support/sound_server.hpp"

#include "support/run_program.hpp"

#include <cerrno>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qir::test {

namespace fs = std::filesystem;

SoundServer::SoundServer(const fs::path& folder) : m_folder(folder) {
    fs::create_directories(folder / "run");
    fs::path socket = folder / "run" / "native";
    {
        std::ofstream script(folder / "default.pa");
        script << "load-module module-native-protocol-unix socket=" << socket.string() << " auth-anonymous=1\n"
               << "load-module module-pipe-source source_name=microphone file=" << (folder / "run" / "microphone").string()
               << " format=float32le rate=48000 channels=2\n"
               << "load-module module-null-sink sink_name=nowhere\n"
               << "set-default-source microphone\n";
    }
    std::vector<std::string> args = {"/usr/bin/pulseaudio", "-n", "-F", (folder / "default.pa").string(), "--daemonize=no",
                                     "--exit-idle-time=-1", "--use-pid-file=no", "--disallow-exit", "--log-target=stderr",
                                     "--log-level=error"};
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + (folder / "run").string(), "HOME=" + folder.string(),
                                    "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Ready once pactl gets an answer through the socket.
    for (int attempt = 0; attempt < 200 && m_pid > 0 && !m_ready; ++attempt) {
        if (fs::exists(socket)) m_ready = run_program({"pactl", "info"}, {{"PULSE_SERVER", "unix:" + socket.string()}}).status == 0;
        if (!m_ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

SoundServer::~SoundServer() { stop(); }

void SoundServer::stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
    m_ready = false;
}

std::string SoundServer::client_env() const { return "PULSE_SERVER=unix:" + (m_folder / "run" / "native").string(); }

bool SoundServer::play(std::string_view frames) {
    // The server holds the FIFO open for reading, so this open does not wait.
    int fd = ::open((m_folder / "run" / "microphone").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // 20 ms at a time, each when its time has come, as a microphone delivers them. What the
    // server does not take (nobody records, so the FIFO is full) is lost, as a microphone's is.
    constexpr std::size_t CHUNK = 48000 * 2 * 4 / 50;
    auto start = std::chrono::steady_clock::now();
    bool ok = true;
    for (std::size_t at = 0, i = 1; at < frames.size() && ok; at += CHUNK, ++i) {
        std::size_t size = std::min(CHUNK, frames.size() - at);
        for (std::size_t done = 0; done < size;) {
            ssize_t n = ::write(fd, frames.data() + at + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) break;
            if (n <= 0) {
                ok = false;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * i));
    }
    ::close(fd);
    return ok;
}

std::string SoundServer::pactl(const std::string& what) const {
    return run_program({"pactl", "list", "short", what}, {{"PULSE_SERVER", "unix:" + (m_folder / "run" / "native").string()}}).output;
}

}  // namespace qir::test

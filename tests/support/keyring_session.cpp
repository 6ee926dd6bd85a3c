#include "support/keyring_session.hpp"

#include "support/build_paths.hpp"
#include "support/run_program.hpp"

#include <csignal>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qir::test {
namespace {

// Starts a program with its standard input on a pipe and its standard output on a pipe too
// (or /dev/null); answers the pid (or -1) and the parent's ends of the pipes.
pid_t start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, int& in, int& out,
            bool capture_output = true) {
    std::vector<std::string> env_text;
    for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return -1;
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    if (capture_output) posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    in = in_pipe[1];
    out = out_pipe[0];
    return pid;
}

void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

}  // namespace

KeyringSession::KeyringSession(const std::filesystem::path& home, Keyring keyring) : m_home(home) {
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    m_base = {
        {"HOME", home.string()},
        {"XDG_RUNTIME_DIR", (home / "run").string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
    };

    // The bus prints its address once it accepts connections.
    int in = -1, out = -1;
    m_bus = start({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + (home / "run" / "bus").string(), "--print-address=1"},
                  m_base, in, out);
    ::close(in);
    if (m_bus < 0) {
        ::close(out);
        m_failure = "dbus-daemon could not be started";
        return;
    }
    for (char c; ::read(out, &c, 1) == 1 && c != '\n';) m_address.push_back(c);
    ::close(out);
    if (m_address.empty()) {
        m_failure = "dbus-daemon printed no address";
        return;
    }
    if (keyring == Keyring::Silent) (void)start_silent();
    else (void)start_keyring();
}

bool KeyringSession::start_keyring() {
    // The keyring is created and unlocked with a password read from standard input.
    auto env = client_env();
    env.insert(m_base.begin(), m_base.end());
    int in = -1, out = -1;
    m_keyring = start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env, in, out,
                      /*capture_output=*/false);
    if (m_keyring < 0) {
        ::close(in);
        ::close(out);
        m_failure = "gnome-keyring-daemon could not be started";
        return false;
    }
    const std::string password = "test-keyring-password";
    (void)!::write(in, password.data(), password.size());
    ::close(in);
    ::close(out);
    auto waited = run_program({"gdbus", "wait", "--address", m_address, "--timeout", "20", "org.freedesktop.secrets"});
    if (waited.status != 0) m_failure = "the keyring did not appear on the bus: " + waited.errors;
    return waited.status == 0;
}

bool KeyringSession::start_silent() {
    int out = -1;
    m_silent = start({"/usr/bin/python3", (source_dir() / "tests" / "peers" / "keyring" / "silent_secret_service.py").string(), m_address},
                     m_base, m_silent_input, out);
    std::string said;
    for (char c; m_silent >= 0 && ::read(out, &c, 1) == 1 && c != '\n';) said.push_back(c);
    ::close(out);
    if (said != "ready") m_failure = "the silent keyring did not start: " + said;
    return said == "ready";
}

bool KeyringSession::start_answering() {
    if (m_silent_input >= 0) ::close(std::exchange(m_silent_input, -1));
    if (m_silent > 0) {
        ::waitpid(m_silent, nullptr, 0);
        m_silent = -1;
    }
    return start_keyring();
}

KeyringSession::~KeyringSession() {
    if (m_silent_input >= 0) ::close(m_silent_input);
    stop(m_silent);
    stop(m_keyring);
    stop(m_bus);
}

std::map<std::string, std::string> KeyringSession::client_env() const { return {{"DBUS_SESSION_BUS_ADDRESS", m_address}}; }

std::string KeyringSession::store_vault(const std::string& item) const {
    auto env = client_env();
    env["VAULT_ITEM"] = item;
    auto stored =
        run_program({"sh", "-c", "printf %s \"$VAULT_ITEM\" | secret-tool store --label='QIR Desktop' service qir-desktop account vault"}, env);
    return stored.status == 0 ? std::string() : stored.output + stored.errors;
}

}  // namespace qir::test

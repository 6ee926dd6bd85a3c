#pragma once
// A child-process launch under construction, and the started child. Every launch names its
// program and argument list explicitly; nothing goes through a shell. A launch may also be
// described as a run through the Windows command interpreter (a "shim"): its line is then
// checked strictly before it may start. On this platform every launch is direct.
//
// A started child leads a process group of its own, so stopping it (or dropping it while
// kill-on-drop is set) ends everything it started as well.
#include "core/result.hpp"

#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace qir::shim_launch {

class LaunchCommand {
public:
    // A direct launch of `program` (its argument list starts with the program itself).
    static LaunchCommand direct(std::string program);
    // A launch whose program only the command interpreter can run.
    static LaunchCommand shim(std::string program);

    // Direct: appends to the argument list; shim: records it for the interpreter line.
    LaunchCommand& arg(std::string text);
    // Sets a variable for the child (both kinds).
    LaunchCommand& env(std::string name, std::string value);
    // Removes a variable from the child's environment.
    LaunchCommand& env_remove(std::string name);
    // Starts from an empty environment instead of the application's own.
    LaunchCommand& env_clear();
    LaunchCommand& kill_on_drop(bool on);
    // The folder the child starts in (the application's own when none is set).
    LaunchCommand& current_dir(std::string folder);

    const std::string& program() const { return m_program; }
    const std::vector<std::string>& args() const { return m_args; }  // the program first
    bool kills_on_drop() const { return m_kill_on_drop; }
    const std::optional<std::string>& working_dir() const { return m_current_dir; }
    // The environment the child gets: the application's own (unless cleared) with the changes.
    std::vector<std::string> environment() const;
    // The value the child will see for a variable, if any.
    std::optional<std::string> env_value(const std::string& name) const;
    // Names the launch itself sets (not those it inherits), in the order first set.
    std::vector<std::string> set_names() const;
    // The interpreter line a finalised shim launch runs (empty for a direct one).
    const std::string& shim_line() const { return m_shim_line; }

private:
    friend Result<void> finalize_cmd_shim(LaunchCommand& launch);
    std::string m_program;
    std::vector<std::string> m_args;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_env_changes;  // none: removed
    bool m_env_cleared = false;
    bool m_kill_on_drop = false;
    std::optional<std::string> m_current_dir;
    std::vector<std::string> m_shim_args;
    std::optional<std::string> m_shim_program;
    bool m_refused = false;
    std::string m_shim_line;
};

// Checks and builds the interpreter line of a shim launch, once, right before spawning;
// a direct launch passes untouched.
Result<void> finalize_cmd_shim(LaunchCommand& launch);

// A started child: its process, its group, and the parent's ends of its three pipes.
class Child {
public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // With kill-on-drop set: kills the group and reaps the child.
    ~Child();

    pid_t pid() const { return m_pid; }
    pid_t group() const { return m_pid; }  // the child leads its own group
    bool reaped() const { return m_reaped; }
    // The pipe ends, handed over once (-1 afterwards or when there is none).
    int take_stdin();
    int take_stdout();
    int take_stderr();

    // SIGKILL to the whole group; failures ignored. Safe from any thread while the child lives.
    void kill_group() const;
    // SIGKILL to the group, then waits for the child. Fails, with the system's reason, when the
    // group cannot be signalled or the child cannot be waited for (someone else reaped it); the
    // child counts as reaped either way, so its id is never signalled again.
    Result<void> stop();
    // Waits for the child to exit and reaps it; its wait status (-1 when already reaped).
    int wait();
    // Without waiting: true when the child has exited (it is reaped then) or cannot be polled.
    bool poll_exited();
    // Waits at most `limit` milliseconds (real time) for the child to exit; true when it did.
    bool wait_exit_for(int limit_ms);

private:
    friend Result<Child> spawn(LaunchCommand& launch);
    pid_t m_pid = -1;
    bool m_reaped = false;
    bool m_kill_on_drop = false;
    int m_stdin = -1, m_stdout = -1, m_stderr = -1;
};

// Starts the finalised launch with three pipes in a process group of its own, in its working
// folder when it names one. The program is looked up in the child's own PATH when it holds no
// slash. Fails with the system's reason (a working folder that cannot be entered included).
Result<Child> spawn(LaunchCommand& launch);

// The first executable file named `program` in the ":"-separated `path` list.
std::optional<std::string> search_path(const std::string& program, const std::string& path);

}  // namespace qir::shim_launch

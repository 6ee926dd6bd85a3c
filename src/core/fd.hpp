#pragma once
// Plain file descriptors: one owner that closes it, the write that does not stop short, and
// files and folders that only this user may open.
#include "core/result.hpp"

#include <csignal>
#include <filesystem>
#include <string_view>

namespace qir::fd {

// An owned descriptor, closed when dropped; -1 holds none.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int value) : fd(value) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd = other.release();
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset();
    // Hands the descriptor over (for a close whose result matters); -1 is left.
    int release();
};

// Opens `path` for writing as a file only this user may read: created 0600, and an existing
// file narrowed to 0600 (never through a link). `flags` adds O_TRUNC or O_APPEND. -1 with
// errno set on failure.
int open_private(const char* path, int flags);

// Makes `dir` a folder of this user that nobody else may enter: created 0700 (missing
// parents as usual), an existing one narrowed to 0700. Fails for a link, a folder of another
// user or one whose mode cannot be changed.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

// Writes all of `bytes`, going on after short writes and interrupted calls. False on a
// failed write, with errno as that write left it.
bool write_all(int fd, std::string_view bytes);

// While it lives, SIGPIPE is held back on this thread, and one that came is taken out when it
// ends: a write into a child's pipe that the child has already closed then fails with EPIPE
// instead of ending the application. Keeps errno as the guarded code left it.
class PipeSignalHold {
public:
    PipeSignalHold();
    ~PipeSignalHold();
    PipeSignalHold(const PipeSignalHold&) = delete;
    PipeSignalHold& operator=(const PipeSignalHold&) = delete;

private:
    sigset_t m_previous;
};

// For a thread that writes into children's pipes often (an MCP server's requests): SIGPIPE is
// held back on this thread from the first call on, for good, so that each write costs no
// signal-mask calls. A write into a pipe the child closed then fails with EPIPE; the signal it
// raised stays pending until take_pipe_signal takes it out. Children are spawned with an
// empty signal mask, so none inherits the hold.
void hold_pipe_signal_on_this_thread();
// Takes out a SIGPIPE pending on this thread, if any (after a write failed with EPIPE).
// Keeps errno.
void take_pipe_signal();

// write_all into a child's standard input under a PipeSignalHold.
bool write_all_to_pipe(int fd, std::string_view bytes);

}  // namespace qir::fd

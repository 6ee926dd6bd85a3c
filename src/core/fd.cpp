#include "core/fd.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qir::fd {

void Fd::reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

int Fd::release() {
    int value = fd;
    fd = -1;
    return value;
}

int open_private(const char* path, int flags) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | flags, 0600);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || ((info.st_mode & 077) != 0 && ::fchmod(fd, info.st_mode & 0700) != 0)) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

Result<void> ensure_private_dir(const std::filesystem::path& dir) {
    if (dir.has_parent_path()) {
        std::error_code ignored;  // a missing parent shows as the mkdir's own failure
        std::filesystem::create_directories(dir.parent_path(), ignored);
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fmt::format("Couldn't create {}: {}", dir.string(), std::strerror(errno)));
    // One descriptor, opened without following a link, so the checks and the mode change
    // apply to the folder itself.
    Fd folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (folder.fd < 0) return fail(fmt::format("{} is not a private folder: {}", dir.string(), std::strerror(errno)));
    struct stat info {};
    if (::fstat(folder.fd, &info) != 0) return fail(fmt::format("Couldn't read {}: {}", dir.string(), std::strerror(errno)));
    if (info.st_uid != ::geteuid()) return fail(fmt::format("{} belongs to another user", dir.string()));
    if ((info.st_mode & 077) != 0 && ::fchmod(folder.fd, 0700) != 0)
        return fail(fmt::format("Couldn't restrict {} to your user: {}", dir.string(), std::strerror(errno)));
    return {};
}

bool write_all(int fd, std::string_view bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

PipeSignalHold::PipeSignalHold() {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &m_previous);
}

PipeSignalHold::~PipeSignalHold() {
    int error = errno;
    sigset_t pending;
    sigemptyset(&pending);
    if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) take_pipe_signal();
    ::pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    errno = error;
}

void hold_pipe_signal_on_this_thread() {
    thread_local bool held = false;
    if (held) return;
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    held = ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr) == 0;
}

void take_pipe_signal() {
    int error = errno;
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    timespec none{};
    (void)::sigtimedwait(&pipe_signal, nullptr, &none);  // takes the SIGPIPE the write raised; none pending is as good
    errno = error;
}

bool write_all_to_pipe(int fd, std::string_view bytes) {
    PipeSignalHold hold;
    return write_all(fd, bytes);
}

}  // namespace qir::fd

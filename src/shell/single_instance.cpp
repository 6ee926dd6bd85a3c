#include "shell/single_instance.hpp"

#include "core/fd.hpp"
#include "core/log.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace qir::shell {
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::single_instance";
constexpr char HELLO[] = "qir-second-launch\n";
constexpr char ACK = '!';
// The longest answer a later launch reads after the acknowledgement.
constexpr std::size_t MAX_REPLY_BYTES = 4096;

// The socket's address. A socket path has room for about 100 bytes, less than a deep home
// folder needs, so a longer one is reached through the folder's descriptor, which `folder`
// keeps open for as long as the address is used.
Result<sockaddr_un> socket_address(const std::filesystem::path& path, fd::Fd& folder) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    auto text = path.string();
    if (text.size() >= sizeof(addr.sun_path)) {
        folder.reset();
        folder.fd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder.fd < 0) return fail(fmt::format("cannot open {}: {}", path.parent_path().string(), std::strerror(errno)));
        text = fmt::format("/proc/self/fd/{}/{}", folder.fd, path.filename().string());
        if (text.size() >= sizeof(addr.sun_path)) return fail(fmt::format("the hand-over socket path is too long: {}", path.string()));
    }
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

constexpr std::string_view NOT_ANSWERING = "QIR Desktop is already running, but the running copy does not answer ({}). "
                                          "Close it, or end its process, then open QIR again.";
constexpr int RETRY_PAUSE_MS = 100;

// Waits up to `budget_ms` for `events` on `fd`; spends the time it waited from the budget.
bool wait_for(int fd, short events, int& budget_ms) {
    while (budget_ms > 0) {
        pollfd p{fd, events, 0};
        int step = std::min(budget_ms, RETRY_PAUSE_MS);
        int ready = ::poll(&p, 1, step);
        if (ready > 0) return (p.revents & events) != 0;
        if (ready < 0 && errno == EINTR) continue;
        budget_ms -= step;
        if (ready < 0) return false;
    }
    return false;
}

// The running copy may hold the lock a moment before its socket listens, so a few tries,
// all within `patience`. Every step is non-blocking: a copy that is frozen fills its
// socket's backlog, and a blocking connect would then wait for it for ever.
// The rest of the running copy's answer after the acknowledgement, up to its end; a copy that
// stops sending within the budget leaves what came so far.
std::string read_reply(int fd, int& budget_ms) {
    std::string reply;
    char buffer[512];
    while (reply.size() < MAX_REPLY_BYTES && wait_for(fd, POLLIN, budget_ms)) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    if (auto end = reply.find('\n'); end != std::string::npos) reply.erase(end);
    return reply;
}

Result<std::string> hand_over(const std::filesystem::path& socket_path, std::chrono::milliseconds patience) {
    fd::Fd folder;
    auto addr = TRY(socket_address(socket_path, folder));
    int budget_ms = static_cast<int>(std::max<std::int64_t>(patience.count(), RETRY_PAUSE_MS));
    std::string last_error = "it was not found";
    while (budget_ms > 0) {
        fd::Fd conn;
        conn.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (conn.fd < 0) return fail(fmt::format("socket: {}", std::strerror(errno)));
        bool connected = ::connect(conn.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        int connect_error = connected ? 0 : errno;
        if (!connected && connect_error == EINPROGRESS) {
            int error = 0;
            socklen_t length = sizeof error;
            connected = wait_for(conn.fd, POLLOUT, budget_ms) && ::getsockopt(conn.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
        if (connected) {
            char ack = 0;
            bool ok = ::write(conn.fd, HELLO, sizeof HELLO - 1) == static_cast<ssize_t>(sizeof HELLO - 1) && wait_for(conn.fd, POLLIN, budget_ms) &&
                      ::read(conn.fd, &ack, 1) == 1 && ack == ACK;
            if (ok) return read_reply(conn.fd, budget_ms);
            last_error = "it took the call but did not reply";
        } else {
            last_error = connect_error == EAGAIN ? "its queue of calls is full" : std::strerror(connect_error);
            int pause = std::min(budget_ms, RETRY_PAUSE_MS);
            ::poll(nullptr, 0, pause);
            budget_ms -= pause;
        }
    }
    return fail(fmt::format(fmt::runtime(NOT_ANSWERING), last_error));
}

}  // namespace

struct SingleInstance::Impl {
    int lock_fd = -1;
    int listen_fd = -1;
    int wake[2] = {-1, -1};
    std::filesystem::path socket_path;
    OnSecondLaunch on_second_launch;
    std::thread listener;

    void serve() {
        for (;;) {
            pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            char buffer[sizeof HELLO] = {};
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 2000) == 1 && ::read(client, buffer, sizeof HELLO - 1) == static_cast<ssize_t>(sizeof HELLO - 1) &&
                std::string_view(buffer, sizeof HELLO - 1) == std::string_view(HELLO, sizeof HELLO - 1)) {
                std::string answer(1, ACK);
                std::string line = on_second_launch ? on_second_launch() : std::string();
                // The line may carry the interface's key: only for a peer of this same user.
                ucred peer{};
                socklen_t length = sizeof peer;
                bool same_user = ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid();
                if (same_user && !line.empty() && line.find('\n') == std::string::npos) answer += line + "\n";
                (void)!::write(client, answer.data(), answer.size());  // a client that has gone needs no answer
            }
            ::close(client);
        }
    }

    ~Impl() {
        if (listener.joinable()) {
            char byte = 0;
            ::write(wake[1], &byte, 1);
            listener.join();
        }
        for (int fd : {listen_fd, wake[0], wake[1]})
            if (fd >= 0) ::close(fd);
        if (listen_fd >= 0) ::unlink(socket_path.c_str());
        if (lock_fd >= 0) ::close(lock_fd);
    }
};

SingleInstance::~SingleInstance() = default;

Result<SingleInstance::Acquired> SingleInstance::acquire(const std::filesystem::path& folder, OnSecondLaunch on_second_launch,
                                                         std::chrono::milliseconds patience) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    auto lock_path = folder / "instance.lock";
    auto socket_path = folder / "instance.sock";
    auto instance = std::unique_ptr<SingleInstance>(new SingleInstance());
    instance->m_impl = std::make_unique<Impl>();
    auto& impl = *instance->m_impl;
    impl.socket_path = socket_path;
    impl.on_second_launch = std::move(on_second_launch);

    impl.lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (impl.lock_fd < 0) return fail(fmt::format("cannot open {}: {}", lock_path.string(), std::strerror(errno)));
    if (::flock(impl.lock_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return fail(fmt::format("cannot lock {}: {}", lock_path.string(), std::strerror(errno)));
        auto reply = TRY(hand_over(socket_path, patience));
        return Acquired{Role::HandedOver, nullptr, std::move(reply)};
    }

    // We hold the lock, so any socket file left here belongs to a copy that has ended.
    ::unlink(socket_path.c_str());
    fd::Fd socket_folder;
    auto addr = TRY(socket_address(socket_path, socket_folder));
    impl.listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl.listen_fd < 0 || ::bind(impl.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl.listen_fd, 8) != 0 || ::pipe2(impl.wake, O_CLOEXEC) != 0) {
        return fail(fmt::format("cannot listen for later launches: {}", std::strerror(errno)));
    }
    ::chmod(socket_path.c_str(), 0600);
    impl.listener = std::thread([&impl] { impl.serve(); });
    log::debug(LOG, "[single-instance] listening");
    return Acquired{Role::Primary, std::move(instance), {}};
}

}  // namespace qir::shell

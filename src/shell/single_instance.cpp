#include "shell/single_instance.hpp"

#include "core/fd.hpp"
#include "core/log.hpp"

#include <fmt/core.h>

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

// The running copy may hold the lock a moment before its socket listens, so a few tries.
Result<void> hand_over(const std::filesystem::path& socket_path) {
    fd::Fd folder;
    auto addr = TRY(socket_address(socket_path, folder));
    std::string last_error;
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(fmt::format("socket: {}", std::strerror(errno)));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            bool ok = ::write(fd, HELLO, sizeof HELLO - 1) == static_cast<ssize_t>(sizeof HELLO - 1);
            char ack = 0;
            pollfd p{fd, POLLIN, 0};
            ok = ok && ::poll(&p, 1, 5000) == 1 && ::read(fd, &ack, 1) == 1 && ack == ACK;
            ::close(fd);
            if (ok) return {};
            last_error = "the running copy did not answer";
        } else {
            last_error = std::strerror(errno);
            ::close(fd);
        }
        ::usleep(100 * 1000);
    }
    return fail(fmt::format("could not reach the running copy: {}", last_error));
}

}  // namespace

struct SingleInstance::Impl {
    int lock_fd = -1;
    int listen_fd = -1;
    int wake[2] = {-1, -1};
    std::filesystem::path socket_path;
    std::function<void()> on_second_launch;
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
                ::write(client, &ACK, 1);
                if (on_second_launch) on_second_launch();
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

Result<std::pair<SingleInstance::Role, std::unique_ptr<SingleInstance>>> SingleInstance::acquire(
    const std::filesystem::path& folder, std::function<void()> on_second_launch) {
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
        TRY_VOID(hand_over(socket_path));
        return std::pair{Role::HandedOver, std::unique_ptr<SingleInstance>()};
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
    return std::pair{Role::Primary, std::move(instance)};
}

}  // namespace qir::shell

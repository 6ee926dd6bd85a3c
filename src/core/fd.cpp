#include "core/fd.hpp"

#include <cerrno>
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

}  // namespace qir::fd

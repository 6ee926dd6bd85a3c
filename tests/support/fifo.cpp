#include "support/fifo.hpp"

#include "core/fd.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>

namespace qir::test {

void make_fifo(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path << ": " << std::strerror(errno);
}

bool ends_beside_fifos(const std::function<void()>& call, const std::vector<std::filesystem::path>& fifos, std::chrono::seconds limit) {
    auto running = std::async(std::launch::async, call);
    if (running.wait_for(limit) == std::future_status::ready) {
        running.get();
        return true;
    }
    // A writer that comes and goes ends a blocked open, and the read after it sees the end.
    while (running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        for (const auto& fifo : fifos) fd::Fd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    running.get();
    return false;
}

}  // namespace qir::test

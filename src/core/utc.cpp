#include "core/utc.hpp"

#include <ctime>

namespace qir::utc {

std::string format(std::chrono::system_clock::time_point time, const char* pattern) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
    std::tm parts{};
    ::gmtime_r(&t, &parts);
    char buffer[64];
    const std::size_t size = std::strftime(buffer, sizeof buffer, pattern, &parts);
    return std::string(buffer, size);
}

}  // namespace qir::utc

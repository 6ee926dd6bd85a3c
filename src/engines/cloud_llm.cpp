#include "engines/cloud_llm.hpp"

#include "rt/runtime.hpp"

#include <array>
#include <ctime>

namespace qir::cloud_llm {

std::string current_month_key() {
    std::time_t now = std::chrono::system_clock::to_time_t(rt::clock().now());
    std::tm local{};
    localtime_r(&now, &local);
    std::array<char, 16> text{};
    auto length = std::strftime(text.data(), text.size(), "%Y-%m", &local);
    return std::string(text.data(), length);
}

}  // namespace qir::cloud_llm

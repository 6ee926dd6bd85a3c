#include "phone/phone_requests.hpp"

#include <algorithm>

namespace qir::phone_push {
namespace {

constexpr std::int64_t EXPIRED_KEPT_SECS = 60;

Locked<PhoneRequests> PHONE_REQUESTS;

}  // namespace

Locked<PhoneRequests>::Guard lock_phone_requests() { return PHONE_REQUESTS.lock(); }

void prune_phone_requests(PhoneRequests& requests, std::int64_t now) {
    std::erase_if(requests, [now](const auto& entry) { return entry.second.expires_at < now - EXPIRED_KEPT_SECS; });
    while (requests.size() > MAX_PHONE_REQUESTS - 1) {
        auto earliest = std::min_element(requests.begin(), requests.end(),
                                         [](const auto& a, const auto& b) { return a.second.expires_at < b.second.expires_at; });
        requests.erase(earliest);
    }
}

}  // namespace qir::phone_push

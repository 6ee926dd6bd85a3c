#pragma once
// The phone request registry: the challenge of each approval request sent to the phone, kept
// for the proof check of the phone's answer.
#include "core/locked.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace qir::phone_push {

// The challenge of one request sent to the phone.
struct PhoneRequest {
    std::string nonce;       // 32 lower-case hex digits
    std::string desktop_id;  // this computer's device id when the entry was made
    std::int64_t expires_at = 0;
    bool proof_required = false;
};
using PhoneRequests = std::map<std::string, PhoneRequest>;  // by action id
inline constexpr std::size_t MAX_PHONE_REQUESTS = 512;
// Locked briefly; the proof check holds it while it takes the used-nonce list.
Locked<PhoneRequests>::Guard lock_phone_requests();
// Drops the entries that expired more than 60 s before `now`, then the earliest-expiring ones
// until there is room for one more.
void prune_phone_requests(PhoneRequests& requests, std::int64_t now);

}  // namespace qir::phone_push

#pragma once
// Protected settings: the keys whose weakening needs the device owner, and the guard
// that every plain write of such a key passes.
#include "core/result.hpp"

#include <mutex>
#include <string>
#include <string_view>

namespace qir::shell {
class App;
}

namespace qir::security_settings {

// Serialises the classification of every protected-setting change with its write.
// Never held across an owner prompt.
extern std::mutex GUARD_LOCK;

bool is_protected_key(std::string_view key);

// Called with GUARD_LOCK held; refuses a write that would weaken protection.
Result<void> guard_plain_write(shell::App& app, const std::string& key, const std::string& value);

}  // namespace qir::security_settings

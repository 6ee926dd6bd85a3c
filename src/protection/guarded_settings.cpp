#include "protection/guarded_settings.hpp"

#include "protection/security_settings.hpp"
#include "storage/settings.hpp"

#include <mutex>

namespace qir::settings {

Result<void> set_string(shell::App& app, const std::string& key, const std::string& value) {
    if (!security_settings::is_protected_key(key)) return write_string(app, key, value);
    std::lock_guard guard(security_settings::GUARD_LOCK);
    TRY_VOID(security_settings::guard_plain_write(app, key, value));
    return write_string(app, key, value);
}

}  // namespace qir::settings

#include "protection/guarded_settings.hpp"

#include "core/json_depth.hpp"
#include "protection/security_settings.hpp"
#include "storage/settings.hpp"

#include <mutex>

namespace qir::settings {

Result<void> set_string(shell::App& app, const std::string& key, const std::string& value) {
    // Documents kept here are parsed again on every read; one too deep to parse is refused now.
    if (!json_depth::within_limit(value)) return fail(std::string(json_depth::TOO_DEEP));
    if (!security_settings::is_protected_key(key)) return write_string(app, key, value);
    std::lock_guard guard(security_settings::GUARD_LOCK);
    TRY_VOID(security_settings::guard_plain_write(app, key, value));
    // Through the same writer as an authorised change: a setting kept as a JSON value
    // (granted_file_roots) stored as text would be lost to the code that reads it.
    return security_settings::apply_protected_write(app, key, value);
}

}  // namespace qir::settings

#include "storage/security_settings.hpp"

#include "shell/log.hpp"

#include <array>
#include <atomic>

namespace qir::security_settings {
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::security_settings";

constexpr std::array<std::string_view, 18> PROTECTED_KEYS = {
    "sensitive_auth_enabled", "voice_auth_enabled", "adversarial_audit_enabled", "auto_lock_minutes",
    "qir_settings",           "granted_file_roots", "workspace_path",            "qir_workspaces",
    "phone_approval_keys",    "e2e_legacy_disabled", "phone_approves_desktop",   "api_base_url",
    "fastapi_url",            "admin_api_url",      "deployer_url",              "kestrum_command_pins",
    "kestrum_lite_models",    "kestrum_lite_cost_cap_usd",
};

}  // namespace

std::mutex GUARD_LOCK;

bool is_protected_key(std::string_view key) {
    for (auto protected_key : PROTECTED_KEYS)
        if (key == protected_key) return true;
    constexpr std::string_view prefix = "cloud_", suffix = "_base_url";
    return key.size() > prefix.size() + suffix.size() && key.starts_with(prefix) && key.ends_with(suffix);
}

Result<void> guard_plain_write(shell::App&, const std::string& key, const std::string&) {
    // The weakening classification arrives with the device-owner check; until then
    // protected keys are written as before, and the log says so once.
    static std::atomic<bool> announced{false};
    if (!announced.exchange(true))
        log::warn(LOG, "[security] protected-setting classification is not available yet; writing {} without it", key);
    return {};
}

}  // namespace qir::security_settings

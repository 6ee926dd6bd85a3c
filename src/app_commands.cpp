#include "app_router.hpp"
#include "app_core_commands.hpp"
#include "app_settings_commands.hpp"
#include "account/account_commands.hpp"
#include "core/acceptance.hpp"
#include "core/app_update.hpp"
#include "core/app_update_install.hpp"
#include "core/debug_bundle.hpp"
#include "core/diagnostics.hpp"
#include "engines/cloud_keys.hpp"
#include "storage/app_lock.hpp"
#include "storage/audit_commands.hpp"
#include "storage/chat_store.hpp"
#include "storage/db_commands.hpp"
#include "storage/fs_scope.hpp"
#include "storage/local_auth.hpp"
#include "storage/redaction.hpp"
#include "storage/security_settings_commands.hpp"
#include "storage/signing.hpp"
#include "workflows/work_receipt.hpp"

// Every command whose body is built, bound to its entry. The kind (inline or task) comes
// from the shared list in commands.json.
namespace qir::app {
namespace {

constexpr CommandBinding BUILT_COMMANDS[] = {
    {"get_setting_value", settings_commands::get_setting_value},
    {"save_setting", settings_commands::save_setting},
    {"load_qir_settings", settings_commands::load_qir_settings},
    {"save_qir_settings", settings_commands::save_qir_settings},
    {"load_workspaces", settings_commands::load_workspaces},
    {"save_workspaces", settings_commands::save_workspaces},
    {"app_update_policy", app_update::app_update_policy},
    {"take_notices", core_commands::take_notices},
    {"log_client_event", core_commands::log_client_event},
    {"is_admin_build", core_commands::is_admin_build},
    {"speech_start_capture", core_commands::speech_capture_noop},
    {"speech_stop_capture", core_commands::speech_capture_noop},
    {"save_chats", chat_store::save_chats},
    {"load_chats", chat_store::load_chats},
    {"flush_chats", chat_store::flush_chats},
    {"db_temporary_status", db::commands::db_temporary_status},
    {"db_retry_unlock", db::commands::db_retry_unlock},
    {"remove_cloud_api_key", cloud_keys::remove_cloud_api_key},
    {"signing_verify", signing::signing_verify},
    {"signing_device_public_key", signing::signing_device_public_key},
    {"local_auth_available", local_auth::local_auth_available},
    {"local_auth_verify", local_auth::local_auth_verify},
    {"app_touch_activity", app_lock::app_touch_activity},
    {"app_lock_status", app_lock::app_lock_status},
    {"app_lock_now", app_lock::app_lock_now},
    {"app_unlock", app_lock::app_unlock},
    {"change_security_setting", security_settings::commands::change_security_setting},
    {"phone_pairing_state", security_settings::commands::phone_pairing_state},
    {"phone_pair_confirm", security_settings::commands::phone_pair_confirm},
    {"phone_pair_dismiss", security_settings::commands::phone_pair_dismiss},
    {"phone_unpair", security_settings::commands::phone_unpair},
    {"set_deployer_config", security_settings::commands::set_deployer_config},
    {"get_granted_file_roots", fs_scope::get_granted_file_roots},
    {"set_granted_file_roots", fs_scope::set_granted_file_roots},
    {"fs_workspace_root", fs_scope::fs_workspace_root},
    {"redaction_preview", redaction::redaction_preview},
    {"get_audit_log", audit::commands::get_audit_log},
    {"verify_audit_log", audit::commands::verify_audit_log},
    {"export_audit_log", audit::commands::export_audit_log},
    {"get_run_receipt", get_run_receipt},
    {"verify_run_receipt", verify_run_receipt},
    {"diagnostics_snapshot", diagnostics::diagnostics_snapshot},
    {"diagnostics_copy_area", diagnostics::diagnostics_copy_area},
    {"diagnostics_export_bundle", diagnostics::diagnostics_export_bundle},
    {"diagnostics_bug_report", diagnostics::diagnostics_bug_report},
    {"qa_acceptance_tests", diagnostics::qa_acceptance_tests},
    {"qa_run_acceptance", diagnostics::qa_run_acceptance},
    {"qa_issues_load", diagnostics::qa_issues_load},
    {"qa_issues_save", diagnostics::qa_issues_save},
    {"app_update_check", app_update::app_update_check},
    {"app_update_download", app_update::app_update_download},
    {"app_update_install", app_update::app_update_install},
    {"app_bundle_quarantined", app_update::app_bundle_quarantined},
    {"auth_login", account_commands::auth_login},
    {"auth_verify_otp", account_commands::auth_verify_otp},
    {"auth_resend_otp", account_commands::auth_resend_otp},
    {"auth_get_state", account_commands::auth_get_state},
    {"validate_auth", account_commands::validate_auth},
    {"auth_set_base_url", account_commands::auth_set_base_url},
    {"auth_logout", account_commands::auth_logout},
    {"site_connected_list", account_commands::site_connected_list},
    {"site_connected_add", account_commands::site_connected_add},
    {"site_connected_remove", account_commands::site_connected_remove},
    {"site_set_active", account_commands::site_set_active},
    {"site_saved_active", account_commands::site_saved_active},
};

}  // namespace

std::span<const CommandBinding> built_commands() { return BUILT_COMMANDS; }

}  // namespace qir::app

#include "app_router.hpp"
#include "app_core_commands.hpp"
#include "app_settings_commands.hpp"
#include "core/app_update.hpp"
#include "engines/cloud_keys.hpp"
#include "storage/chat_store.hpp"
#include "storage/db_commands.hpp"
#include "storage/signing.hpp"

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
};

}  // namespace

std::span<const CommandBinding> built_commands() { return BUILT_COMMANDS; }

}  // namespace qir::app

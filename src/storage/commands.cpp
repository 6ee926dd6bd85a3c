// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
// This file has no header of its own: the router declares command_bindings for every folder.
#include "storage/audit_commands.hpp"
#include "storage/chat_store.hpp"
#include "storage/db_commands.hpp"
#include "storage/signing.hpp"
#include "shell/command_binding.hpp"

namespace qir::storage {

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"save_chats", chat_store::save_chats, shell::RunsOn::BlockingPool},
        {"load_chats", chat_store::load_chats, shell::RunsOn::BlockingPool},
        {"flush_chats", chat_store::flush_chats, shell::RunsOn::BlockingPool},
        {"db_temporary_status", db_commands::db_temporary_status},
        {"db_retry_unlock", db_commands::db_retry_unlock},
        {"signing_verify", signing::signing_verify},
        {"signing_device_public_key", signing::signing_device_public_key},
        {"get_audit_log", audit_commands::get_audit_log},
        {"verify_audit_log", audit_commands::verify_audit_log},
        {"export_audit_log", audit_commands::export_audit_log},
    };
    return BINDINGS;
}

}  // namespace qir::storage

#pragma once
// String settings in "settings.json". Values written here are JSON strings; numbers, flags,
// lists and documents are stored as text inside the string and parsed by their owners.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qir::shell {
class App;
}

namespace qir::settings {

inline constexpr const char* SETTINGS_FILE = "settings.json";

// The stored text; nothing when absent, not a JSON string, or the store cannot be opened.
std::optional<std::string> get_string(shell::App& app, const std::string& key);
// True when the key holds the text "true" or the JSON value true (switches that the
// interface stores either way); false otherwise, and when the store cannot be opened.
bool is_on(shell::App& app, const std::string& key);
// Writes without the protected-settings guard: only set_string (protection/guarded_settings.hpp,
// the ordinary write) and the authorised write use it.
Result<void> write_string(shell::App& app, const std::string& key, const std::string& value);
// Non-string values and removals, through the store service directly.
Result<void> store_set(shell::App& app, const std::string& key, const nlohmann::json& value);
Result<void> store_delete(shell::App& app, const std::string& key);

// The active client's id, when one is set and not blank.
std::optional<std::string> active_client_id(shell::App& app);

// The command that keeps this key's secret in the vault, for the keys that hold one
// (sign-in tokens, API keys, the deploy token); nothing for every other key.
std::optional<std::string_view> vault_command_for(std::string_view key);

// True for the keys whose writes start the publication of workspaces and connected sites.
bool starts_publication(std::string_view key);
// Publication belongs to the workspace module above this store; the start-up installs it.
using PublicationHook = void (*)(shell::App& app);
void set_publication_hook(PublicationHook hook);
// Asks for a publication through the installed hook (nothing before start-up installs it).
void request_publication(shell::App& app);

// The interface's "qir_settings" document parsed, or null.
nlohmann::json read_qir_settings(shell::App& app);

}  // namespace qir::settings

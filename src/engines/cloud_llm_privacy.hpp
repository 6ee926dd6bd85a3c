#pragma once
// What a hosted engine may see: the privacy rules that redact outgoing text, and the path
// arguments of a tool call that lie outside the folders the assistant may touch.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::cloud_llm {

// On when the settings document has no usable "privacyRules" list.
inline constexpr std::array<std::string_view, 8> DEFAULT_PRIVACY_RULES{"api_keys", "passwords", "emails", "phone",
                                                                      "ssn",      "credit_cards", "bank", "env_vars"};

// The enabled privacy rule ids of the interface's settings document ("qir_settings"): the
// "id" of every "privacyRules" element whose "enabled" is true, in list order; the default
// eight when the document or its list is missing or unreadable. Never fails.
std::vector<std::string> privacy_rules(shell::App& app);
// The same rule over a settings document (null: absent).
std::vector<std::string> enabled_privacy_rules(const nlohmann::json& settings_document);

// The path arguments of a tool call outside the granted folders, in collection order
// (server: empty for a tool without one). Needs the file-access scope's path collection.
Result<std::vector<std::string>> out_of_scope_paths(shell::App& app, std::string_view server, std::string_view tool,
                                                    const nlohmann::json& arguments);

}  // namespace qir::cloud_llm

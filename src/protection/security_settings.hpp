#pragma once
// Protected settings: the keys that decide how much the application may do on the user's
// behalf, the rule that tells whether a proposed value leaves protection unchanged,
// strengthens it or weakens it, the guard that every plain write of such a key passes, and
// the one road by which a weakening change is made: described in plain words, confirmed by
// the device owner, re-checked, audited, then written. Trusted phones and the deployer
// address are changed through the same road.
#include "core/result.hpp"
#include "protection/local_auth.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::security_settings {

// ---- keys and built-in addresses ----

inline constexpr std::array<std::string_view, 18> PROTECTED_KEYS = {
    "sensitive_auth_enabled", "voice_auth_enabled", "adversarial_audit_enabled", "auto_lock_minutes",
    "qir_settings",           "granted_file_roots", "workspace_path",            "qir_workspaces",
    "phone_approval_keys",    "e2e_legacy_disabled", "phone_approves_desktop",   "api_base_url",
    "fastapi_url",            "admin_api_url",      "deployer_url",              "kestrum_command_pins",
    "kestrum_lite_models",    "kestrum_lite_cost_cap_usd",
};

// The built-in addresses, shared with the engines and clients that use them.
inline constexpr std::string_view DEFAULT_API_BASE_URL = "https://api.torvan.ai";
inline constexpr std::string_view DEFAULT_FASTAPI_URL = "http://127.0.0.1:65432";
inline constexpr std::string_view DEFAULT_DEPLOYER_URL = DEFAULT_FASTAPI_URL;
inline constexpr std::string_view OPENAI_CHAT_URL = "https://api.openai.com/v1/chat/completions";
inline constexpr std::string_view GEMINI_CHAT_URL = "https://generativelanguage.googleapis.com/v1beta/openai/chat/completions";
inline constexpr std::string_view ANTHROPIC_MESSAGES_URL = "https://api.anthropic.com/v1/messages";

// ---- the account service's address ----

// The setting "api_base_url" when it is text (an empty one included), else the built-in address.
std::string platform_base_url(shell::App& app);
// Whether the account service may be sent tokens, logs and data at this address: https, or
// plain http to a loopback host. Every client of the service asks this before anything leaves.
bool is_safe_platform_address(std::string_view address);
// The base address once it passed is_safe_platform_address; else PLATFORM_ADDRESS_REFUSED
// with the address as endpoint_display shows it.
Result<std::string> safe_platform_base_url(shell::App& app);
inline constexpr std::string_view PLATFORM_ADDRESS_REFUSED =
    "The account service address {} is not encrypted (https) and not on this computer: nothing is sent to it.";

// One of the eighteen keys, or "cloud_" + a non-empty provider id + "_base_url".
bool is_protected_key(std::string_view key);
// api_base_url, fastapi_url, admin_api_url, deployer_url and every cloud provider address.
bool is_address_key(std::string_view key);
// The provider id of "cloud_{provider}_base_url"; nothing for any other key.
std::optional<std::string_view> cloud_provider_of(std::string_view key);
// True for an absent or empty value and for the key's built-in address (byte for byte).
bool is_default_endpoint(std::string_view key, std::optional<std::string_view> value);
// scheme://host[:port]path of an address, at most 200 characters; "(default)" for blank
// text, "(not an address)" when it is no URL. Never shows query, fragment or credentials.
std::string endpoint_display(std::string_view value);
// "send ... to", the words put before the address in the owner prompt.
std::string endpoint_phrase(std::string_view key);

// ---- readers shared with the Kestrum Lite runs and the hosted engines ----

// The cap with surrounding spaces and double quotes trimmed; 25 when absent, unreadable,
// not finite or not above zero.
inline constexpr double DEFAULT_COST_CAP_USD = 25.0;
inline constexpr double MAX_COST_CAP_USD = 10000.0;
double cost_cap_or_default(std::optional<std::string_view> value);
// "$25", "$12.5": the number in its shortest decimal form.
std::string dollars(double amount);

struct ModelTiers {
    std::string heavy;
    std::string standard;
    bool operator==(const ModelTiers&) const = default;
};
ModelTiers default_model_tiers();
// The defaults, each replaced by the object's member when it is a text that, trimmed, is
// non-empty and does not begin with "-".
ModelTiers kestrum_lite_model_tiers(std::optional<std::string_view> value);
// The per-tier parts of a model change: "heavy opus (unchanged), standard sonnet → haiku".
std::string model_changes(std::optional<std::string_view> old_value, std::string_view new_value);
// Input and output price of one of the four Kestrum Lite aliases; nothing for any other name.
std::optional<std::pair<double, double>> tier_price(std::string_view model);

inline constexpr std::array<std::string_view, 8> DEFAULT_PRIVACY_RULES{"api_keys", "passwords", "emails", "phone",
                                                                      "ssn",      "credit_cards", "bank", "env_vars"};
// The "id" of every "privacyRules" element whose "enabled" is true, in list order; the
// default eight when the document is not an object with such an array.
std::vector<std::string> enabled_privacy_rules(const nlohmann::json& document);
// Rules enabled in the old document and not in the new one, in the old one's order.
std::vector<std::string> redaction_rules_off(std::optional<std::string_view> old_doc, std::optional<std::string_view> new_doc);

// ---- validators ----

// 1 to 96 bytes of ASCII letters, digits, "-", ".", "_" and "@".
bool is_valid_identifier(std::string_view text);
// 1 to 64 bytes, not beginning with "-", of ASCII letters, digits and . - _ : / @ [ ].
bool is_valid_model_name(std::string_view text);
// is_valid_identifier, or at most 96 bytes of "wordpress-site@" and a canonical site domain.
bool is_valid_server_id(std::string_view id);
// Visible, at most 200 characters, no surrounding space, an http(s) URL with a host and
// without user name or password.
bool is_plain_http_address(std::string_view text);
// "localhost", a 127.x.y.z address or [::1].
bool is_loopback_host(std::string_view host);
// A plain http(s) address that uses https, or plain http to a loopback host: where an API key
// and prompts may be sent.
bool is_secure_provider_address(std::string_view text);
// Absolute, without "." or ".." parts, visible, at most 200 characters, and a display
// (folder_display) that is visible and at most 410 characters.
bool is_plain_folder_path(std::string_view path);
// The same path component by component.
bool same_folder(std::string_view a, std::string_view b);
// The written path, with " (really <canonical>)" when links lead elsewhere.
std::string folder_display(std::string_view path);

// ---- folder lists ----

// Absent: empty; otherwise a JSON array of texts, each trimmed, empty ones dropped;
// anything else is unreadable.
Result<std::vector<std::string>> parse_folder_list(std::optional<std::string_view> value);
// The comparison key of a folder: lexically normal, "\" read as "/", no trailing "/".
// Compared byte for byte: the file systems here tell letter case apart, so a folder
// written in other case is another folder.
std::string folder_key(std::string_view path);

// ---- trusted phones ----

// The protected setting that lists them.
inline constexpr const char* PHONES_KEY = "phone_approval_keys";

// One trusted phone; stored in this member order.
struct PinnedPhone {
    std::string public_key;
    std::string label;
    std::string paired_at;
    bool operator==(const PinnedPhone&) const = default;
};
// Absent or blank: empty; otherwise a JSON array of phones with all three text members
// whose keys have a fingerprint; anything else is unreadable.
Result<std::vector<PinnedPhone>> parse_phones(std::optional<std::string_view> value);
// The compact stored form.
std::string phones_json(const std::vector<PinnedPhone>& phones);
// The trusted phones; an unreadable stored list gives none.
std::vector<PinnedPhone> trusted_phones(shell::App& app);
// New phones whose (public_key, label) is not in the old list.
std::vector<PinnedPhone> phones_added(const std::vector<PinnedPhone>& old_list, const std::vector<PinnedPhone>& new_list);
// True when a phone of the list has that public key.
bool lists_key(const std::vector<PinnedPhone>& phones, std::string_view public_key);
// Old phones whose public_key is not in the new list.
std::vector<PinnedPhone> phones_removed(const std::vector<PinnedPhone>& old_list, const std::vector<PinnedPhone>& new_list);
// The list without every phone whose key has that fingerprint.
std::vector<PinnedPhone> remove_phone(std::vector<PinnedPhone> phones, std::string_view fingerprint);

// ---- MCP server review ----

// One entry of the settings document's "mcpServers" as the review sees it.
struct McpServerReview {
    std::string id;
    bool enabled = false;
    std::string transport = "stdio";
    std::string command;
    std::vector<std::string> args;
    std::string url;
    std::map<std::string, std::string> envVars;  // non-empty texts; app-provided names left out
    std::set<std::string> secureKeys;
};
// Transport, command, args, url, envVars and secureKeys all equal.
bool identical(const McpServerReview& a, const McpServerReview& b);

struct KnownMcpServer {
    std::string_view id;
    std::string_view transport;
    std::string_view command;
    std::vector<std::string_view> args;
    std::optional<std::string_view> url;
    std::vector<std::string_view> secure_keys;
    std::vector<std::string_view> app_env;
    bool core = false;
    bool catalogue_form_allowed = false;
    bool site_bridge = false;
    bool user_arguments = false;
};
// The catalogue entry of a server id; "wordpress-site@<canonical domain>" is looked up as
// "wordpress-site".
const KnownMcpServer* known_mcp_server(std::string_view id);
bool matches_catalogue(const KnownMcpServer& entry, const McpServerReview& form);
// The servers of a settings document; none when it is absent, unreadable or has no list.
std::vector<McpServerReview> mcp_servers(std::optional<std::string_view> document);
// Ids of servers turned on or changed, in the new document's order.
std::vector<std::string> mcp_servers_on_or_changed(std::optional<std::string_view> old_doc, std::optional<std::string_view> new_doc);
// Ids of servers turned off or changed, in the old document's order.
std::vector<std::string> mcp_servers_off_or_changed(std::optional<std::string_view> old_doc, std::optional<std::string_view> new_doc);

// ---- classification and the plain-write guard ----

// The effect of one change of a protected setting; the three named words are used
// verbatim in replies and audit texts.
enum class ChangeDirection { unchanged, strengthen, weaken, not_protected };
std::string_view direction_word(ChangeDirection direction);

// The stored value as the classifier compares it (granted_file_roots: the stored array as
// compact JSON, "[]" for a value of another kind).
std::optional<std::string> current_value(shell::App& app, const std::string& key);
ChangeDirection classify_change(std::string_view key, std::optional<std::string_view> old_value, std::string_view new_value);
// "<direction>: <details> (<note>)".
std::string describe_for_audit(std::string_view key, ChangeDirection direction, std::optional<std::string_view> old_value,
                               std::string_view new_value, std::string_view note);

// A plain write of the protected `key` (settings::set_string, the file-access scope's
// roots): refuses a write that would weaken protection; otherwise runs `write`. The settings
// guard is held from reading the current value until `write` has ended, so no change is
// judged against a value that is about to be replaced.
inline constexpr std::string_view SECURITY_AUTH_REQUIRED = "SECURITY_AUTH_REQUIRED";
Result<void> write_guarded(shell::App& app, const std::string& key, const std::string& value,
                           const std::function<Result<void>()>& write);
// The write of an allowed change (granted_file_roots through the file-access scope, every
// other key as a JSON string through settings::write_string).
Result<void> apply_protected_write(shell::App& app, const std::string& key, const std::string& value);

// ---- guarded changes ----

// None, or the refusal of a weakening change whose shape the owner could not judge.
std::optional<std::string> validate_change(std::string_view key, std::optional<std::string_view> old_value, std::string_view new_value);
// The prompt text: what the owner is asked to allow.
std::string describe_change(std::string_view key, std::optional<std::string_view> old_value, std::string_view new_value);

// Classifies; writes a change that does not weaken at once; otherwise validates, describes,
// asks the device owner, re-checks that the value did not move, audits, then writes.
Result<ChangeDirection> guarded_change(shell::App& app, const std::string& key, const std::string& new_value);

// The guarded change for removing a trusted phone: a removal never weakens, so it never
// prompts; should it ever classify as weakening it is refused as a failed owner check.
Result<ChangeDirection> guarded_removal(shell::App& app, const std::string& key, const std::string& new_value);

// "{prefix}: {reason}", the prefix written once: a reason that already carries it is kept.
std::string refusal(std::string_view prefix, std::string_view reason);

// Asks the device owner to confirm an action described in plain words (`prompt`), with an
// audit entry under `action` whose detail is `audit_detail` and the outcome's note; every
// refusal carries `refusal_prefix` once and names the `subject` when the prompt cannot be
// shown. Confirmed, the caller receives the owner-prompt turn and keeps it until its own
// write has ended, so a prompt and the write that follows it never overlap another's.
inline constexpr std::string_view GIT_ACTION = "this git action";
Result<local_auth::OwnerPromptTurn> confirm_sensitive_action(shell::App& app, const std::string& prompt, const std::string& action,
                                                             const std::string& refusal_prefix, const std::string& audit_detail,
                                                             std::string_view subject = GIT_ACTION);

// ---- deployer ----

// The vault entry "deployer.url", else the settings deployer_url, else fastapi_url; the
// default address when that is blank or none exists.
std::string current_deployer_url(shell::App& app);
Result<void> set_deployer_config(shell::App& app, const std::string& url, const std::optional<std::string>& token);

}  // namespace qir::security_settings

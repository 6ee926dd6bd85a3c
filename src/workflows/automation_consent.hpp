#pragma once
// The device owner's approval of what an automation may run unattended. What the owner sees
// and approves is the consent manifest: every action of the automation in plain language,
// each with how it runs. An approval holds only for the definition and the manifest it was
// given for, and only while the servers it calls are the ones that were running then: editing
// the automation withdraws it, deleting the automation removes it, and a changed server makes
// its calls ask again.
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::automations {
struct Automation;
struct AutomationTrigger;
using AutomationAction = AutomationTrigger;
}  // namespace qir::automations

namespace qir::automation_consent {

// ---- the canonical text and the definition hash ----

// The canonical text of a JSON value (the same text signed packs and receipts use): compact,
// members in ascending byte order of their keys, numbers as Python's json module writes them.
std::string canonical_json(const nlohmann::json& value);
// SHA-256 of the canonical text, 64 lowercase hexadecimal characters.
std::string canonical_sha256(const nlohmann::json& value);
// The automation's definition: id, name, description, site, trigger and actions. Switching it
// on or off, or running it, leaves this unchanged.
nlohmann::json definition_value(const automations::Automation& automation);
std::string definition_hash(const automations::Automation& automation);

// ---- the manifest ----

enum class RunMode : std::uint8_t { RunsAsConfigured, Consented, AsksEveryRun, Invalid };
std::string_view run_mode_name(RunMode mode);

struct McpTarget {
    std::string server_id;
    std::string tool;
    nlohmann::json arguments = nlohmann::json::object();
    bool mutating = false;
    // The server's fingerprint when the manifest was built; none when the call cannot be
    // approved in advance.
    std::optional<std::string> server_fingerprint;
};

struct ManifestEntry {
    std::uint64_t index = 0;
    std::string action_type;
    RunMode run_mode = RunMode::Invalid;
    std::string summary;
    std::vector<std::string> details;
    std::optional<McpTarget> mcp;  // only for a well-formed MCP tool action
};

struct Manifest {
    std::uint32_t version = 1;
    std::string automation_id;
    std::string automation_name;
    std::string definition_hash;
    std::vector<ManifestEntry> entries;
};

// A live MCP server as the manifest reads it.
struct ConsentServer {
    std::string name;
    std::string fingerprint;
    std::vector<std::string> tools;           // offered now
    std::vector<std::string> changing_tools;  // those among them that change something
    std::optional<std::string> always_asks;   // why it can never be approved in advance
};
using ServerSnapshot = std::map<std::string, ConsentServer>;

// The live servers (or only the one named), copied under their locks and fingerprinted on the
// blocking pool with no lock held. Empty when the application keeps no MCP state.
ServerSnapshot server_snapshot(shell::App& app, const std::optional<std::string>& server_id = std::nullopt);

Manifest build_manifest(const automations::Automation& automation, const ServerSnapshot& servers);
ManifestEntry describe_action(std::size_t index, const automations::AutomationAction& action, const ServerSnapshot& servers);
// The stored form: keys in declared order, `mcp` left out when none, the fingerprint null.
nlohmann::ordered_json manifest_value(const Manifest& manifest);
std::string manifest_json(const Manifest& manifest);
std::string manifest_hash(const Manifest& manifest);
// Reads the stored form back: unknown keys are ignored, every known field but `mcp` and
// `server_fingerprint` must be there with its type.
Result<Manifest> manifest_from_value(const nlohmann::json& value);

// Why a tool can never run unasked in an automation, whatever was approved.
std::optional<std::string> always_asks_reason(std::string_view tool);
// The call's arguments, from the config's "args": an object, or a JSON text of one; absent,
// null or blank text is {}.
Result<nlohmann::json> mcp_arguments(const nlohmann::json& config);
// Line breaks become blanks; past `max_chars` characters the text is cut and ends with "…".
std::string shorten(std::string_view text, std::size_t max_chars);
// The key's text, or empty text (not an object, absent, not text).
std::string config_text(const nlohmann::json& config, std::string_view key);

// ---- the stored approval ----

struct ConsentRow {
    std::string manifest_json;
    std::string manifest_hash;
    std::string granted_at;
    std::optional<std::string> revoked_at;
};
// None when there is no row, or it cannot be read.
std::optional<ConsentRow> load_consent_row(sqlite3* conn, const std::string& automation_id);

// Marks the automation's active approval withdrawn, on a connection the caller holds locked;
// true when there was one. A withdrawn approval keeps the time it was first withdrawn.
Result<bool> revoke_consent(sqlite3* conn, const std::string& automation_id);
// Deletes the automation's approval row, withdrawn or not; true when there was one.
Result<bool> remove_consent(sqlite3* conn, const std::string& automation_id);

// None when this exact call is covered by the stored approval, else the reason it is not.
std::optional<std::string> check_at_run(const std::optional<ConsentRow>& row, const std::string& current_definition_hash,
                                        std::size_t index, const std::string& server_id, const std::string& tool,
                                        const nlohmann::json& arguments, const std::optional<std::string>& fingerprint);

// ---- saving with consent ----

// The editor's definition as an automation; an existing one keeps its switch, runs and birth.
Result<automations::Automation> parse_definition(const std::string& id, std::string_view data,
                                                 const std::optional<automations::Automation>& existing);
// The text the owner prompt shows, or why it cannot be shown.
Result<std::string> owner_prompt_text(std::string_view name, const std::vector<ManifestEntry>& entries);
std::string audit_summary(const Manifest& manifest);
// Writes the automation and the approval (or withdraws the old one when there is nothing to
// approve) in one transaction; true when an approval was withdrawn.
Result<bool> store_consent(sqlite3* conn, const automations::Automation& automation, bool exists,
                           const std::optional<Manifest>& manifest, const std::string& granted_at);

// The commands. {id?, data}: {manifest, hash, needs_consent}.
Result<nlohmann::json> preview_automation_consent(shell::App& app, const shell::Args& args);
// {id?, data, shownHash}: the saved automation.
Result<nlohmann::json> save_automation_with_consent(shell::App& app, const shell::Args& args);
// {id}: {state, reasons, asks_every_run, granted_at}.
Result<nlohmann::json> automation_consent_status(shell::App& app, const shell::Args& args);

}  // namespace qir::automation_consent

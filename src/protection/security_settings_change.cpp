// The one road by which a protected setting is weakened: classify, validate, describe in
// plain words, confirm with the device owner, re-read and refuse if the value moved while
// the prompt was open, audit, then store. The deployer address in the vault and the owner
// confirmation of single actions take the same road.
#include "core/json_depth.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "protection/local_auth.hpp"
#include "protection/security_settings.hpp"
#include "protection/security_settings_internal.hpp"
#include "shell/app.hpp"
#include "storage/audit.hpp"
#include "storage/command_pins.hpp"
#include "storage/keystore.hpp"
#include "storage/mcp_reach.hpp"
#include "storage/phone_keys.hpp"
#include "storage/settings.hpp"
#include "storage/workspace_list.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace qir::security_settings {
namespace {

constexpr const char* ACTION = "security_setting";
constexpr std::size_t PROMPT_MAX_CHARS = 700;
constexpr std::size_t REACH_MAX_CHARS = 500;

// Notes of the audit entries.
constexpr std::string_view NOTE_STICKY = "sticky, never cleared";
constexpr std::string_view NOTE_NOT_PLAIN = "prompt text not plain";
constexpr std::string_view NOTE_OWNER_FAILED = "device-owner check failed: ";
constexpr std::string_view NOTE_MOVED = "changed while the prompt was open";
constexpr std::string_view NOTE_VERIFIED = "device owner verified";
constexpr std::string_view NOTE_NOT_PLAIN_ADDRESS = "not a plain address";

// Refusals.
constexpr std::string_view NOT_CHANGED = "Not changed: ";
constexpr const char* FOLDERS_UNREADABLE = "The folder list wasn't readable.";
constexpr const char* PINS_FROM_CARD = "Not changed: project commands are approved from the Project commands card on the Code page.";
constexpr const char* E2E_STICKY = "Not changed: end-to-end encryption cannot be switched back to the server-keyed relay.";
constexpr const char* NOT_SHOWN_IN_FULL = "Not changed: this change can't be shown in full for you to confirm.";
constexpr const char* MOVED = "Not changed: this setting changed while you were confirming. Try again.";
constexpr const char* AUDIT_UNWRITTEN = "Not changed: the change could not be written to the audit log.";
constexpr const char* NOT_PLAIN_ADDRESS =
    "Not changed: that is not a plain http(s) address (no spaces, hidden characters or user:password, at most 200 characters).";
constexpr const char* ONE_WORKSPACE = "Not changed: add one workspace at a time.";
constexpr const char* ONE_FOLDER = "Not changed: add one folder at a time.";
constexpr const char* ONE_PROTECTION = "Not changed: change one protection at a time.";
constexpr const char* ONE_SERVER = "Not changed: turn on one MCP server at a time.";
constexpr const char* BAD_SERVER_ID = "Not changed: an MCP server id may only use letters, digits, '.', '_' and '-'.";
constexpr const char* CAP_NOT_AMOUNT = "Not changed: the Kestrum Lite cap must be a dollar amount above zero.";
constexpr const char* PHONES_UNREADABLE = "Not changed: the phone key list wasn't readable.";
constexpr const char* ONE_PHONE = "Not changed: pair one phone at a time.";
constexpr const char* PHONE_NAME_NOT_PLAIN = "Not changed: the phone's name can't be shown in full for you to confirm.";
constexpr const char* ONE_REPLACEMENT = "Not changed: replace one phone at a time.";
constexpr const char* REPLACED_NAME_NOT_PLAIN = "Not changed: the replaced phone's name can't be shown in full for you to confirm.";
constexpr const char* MODELS_UNREADABLE = "Not changed: the Kestrum Lite models weren't readable.";
constexpr const char* ONLY_TWO_TIERS = "Not changed: Kestrum Lite has only a heavy and a standard model.";
constexpr const char* BAD_PROVIDER_ID = "Not changed: a cloud provider id may only use letters, digits, '.', '_' and '-'.";
constexpr const char* PROVIDER_NOT_HTTPS = "Not changed: a cloud provider address must use https (plain http only for this computer).";
constexpr std::string_view RESERVED_SERVER_ID = "torvan-kestrum";
constexpr const char* NEVER_PROMPT = "removing a phone never needs a prompt";

using nlohmann::json;

// The platform's owner prompt; callers hold a turn (local_auth::take_owner_prompt_turn) around it.
Result<void> ask_device_owner(const std::string& reason) { return local_auth::authenticate(reason); }

std::string not_plain_folder(std::string_view path) {
    return "Not changed: '" + std::string(unicode::first_chars(path, 200)) + "' is not a plain absolute folder path.";
}

bool plain_prompt(std::string_view description) {
    return qir::text::is_visible_text(description) && unicode::char_count(description) <= PROMPT_MAX_CHARS;
}

// A plain environment name: an ASCII letter or "_", then letters, digits or "_"; at most 64.
bool plain_env_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!letter(name.front())) return false;
    return std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

std::string printable_ascii(std::string_view name, std::size_t at_most) {
    std::string kept;
    for (char c : name)
        if (c >= '!' && c <= '~' && kept.size() < at_most) kept += c;
    return kept;
}

// The entry at `position` among the object entries of the document's "mcpServers", as the
// review reads them. An entry that names no transport is reviewed as a command-line server,
// so the owner is shown it as one: the command it runs, not an empty address.
json server_entry(std::string_view document, std::size_t position) {
    auto doc = json_depth::parse(document);
    if (!doc.is_object()) return nullptr;
    auto list = doc.find("mcpServers");
    if (list == doc.end() || !list->is_array()) return nullptr;
    std::size_t seen = 0;
    for (const auto& entry : *list) {
        if (!entry.is_object()) continue;
        if (seen++ != position) continue;
        json shown = entry;
        if (auto transport = shown.find("transport"); transport == shown.end() || !transport->is_string()) shown["transport"] = "stdio";
        return shown;
    }
    return nullptr;
}

// Checks the one server the document turns on or changes, at `position`.
std::optional<std::string> validate_server(std::string_view document, std::size_t position) {
    auto forms = mcp_servers(document);
    if (position >= forms.size()) return std::nullopt;
    const McpServerReview& form = forms[position];
    const std::string& id = form.id;
    if (!is_valid_server_id(id)) return BAD_SERVER_ID;
    if (id == RESERVED_SERVER_ID) return "Not changed: '" + id + "' is reserved for QIR's own kestrum server.";
    json entry = server_entry(document, position);
    if (auto env = entry.is_object() ? entry.find("envVars") : entry.end(); entry.is_object() && env != entry.end() && env->is_object())
        for (const auto& item : env->items())
            if (!plain_env_name(item.key()))
                return "Not changed: the env name '" + printable_ascii(item.key(), 40) + "' is not a plain name.";
    if (form.transport == "stdio") {
        auto reach = mcp_reach::describe_mcp_reach(entry);
        if (!reach || !qir::text::is_visible_text(*reach) || unicode::char_count(*reach) > REACH_MAX_CHARS)
            return "Not changed: the MCP server '" + std::string(unicode::first_chars(id, 60)) + "' can't be shown in full for you to confirm.";
    } else if (!is_plain_http_address(form.url)) {
        return NOT_PLAIN_ADDRESS;
    }
    return std::nullopt;
}

std::optional<std::string> validate_models(std::string_view value) {
    auto doc = json_depth::parse(value);
    if (!doc.is_object()) return MODELS_UNREADABLE;
    for (const auto& item : doc.items())
        if (item.key() != "heavy" && item.key() != "standard") return ONLY_TWO_TIERS;
    for (const auto& item : doc.items()) {
        if (!item.value().is_string()) continue;
        auto model = unicode::trim_white_space(item.value().get_ref<const std::string&>());
        if (!model.empty() && !is_valid_model_name(model))
            return "Not changed: a model name may use only letters, digits and . - _ : / @ [ ], up to 64 characters.";
    }
    return std::nullopt;
}

std::vector<std::string> added_folders(std::optional<std::string_view> old_value, std::string_view new_value) {
    auto old_list = parse_folder_list(old_value).value_or(std::vector<std::string>{});
    auto new_list = parse_folder_list(new_value).value_or(std::vector<std::string>{});
    std::vector<std::string> old_keys, added;
    for (const auto& folder : old_list) old_keys.push_back(folder_key(folder));
    for (const auto& folder : new_list)
        if (std::find(old_keys.begin(), old_keys.end(), folder_key(folder)) == old_keys.end()) added.push_back(folder);
    return added;
}

std::vector<std::string> added_workspaces(std::optional<std::string_view> old_value, std::string_view new_value) {
    auto old_paths = workspace_list::registered_paths(old_value);
    std::vector<std::string> added;
    for (const auto& path : workspace_list::registered_paths(new_value))
        if (std::find(old_paths.begin(), old_paths.end(), path) == old_paths.end()) added.push_back(path);
    return added;
}

std::string displays(const std::vector<std::string>& folders) {
    std::vector<std::string> shown;
    for (const auto& folder : folders) shown.push_back(folder_display(folder));
    return qir::text::join(shown, ", ");
}

void audit_refused(shell::App& app, const std::string& target, const std::string& detail) {
    (void)audit::record(app, ACTION, target, detail, "refused");  // a row the audit cannot write is logged there
}

// How the owner is asked during a guarded change.
enum class Prompt { owner, never };

Result<ChangeDirection> guarded_change_with(shell::App& app, const std::string& key, const std::string& new_value, Prompt prompt) {
    if (!is_protected_key(key)) return fail("'" + key + "' is not a security setting.");
    if (key == "granted_file_roots" && !parse_folder_list(new_value)) return fail(FOLDERS_UNREADABLE);
    if (key == "kestrum_command_pins") return fail(PINS_FROM_CARD);

    std::optional<std::string> old;
    {
        GuardHold held = hold_guard();
        old = current_value(app, key);
        auto direction = classify_change(key, old, new_value);
        if (direction != ChangeDirection::weaken) {
            TRY_VOID(apply_protected_write(app, key, new_value));
            if (direction == ChangeDirection::strengthen)
                // A row the audit cannot write is logged there.
                (void)audit::record(app, ACTION, key, describe_for_audit(key, direction, old, new_value, NOTE_NO_CHECK), "changed");
            return direction;
        }
    }

    auto refuse = [&](std::string_view note, std::string message) -> Result<ChangeDirection> {
        audit_refused(app, key, describe_for_audit(key, ChangeDirection::weaken, old, new_value, note));
        return fail(std::move(message));
    };
    if (key == "e2e_legacy_disabled") return refuse(NOTE_STICKY, E2E_STICKY);
    if (auto refusal = validate_change(key, old, new_value)) return refuse(*refusal, *refusal);
    const std::string description = describe_change(key, old, new_value);
    if (!plain_prompt(description)) return refuse(NOTE_NOT_PLAIN, NOT_SHOWN_IN_FULL);

    // One owner prompt at a time, held until the confirmed write has ended. The settings
    // lock is not held here: the prompt may stay open for a minute.
    auto turn = local_auth::take_owner_prompt_turn();
    auto confirmed = prompt == Prompt::owner ? ask_device_owner(description) : Result<void>(fail(NEVER_PROMPT));
    if (!confirmed) return refuse(std::string(NOTE_OWNER_FAILED) + confirmed.error(), std::string(NOT_CHANGED) + confirmed.error());

    GuardHold held = hold_guard();
    if (current_value(app, key) != old) return refuse(NOTE_MOVED, MOVED);
    if (!audit::record(app, ACTION, key, describe_for_audit(key, ChangeDirection::weaken, old, new_value, NOTE_VERIFIED), "changed"))
        return fail(AUDIT_UNWRITTEN);
    if (auto written = apply_protected_write(app, key, new_value); !written) {
        audit_refused(app, key, "write failed after verification: " + written.error());
        return fail(written.error());
    }
    return ChangeDirection::weaken;
}

// ---- deployer ----

constexpr const char* DEPLOYER_URL_ENTRY = "deployer.url";
constexpr const char* DEPLOYER_TOKEN_ENTRY = "deployer.token";
constexpr const char* DEPLOYER_TARGET = "deployer.url (keychain)";

// Trimmed, trailing "/" removed; empty means the default address.
std::string comparison_form(std::string_view address) {
    std::string_view form = unicode::trim_white_space(address);
    while (form.ends_with('/')) form.remove_suffix(1);
    return form.empty() ? std::string(DEFAULT_DEPLOYER_URL) : std::string(form);
}

}  // namespace

// ---- validation and the prompt text ----

std::optional<std::string> validate_change(std::string_view key, std::optional<std::string_view> old_value, std::string_view new_value) {
    if (key == "workspace_path") {
        if (!new_value.empty() && !is_plain_folder_path(new_value)) return not_plain_folder(new_value);
        return std::nullopt;
    }
    if (key == "qir_workspaces") {
        auto added = added_workspaces(old_value, new_value);
        if (added.size() > 1) return ONE_WORKSPACE;
        if (added.empty()) return std::nullopt;
        if (!is_plain_folder_path(added[0])) return not_plain_folder(added[0]);
        if (workspace_list::is_root_or_home_ancestor(added[0], util::home_dir()))
            return "Not changed: '" + added[0] + "' would give QIR's tools your whole home folder or disk. Pick a project folder.";
        return std::nullopt;
    }
    if (key == "granted_file_roots") {
        if (!parse_folder_list(old_value) || !parse_folder_list(new_value)) return FOLDERS_UNREADABLE;
        auto added = added_folders(old_value, new_value);
        if (added.size() > 1) return ONE_FOLDER;
        if (added.size() == 1 && !is_plain_folder_path(added[0])) return not_plain_folder(added[0]);
        return std::nullopt;
    }
    if (key == "qir_settings") {
        auto servers = mcp_positions_on_or_changed(old_value, new_value);
        if (servers.empty()) return std::nullopt;
        if (!redaction_rules_off(old_value, new_value).empty()) return ONE_PROTECTION;
        if (servers.size() != 1) return ONE_SERVER;
        return validate_server(new_value, servers[0]);
    }
    if (key == "kestrum_lite_cost_cap_usd") {
        auto cap = text::read_amount(new_value);
        if (!cap || !std::isfinite(*cap) || !(*cap > 0)) return CAP_NOT_AMOUNT;
        if (*cap > MAX_COST_CAP_USD) return "Not changed: the Kestrum Lite cap can be at most " + dollars(MAX_COST_CAP_USD) + ".";
        return std::nullopt;
    }
    if (key == "phone_approval_keys") {
        auto new_list = parse_phones(new_value);
        if (!new_list) return PHONES_UNREADABLE;
        auto old_list = parse_phones(old_value).value_or(std::vector<PinnedPhone>{});
        auto added = phones_added(old_list, *new_list);
        if (added.empty()) return std::nullopt;
        if (added.size() > 1) return ONE_PHONE;
        if (!phone_keys::is_plain_label(added[0].label)) return PHONE_NAME_NOT_PLAIN;
        auto removed = phones_removed(old_list, *new_list);
        if (removed.size() > 1) return ONE_REPLACEMENT;
        if (removed.size() == 1 && !phone_keys::is_plain_label(removed[0].label)) return REPLACED_NAME_NOT_PLAIN;
        return std::nullopt;
    }
    if (key == "kestrum_lite_models") return validate_models(new_value);
    if (auto provider = cloud_provider_of(key); provider && !is_valid_identifier(*provider)) return BAD_PROVIDER_ID;
    if (is_address_key(key) && !is_plain_http_address(new_value)) return NOT_PLAIN_ADDRESS;
    // The provider's API key and every prompt travel to this address.
    if (cloud_provider_of(key) && !is_secure_provider_address(new_value)) return PROVIDER_NOT_HTTPS;
    return std::nullopt;
}

std::string describe_change(std::string_view key, std::optional<std::string_view> old_value, std::string_view new_value) {
    if (key == "qir_workspaces")
        return "add " + displays(added_workspaces(old_value, new_value)) +
               " as a workspace, where QIR's AI tools can read, write and run commands";
    if (key == "workspace_path") {
        if (new_value.empty()) return "change the folder QIR's tools work in back to the default";
        return "change the folder QIR's tools work in to " + folder_display(new_value);
    }
    if (is_address_key(key)) return endpoint_phrase(key) + " " + std::string(new_value);
    if (key == "phone_approval_keys") {
        auto new_list = parse_phones(new_value).value_or(std::vector<PinnedPhone>{});
        auto old_list = parse_phones(old_value).value_or(std::vector<PinnedPhone>{});
        auto added = phones_added(old_list, new_list);
        if (added.empty()) return "change the phones trusted to approve actions";
        auto removed = phones_removed(old_list, new_list);
        std::string in_place = removed.empty() ? "" : ", in place of the phone named \"" + removed[0].label + "\"";
        return "trust the phone with key fingerprint " + phone_keys::key_fingerprint(added[0].public_key).value_or("") +
               " (named \"" + added[0].label + "\") to approve actions on this computer with Face ID" + in_place +
               ". Only confirm if the phone shows the same fingerprint";
    }
    if (key == "granted_file_roots") return "let QIR's tools write to " + displays(added_folders(old_value, new_value));
    if (key == "kestrum_lite_cost_cap_usd")
        return "raise the Kestrum Lite spend cap per run from " + dollars(cost_cap_or_default(old_value)) + " to " +
               dollars(cost_cap_or_default(new_value));
    if (key == "kestrum_lite_models") return "change the models Kestrum Lite runs on: " + model_changes(old_value, new_value);
    if (key == "auto_lock_minutes") {
        const std::uint64_t minutes = qir::text::parse_unsigned(new_value).value_or(0);
        if (minutes == 0) return "turn off the idle lock";
        return "lengthen the idle lock to " + std::to_string(minutes) + " minutes";
    }
    if (key == "qir_settings") {
        auto rules = redaction_rules_off(old_value, new_value);
        if (!rules.empty()) return "turn off cloud redaction for: " + qir::text::join(rules, ", ");
        auto servers = mcp_positions_on_or_changed(old_value, new_value);
        if (!servers.empty())
            if (auto reach = mcp_reach::describe_mcp_reach(server_entry(new_value, servers[0]))) return *reach;
        return "change an MCP server";
    }
    if (key == "voice_auth_enabled") return "turn off voice authentication for approvals";
    if (key == "adversarial_audit_enabled") return "turn off the adversarial self-audit";
    if (key == "sensitive_auth_enabled") return "turn off the password check for sensitive approvals";
    if (key == "phone_approves_desktop") return "let your paired phone approve requests made on this computer";
    return "change a security setting";
}

// ---- guarded changes ----

Result<ChangeDirection> guarded_change(shell::App& app, const std::string& key, const std::string& new_value) {
    return guarded_change_with(app, key, new_value, Prompt::owner);
}

Result<ChangeDirection> guarded_removal(shell::App& app, const std::string& key, const std::string& new_value) {
    return guarded_change_with(app, key, new_value, Prompt::never);
}

std::string refusal(std::string_view prefix, std::string_view reason) {
    if (reason.starts_with(prefix) && reason.size() > prefix.size() && (reason[prefix.size()] == ':' || reason[prefix.size()] == '.'))
        return std::string(reason);
    return std::string(prefix) + ": " + std::string(reason);
}

Result<local_auth::OwnerPromptTurn> confirm_sensitive_action(shell::App& app, const std::string& prompt, const std::string& action,
                                                             const std::string& refusal_prefix, const std::string& audit_detail,
                                                             std::string_view subject) {
    if (!plain_prompt(prompt)) {
        audit_refused(app, action, audit_detail + " (prompt text not plain)");
        return fail(refusal(refusal_prefix, std::string(subject) + " can't be shown in full for you to confirm."));
    }
    auto turn = local_auth::take_owner_prompt_turn();
    if (auto confirmed = ask_device_owner(prompt); !confirmed) {
        audit_refused(app, action, audit_detail + " (device-owner check failed: " + confirmed.error() + ")");
        return fail(refusal(refusal_prefix, confirmed.error()));
    }
    if (!audit::record(app, ACTION, action, audit_detail + " (device owner verified)", "changed"))
        return fail(refusal(refusal_prefix, "the change could not be written to the audit log."));
    return turn;
}

// ---- deployer ----

std::string current_deployer_url(shell::App& app) {
    std::optional<std::string> address = keystore::get_secret(DEPLOYER_URL_ENTRY);
    if (!address) address = settings::get_string(app, "deployer_url");
    if (!address) address = settings::get_string(app, "fastapi_url");
    if (!address || unicode::trim_white_space(*address).empty()) return std::string(DEFAULT_DEPLOYER_URL);
    return *address;
}

Result<void> set_deployer_config(shell::App& app, const std::string& url, const std::optional<std::string>& token) {
    const std::string sent(unicode::trim_white_space(url));
    const std::string wanted = comparison_form(sent);
    const std::string current = comparison_form(current_deployer_url(app));
    auto detail = [&](std::string_view note) {
        return "weaken: " + endpoint_display(current) + " -> " + endpoint_display(wanted) + " (" + std::string(note) + ")";
    };
    auto refuse = [&](std::string_view note, std::string message) -> Result<void> {
        audit_refused(app, DEPLOYER_TARGET, detail(note));
        return fail(std::move(message));
    };

    if (wanted == current || wanted == DEFAULT_DEPLOYER_URL) {
        TRY_VOID(keystore::set_secret(DEPLOYER_URL_ENTRY, sent));
        if (wanted != current)
            // A row the audit cannot write is logged there.
            (void)audit::record(app, ACTION, DEPLOYER_TARGET,
                                "strengthen: " + endpoint_display(current) + " -> " + endpoint_display(wanted) + " (no check needed)",
                                "changed");
    } else {
        if (!is_plain_http_address(sent)) return refuse(NOTE_NOT_PLAIN_ADDRESS, NOT_PLAIN_ADDRESS);
        const std::string description = endpoint_phrase("deployer_url") + " " + sent;
        if (!plain_prompt(description)) return refuse(NOTE_NOT_PLAIN, NOT_SHOWN_IN_FULL);
        auto turn = local_auth::take_owner_prompt_turn();
        if (auto confirmed = ask_device_owner(description); !confirmed)
            return refuse(std::string(NOTE_OWNER_FAILED) + confirmed.error(), std::string(NOT_CHANGED) + confirmed.error());
        if (comparison_form(current_deployer_url(app)) != current) return refuse(NOTE_MOVED, MOVED);
        if (!audit::record(app, ACTION, DEPLOYER_TARGET, detail(NOTE_VERIFIED), "changed")) return fail(AUDIT_UNWRITTEN);
        TRY_VOID(keystore::set_secret(DEPLOYER_URL_ENTRY, sent));
    }

    if (!token) return {};
    auto trimmed = unicode::trim_white_space(*token);
    if (trimmed.empty()) {
        keystore::remove_secret_logged(DEPLOYER_TOKEN_ENTRY);
        return {};
    }
    return keystore::set_secret(DEPLOYER_TOKEN_ENTRY, std::string(trimmed));
}

}  // namespace qir::security_settings

#include "app/settings_commands.hpp"

#include "core/json_depth.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "engines/hosted/cloud_keys.hpp"
#include "protection/guarded_settings.hpp"
#include "storage/keystore.hpp"
#include "storage/settings.hpp"
#include "voice/tts.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

namespace qir::app::settings_commands {
namespace {

constexpr const char* SECRET_KEY_REFUSED =
    "'{}' holds a secret, which QIR keeps in the system keyring and never in the settings file; {} stores it there.";
constexpr const char* SECRET_NAME_REFUSED = "'{}' names a secret, which QIR keeps in the system keyring and never in the settings file.";

// Names that mark a secret whatever feature would use it, compared without letter case.
constexpr std::string_view SECRET_SUFFIXES[] = {"_api_key", "_apikey", "_token", "_secret", "_password"};
constexpr std::string_view SECRET_NAMES[] = {"api_key", "apikey", "token", "secret", "password"};
constexpr const char* SPEECH_KEY = "elevenLabsApiKey";
constexpr const char* SPEECH_KEY_STORED = "elevenLabsApiKeyStored";

bool names_a_secret(std::string_view key) {
    std::string lower = text::ascii_lower(key);
    if (std::ranges::find(SECRET_NAMES, lower) != std::end(SECRET_NAMES)) return true;
    return std::ranges::any_of(SECRET_SUFFIXES, [&](std::string_view suffix) { return lower.ends_with(suffix); });
}

// Secrets neither enter nor leave the settings file through the plain commands.
Result<void> refuse_secret_key(std::string_view key) {
    if (auto command = settings::vault_command_for(key)) return fail(fmt::format(SECRET_KEY_REFUSED, key, *command));
    if (names_a_secret(key)) return fail(fmt::format(SECRET_NAME_REFUSED, key));
    return {};
}

// Hosted providers' keys that a preferences document carries ("anthropicApiKey", ...) go to
// the vault entry the engines read, and leave the document; nothing when it carries none.
Result<std::optional<std::string>> without_provider_keys(const std::string& document) {
    nlohmann::json doc = json_depth::parse(document);
    if (!doc.is_object()) return std::optional<std::string>{};
    bool moved = false;
    for (std::string_view id : cloud_keys::PROVIDER_IDS) {
        auto member = doc.find(std::string(id) + "ApiKey");
        if (member == doc.end()) continue;
        if (member->is_string() && !member->get_ref<const std::string&>().empty())
            TRY_VOID(keystore::set_secret(cloud_keys::api_key_entry(id), member->get<std::string>()));
        doc.erase(member);
        moved = true;
    }
    if (!moved) return std::optional<std::string>{};
    return std::optional<std::string>(doc.dump());
}

// The rule of a member at any depth of the preferences document: a name save_setting refuses,
// or a provider's "...ApiKey".
bool names_a_nested_secret(std::string_view key) { return names_a_secret(key) || key.ends_with("ApiKey"); }

using VaultEntries = std::vector<std::pair<std::string, std::string>>;

// Every member named like a secret leaves the document for the vault entry named by
// "qir_settings" and its JSON pointer; an empty or non-text value just leaves. An MCP server's
// "envVars" are not looked into: they are what the owner confirmed the server starts with, a
// change there is the owner's to confirm, and its secrets have their own place ("secureKeys").
void take_nested_secrets(nlohmann::json& node, const nlohmann::json::json_pointer& at, VaultEntries& moved) {
    if (node.is_array()) {
        for (std::size_t i = 0; i < node.size(); ++i) take_nested_secrets(node[i], at / i, moved);
        return;
    }
    if (!node.is_object()) return;
    for (auto it = node.begin(); it != node.end();) {
        if (it.key() == "envVars") {
            ++it;
            continue;
        }
        // The top-level voice key has a rule of its own (without_speech_key).
        if (names_a_nested_secret(it.key()) && !(at.empty() && it.key() == SPEECH_KEY)) {
            if (it->is_string() && !it->get_ref<const std::string&>().empty())
                moved.emplace_back("qir_settings" + (at / it.key()).to_string(), it->get<std::string>());
            it = node.erase(it);
            continue;
        }
        take_nested_secrets(*it, at / it.key(), moved);
        ++it;
    }
}

// The document without members named like a secret at any depth, their values in the vault
// first (one write); nothing when it has none.
Result<std::optional<std::string>> without_nested_secrets(const std::string& document) {
    nlohmann::json doc = json_depth::parse(document);
    if (!doc.is_object()) return std::optional<std::string>{};
    const nlohmann::json before = doc;
    VaultEntries moved;
    take_nested_secrets(doc, nlohmann::json::json_pointer(), moved);
    if (doc == before) return std::optional<std::string>{};
    if (!moved.empty()) TRY_VOID(keystore::write_entries(moved));
    return std::optional<std::string>(doc.dump());
}

// The cloud voice's key: a non-empty "elevenLabsApiKey" goes to the vault and stays in the
// document only as the empty text; the empty text with "elevenLabsApiKeyStored" false removes
// the stored key. "elevenLabsApiKeyStored" itself is never stored: a load answers it afresh.
// Nothing when the document has neither member.
Result<std::optional<std::string>> without_speech_key(const std::string& document) {
    nlohmann::json doc = json_depth::parse(document);
    if (!doc.is_object() || (!doc.contains(SPEECH_KEY) && !doc.contains(SPEECH_KEY_STORED))) return std::optional<std::string>{};
    if (auto key = doc.find(SPEECH_KEY); key != doc.end() && key->is_string()) {
        if (!key->get_ref<const std::string&>().empty()) {
            TRY_VOID(keystore::set_secret(tts::KEY_ENTRY, key->get<std::string>()));
            *key = "";
        } else if (auto stored = doc.find(SPEECH_KEY_STORED); stored != doc.end() && *stored == false) {
            TRY_VOID(keystore::remove_secret(tts::KEY_ENTRY));
        }
    }
    doc.erase(SPEECH_KEY_STORED);
    return std::optional<std::string>(doc.dump());
}

// What a load answers: the key never, only whether one is stored. A document without members
// stays as it is: the page reads it as a first run.
std::string with_speech_key_state(const std::string& document) {
    nlohmann::json doc = json_depth::parse(document);
    if (!doc.is_object() || doc.empty()) return document;
    auto stored = keystore::get_secret(tts::KEY_ENTRY);
    doc[SPEECH_KEY] = "";
    doc[SPEECH_KEY_STORED] = stored && !stored->empty();
    return doc.dump();
}

// Absent documents read as the text "{}", never null.
std::string document_or_empty(shell::App& app, const char* key) { return settings::get_string(app, key).value_or("{}"); }

Result<nlohmann::json> save(shell::App& app, const std::string& key, const std::string& value) {
    TRY_VOID(settings::set_string(app, key, value));
    return nullptr;
}

}  // namespace

Result<nlohmann::json> get_setting_value(shell::App& app, const shell::Args& args) {
    auto key = TRY(args.text("key"));
    TRY_VOID(refuse_secret_key(key));
    auto value = settings::get_string(app, key);
    return value ? nlohmann::json(*value) : nlohmann::json();
}

Result<nlohmann::json> save_setting(shell::App& app, const shell::Args& args) {
    auto key = TRY(args.text("key"));
    auto value = TRY(args.text("value"));
    TRY_VOID(refuse_secret_key(key));
    return save(app, key, value);
}

Result<nlohmann::json> load_qir_settings(shell::App& app, const shell::Args&) {
    std::string document = document_or_empty(app, "qir_settings");
    // A document an older page saved with a key in it is cleaned as it is read; while the
    // vault cannot take the key, the document stays as it was.
    bool changed = false;
    auto cleaned = without_provider_keys(document);
    if (!cleaned) {
        log::warn(log::APP, "[settings] a provider key in the settings file could not be moved to the vault: {}", cleaned.error());
    } else if (*cleaned) {
        document = std::move(**cleaned);
        changed = true;
    }
    if (nlohmann::json doc = json_depth::parse(document); doc.is_object() && doc.value(SPEECH_KEY, nlohmann::json()).is_string() &&
                                                           !doc[SPEECH_KEY].get_ref<const std::string&>().empty()) {
        auto moved = without_speech_key(document);
        if (!moved) {
            log::warn(log::APP, "[settings] the voice key in the settings file could not be moved to the vault: {}", moved.error());
        } else if (*moved) {
            document = std::move(**moved);
            changed = true;
        }
    }
    if (auto cleaned = without_nested_secrets(document); !cleaned) {
        log::warn(log::APP, "[settings] a secret in the settings file could not be moved to the vault: {}", cleaned.error());
    } else if (*cleaned) {
        document = std::move(**cleaned);
        changed = true;
    }
    if (changed)
        if (auto saved = settings::set_string(app, "qir_settings", document); !saved)
            log::warn(log::APP, "[settings] a key moved to the vault stays in the settings file until the next save: {}", saved.error());
    return with_speech_key_state(document);
}

Result<nlohmann::json> save_qir_settings(shell::App& app, const shell::Args& args) {
    std::string document = TRY(args.text("settingsJson"));
    if (auto cleaned = TRY(without_provider_keys(document))) document = std::move(*cleaned);
    if (auto cleaned = TRY(without_speech_key(document))) document = std::move(*cleaned);
    if (auto cleaned = TRY(without_nested_secrets(document))) document = std::move(*cleaned);
    return save(app, "qir_settings", document);
}

Result<nlohmann::json> load_workspaces(shell::App& app, const shell::Args&) { return document_or_empty(app, "qir_workspaces"); }

Result<nlohmann::json> save_workspaces(shell::App& app, const shell::Args& args) {
    return save(app, "qir_workspaces", TRY(args.text("dataJson")));
}

}  // namespace qir::app::settings_commands

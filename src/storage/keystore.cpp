#include "storage/keystore.hpp"

#include "shell/notices.hpp"
#include "storage/keystore_file.hpp"
#include "storage/keystore_secret_service.hpp"
#include "storage/settings.hpp"
#include "shell/app.hpp"
#include "core/log.hpp"
#include "core/util.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <array>
#include <mutex>

namespace qir::keystore {
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::keystore";

constexpr const char* UNREADABLE_NOTICE =
    "QIR couldn't read your saved sign-ins and keys from the {} ({}), so it won't ask again this session. Restart QIR to try again.";
constexpr const char* TOKENS_NOT_SAVED_NOTICE =
    "QIR couldn't save your refreshed sign-in to the {} ({}). You may be asked to sign in again.";
constexpr const char* REFUSE_UNREADABLE = "Refusing to write credentials over an unreadable vault: {}";
constexpr const char* TOO_LARGE = "This secret is too large to store ({} KB; the limit is {} KB).";
constexpr const char* BASIC_STORE_NOTICE =
    "QIR keeps your saved sign-ins and keys in the file {} (password store \"basic\"). They are protected only by that "
    "file's permissions, not by a keyring.";
constexpr const char* UNKNOWN_STORE_LOG = "[keystore] the setting {} holds an unknown password store; the keyring is used";

// Settings that older versions kept in the clear, and the vault names they move to.
constexpr std::array<std::pair<const char*, const char*>, 8> PLAIN_SETTINGS{{
    {"auth_access_token", "auth.access_token"},
    {"auth_refresh_token", "auth.refresh_token"},
    {"admin_api_key", "admin.api_key"},
    {"cloud_anthropic_api_key", "cloud.anthropic.api_key"},
    {"cloud_openai_api_key", "cloud.openai.api_key"},
    {"cloud_gemini_api_key", "cloud.gemini.api_key"},
    {"cloud_custom_api_key", "cloud.custom.api_key"},
    {"deployer_token", "deployer.token"},
}};
// Older separate store items, one per secret, addressed by the secret's name as account.
constexpr std::array<const char*, 6> LEGACY_ITEMS{
    "auth.access_token",       "auth.refresh_token",   "cloud.anthropic.api_key",
    "cloud.openai.api_key",    "cloud.gemini.api_key", "cloud.custom.api_key",
};

// The process-wide vault. Lock order: write_lock, then cache_lock, then failure_lock;
// backend_lock is only ever held to copy or swap the pointer.
struct SecretVault {
    std::mutex backend_lock;  // guards backend
    std::shared_ptr<VaultBackend> backend;
    // Held by whoever changes the vault, from reading the current map until the cache is updated.
    std::mutex write_lock;
    std::mutex cache_lock;  // guards cache; the store is read under it so that first loads wait for one read
    std::optional<VaultMap> cache;
    std::mutex failure_lock;  // guards read_failure
    std::optional<std::string> read_failure;

    std::shared_ptr<VaultBackend> current_backend() {
        std::lock_guard guard(backend_lock);
        return backend;
    }
};

SecretVault& ensure_backend() {
    static SecretVault* vault = [] {
        auto* created = new SecretVault();  // lives until the process ends, like the keyring connection
        created->backend = keychain_backend();
        return created;
    }();
    return *vault;
}

// What a change does to the map it was given; the caller writes only when it changed something.
enum class Change { None, Changed };

// Steps shared by every change: hold the write lock, read the current map (refusing over an
// unreadable vault), let `edit` change a copy, write it when it changed, update the cache.
template <class Edit>
std::expected<Change, WriteFailure> change_vault(Edit&& edit) {
    auto& vault = ensure_backend();
    std::lock_guard write_guard(vault.write_lock);
    auto current = load_vault();
    if (!current) return std::unexpected(WriteFailure{WriteFailure::Kind::Unreadable, fmt::format(REFUSE_UNREADABLE, current.error())});
    VaultMap next = *current;
    auto change = edit(next);
    if (!change) return std::unexpected(WriteFailure{WriteFailure::Kind::Failed, std::move(change).error()});
    if (*change == Change::None) return Change::None;

    auto written = vault.current_backend()->write(next);
    {
        std::lock_guard cache_guard(vault.cache_lock);
        // The cache always matches what the store holds.
        vault.cache = written ? std::move(next) : std::move(*current);
    }
    if (!written) return std::unexpected(WriteFailure{WriteFailure::Kind::Failed, std::move(written).error()});
    return Change::Changed;
}

}  // namespace

void install_backend(std::unique_ptr<VaultBackend> backend) {
    auto& vault = ensure_backend();
    std::lock_guard write_guard(vault.write_lock);
    std::lock_guard cache_guard(vault.cache_lock);
    std::lock_guard failure_guard(vault.failure_lock);
    {
        std::lock_guard backend_guard(vault.backend_lock);
        vault.backend = std::move(backend);
    }
    vault.cache.reset();
    vault.read_failure.reset();
}

void clear_read_failure() {
    ask_silent_keyring_again();
    auto& vault = ensure_backend();
    std::lock_guard failure_guard(vault.failure_lock);
    vault.read_failure.reset();
}

Result<VaultMap> load_vault() {
    auto& vault = ensure_backend();
    std::string notice_error;
    {
        std::lock_guard cache_guard(vault.cache_lock);
        if (vault.cache) return *vault.cache;
        {
            std::lock_guard failure_guard(vault.failure_lock);
            if (vault.read_failure) return fail(*vault.read_failure);
        }
        // Read under the cache lock: concurrent first loads wait for this one read (and
        // its prompt) instead of each asking the store.
        auto read = vault.current_backend()->read();
        if (read) {
            vault.cache = std::move(*read);
            return *vault.cache;
        }
        std::lock_guard failure_guard(vault.failure_lock);
        vault.read_failure = read.error();
        notice_error = read.error();
    }
    // Told once per remembered failure; later loads return the remembered text silently.
    notices::push_notice(fmt::format(UNREADABLE_NOTICE, STORE_NAME, notice_error));
    return fail(notice_error);
}

Result<std::optional<std::string>> lookup_secret(const std::string& name) {
    auto map = TRY(load_vault());
    auto it = map.find(name);
    if (it == map.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second.expose()};
}

std::optional<std::string> get_secret(const std::string& name) {
    auto value = lookup_secret(name);
    if (!value) return std::nullopt;
    return *value;
}

Result<void> set_secret(const std::string& name, const std::string& value) { return write_entries({{name, value}}); }

Result<void> write_entries(const std::vector<std::pair<std::string, std::string>>& entries) {
    for (const auto& [name, value] : entries) {
        if (value.size() > MAX_SECRET_BYTES)
            return fail(fmt::format(TOO_LARGE, (value.size() + 1023) / 1024, MAX_SECRET_BYTES / 1024));
    }
    auto changed = change_vault([&](VaultMap& map) -> Result<Change> {
        auto change = Change::None;
        for (const auto& [name, value] : entries) {
            auto it = map.find(name);
            if (it != map.end() && it->second.expose() == value) continue;
            map.insert_or_assign(name, SecretText(value));
            change = Change::Changed;
        }
        return change;
    });
    if (!changed) return fail(std::move(changed).error().message);
    return {};
}

std::expected<bool, WriteFailure> insert_if_absent(const std::string& name, const std::string& value) {
    bool stored = false;
    auto changed = change_vault([&](VaultMap& map) -> Result<Change> {
        auto it = map.find(name);
        // An empty stored value counts as absent.
        if (it != map.end() && !it->second.expose().empty()) return Change::None;
        map.insert_or_assign(name, SecretText(value));
        stored = true;
        return Change::Changed;
    });
    if (!changed) return std::unexpected(std::move(changed).error());
    return stored;
}

Result<void> remove_secret(const std::string& name) { return remove_entries({name}); }

Result<void> remove_entries(const std::vector<std::string>& names) {
    auto changed = change_vault([&](VaultMap& map) -> Result<Change> {
        std::size_t erased = 0;
        for (const auto& name : names) erased += map.erase(name);
        return erased > 0 ? Change::Changed : Change::None;
    });
    if (!changed) return fail(std::move(changed).error().message);
    return {};
}

Result<std::size_t> remove_prefixed(const std::string& prefix) {
    std::size_t removed = 0;
    auto changed = change_vault([&](VaultMap& map) -> Result<Change> {
        for (auto it = map.begin(); it != map.end();) {
            if (it->first.starts_with(prefix)) {
                it = map.erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
        return removed > 0 ? Change::Changed : Change::None;
    });
    if (!changed) return fail(std::move(changed).error().message);
    return removed;
}

void remove_secret_logged(const std::string& name) {
    if (auto removed = remove_secret(name); !removed)
        log::error(LOG, "[keystore] could not remove '{}': {}", name, removed.error());
}

Result<void> save_session_tokens(const std::string& access_token, const std::optional<std::string>& refresh_token) {
    std::vector<std::pair<std::string, std::string>> entries{{"auth.access_token", access_token}};
    if (refresh_token) entries.emplace_back("auth.refresh_token", *refresh_token);
    auto saved = write_entries(entries);
    for (auto& [name, value] : entries) wipe(value);
    if (!saved) {
        log::error(LOG, "[keystore] could not save refreshed sign-in tokens: {}", saved.error());
        notices::push_notice(fmt::format(TOKENS_NOT_SAVED_NOTICE, STORE_NAME, saved.error()));
        return saved;
    }
    return {};
}

std::optional<PasswordStore> parse_password_store(std::string_view name) {
    if (name == "basic") return PasswordStore::Basic;
    if (name == "secret-service" || name == "gnome-libsecret") return PasswordStore::SecretService;
    return std::nullopt;
}

void choose_store(shell::App& app, std::optional<PasswordStore> requested) {
    auto choice = requested;
    if (!choice) {
        if (auto setting = settings::get_string(app, PASSWORD_STORE_SETTING); setting && !setting->empty()) {
            choice = parse_password_store(*setting);
            if (!choice) log::warn(LOG, UNKNOWN_STORE_LOG, PASSWORD_STORE_SETTING);
        }
    }
    // The keyring is the vault's backend from the start; only the file needs installing.
    if (choice.value_or(PasswordStore::SecretService) == PasswordStore::SecretService || app.paths().data_dir.empty()) return;
    auto file = app.paths().data_dir / BASIC_VAULT_FILE;
    if (!util::path_exists(file)) {
        // A user who had a keyring keeps the database and chat keys it holds.
        auto from_keyring = keychain_backend()->read();
        if (from_keyring && !from_keyring->empty()) {
            if (auto copied = file_backend(file)->write(*from_keyring); copied)
                log::info(LOG, "[keystore] the vault was copied from the keyring into {}", file.string());
            else
                log::warn(LOG, "[keystore] the vault could not be copied from the keyring: {}", copied.error());
        }
    }
    install_backend(file_backend(file));
    log::info(LOG, "[keystore] the vault is kept in {} (password store \"basic\")", file.string());
    notices::push_notice(fmt::format(BASIC_STORE_NOTICE, file.string()));
}

void migrate_plain_secrets(shell::App& app) {
    auto store = app.stores().open("settings.json");
    if (!store) return;

    bool moved = false;
    for (const auto& [setting, vault_name] : PLAIN_SETTINGS) {
        auto value = (*store)->get(setting);
        if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) continue;
        auto stored = set_secret(vault_name, value->get_ref<const std::string&>());
        wipe(value->get_ref<std::string&>());
        if (!stored) continue;  // the setting stays until a later start can move it
        (void)settings::store_delete(app, setting);  // opened above; it cannot fail now
        log::info(LOG, "Migrated '{}' to OS keychain vault", setting);
        moved = true;
    }
    // The secret must leave the file now, not whenever the store would save next.
    if (moved) {
        if (auto saved = (*store)->save(); !saved)
            log::warn(LOG, "[keystore] could not save settings after moving secrets: {}", saved.error());
    }

    auto backend = ensure_backend().current_backend();
    for (const char* name : LEGACY_ITEMS) {
        auto item = backend->read_legacy_item(name);
        if (!item || !*item || (*item)->empty()) continue;
        std::string old_value = std::move(**item);

        auto in_vault = read_secret(name);
        if (!in_vault) {
            log::error(LOG, "[keystore] vault unreadable, old keychain item '{}' kept: {}", name, in_vault.error());
            wipe(old_value);
            continue;
        }
        if (!*in_vault) {
            auto stored = set_secret(name, old_value);
            wipe(old_value);
            if (!stored) {
                log::error(LOG, "[keystore] could not migrate old keychain item '{}': {}", name, stored.error());
                continue;
            }
            log::info(LOG, "Migrated old keychain item '{}' into vault", name);
        } else {
            // The vault's value is the newer one; the old copy is dropped.
            wipe(old_value);
            wipe(**in_vault);
        }
        if (auto deleted = backend->delete_legacy_item(name); !deleted)
            log::warn(LOG, "[keystore] could not delete old keychain item '{}': {}", name, deleted.error());
    }

    if (moved) log::info(LOG, "Credential migration to OS keychain vault complete");
}

}  // namespace qir::keystore

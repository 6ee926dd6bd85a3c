#pragma once
// An in-memory stand-in for the system keyring behind the secret vault. It keeps the item's
// text in the same JSON form as the real backend, counts reads and writes, and can be told
// to fail. The test keeps `state` to look inside after the vault took the backend.
#include "storage/keystore.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qir::test {

struct MemoryVaultState {
    std::mutex lock;  // guards every member below
    std::optional<std::string> item;  // the vault item's text; nothing: no item
    std::map<std::string, std::string> legacy;  // older per-secret items by account
    int reads = 0;
    int writes = 0;
    std::optional<std::string> read_error;  // the whole error text a read answers
    std::optional<std::string> write_error;  // the keyring's text; the backend adds its prefix
    std::optional<std::string> legacy_delete_error;

    std::optional<std::string> item_text() {
        std::lock_guard guard(lock);
        return item;
    }
    int read_count() {
        std::lock_guard guard(lock);
        return reads;
    }
    int write_count() {
        std::lock_guard guard(lock);
        return writes;
    }
};

class MemoryVault final : public keystore::VaultBackend {
public:
    explicit MemoryVault(std::shared_ptr<MemoryVaultState> state) : m_state(std::move(state)) {}

    Result<keystore::VaultMap> read() override {
        std::lock_guard guard(m_state->lock);
        ++m_state->reads;
        if (m_state->read_error) return fail(*m_state->read_error);
        if (!m_state->item) return keystore::VaultMap{};
        std::string text = *m_state->item;
        return keystore::parse_vault_json(text);
    }

    Result<void> write(const keystore::VaultMap& map) override {
        std::lock_guard guard(m_state->lock);
        ++m_state->writes;
        if (m_state->write_error) return fail("Failed to write keychain: " + *m_state->write_error);
        auto text = keystore::vault_json(map);
        if (!text) return fail("Failed to write keychain: " + text.error());
        m_state->item = *text;
        return {};
    }

    Result<std::optional<std::string>> read_legacy_item(const std::string& account) override {
        std::lock_guard guard(m_state->lock);
        auto it = m_state->legacy.find(account);
        if (it == m_state->legacy.end()) return std::optional<std::string>{};
        return std::optional<std::string>{it->second};
    }

    Result<void> delete_legacy_item(const std::string& account) override {
        std::lock_guard guard(m_state->lock);
        if (m_state->legacy_delete_error) return fail(*m_state->legacy_delete_error);
        m_state->legacy.erase(account);
        return {};
    }

private:
    std::shared_ptr<MemoryVaultState> m_state;
};

// Installs a fresh in-memory vault as the process-wide vault's backend and returns its state.
inline std::shared_ptr<MemoryVaultState> install_memory_vault(std::optional<std::string> item = std::nullopt) {
    auto state = std::make_shared<MemoryVaultState>();
    state->item = std::move(item);
    keystore::install_backend(std::make_unique<MemoryVault>(state));
    return state;
}

}  // namespace qir::test
